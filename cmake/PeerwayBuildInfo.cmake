# The project's repository path, standing in for a module path in the build information.
set(PEERWAY_MODULE_PATH "git.example/halvex/peerway" CACHE STRING "Repository path of the project")

# Build information embedded into the program: version, commit, date, platform, distro and
# toolchain. The values are refreshed at every build by build_info_values.cmake, which rewrites the
# generated source only when a value changed, so an unchanged tree rebuilds nothing.
set(PEERWAY_BUILD_INFO_CC ${PROJECT_BINARY_DIR}/generated/build_info_values.cc)
add_custom_target(peerway_build_info_refresh
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DOUTPUT=${PEERWAY_BUILD_INFO_CC}
    -DMODULE_PATH=${PEERWAY_MODULE_PATH}
    "-DTOOLCHAIN=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
    -P ${PROJECT_SOURCE_DIR}/cmake/build_info_values.cmake
  BYPRODUCTS ${PEERWAY_BUILD_INFO_CC}
  COMMENT "Refreshing build information"
  VERBATIM)
