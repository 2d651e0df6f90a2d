# One library target per directory, tests beside the code, all with the same warnings.
#
#   peerway_library(gear_sync SOURCES context.cc ... DEPS gear_errors Threads::Threads)
#   peerway_test(gear_sync_test SOURCES context_test.cc DEPS gear_sync LABELS unit [NETNS] [TIMEOUT 120])
#   peerway_fuzz(doorbell_fuzz SOURCES decode_fuzz.cc DEPS peerway_terminator CORPUS corpus_dir)

# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s string concatenation (a known false positive,
# fixed in GCC 13); it is silenced there only, so that every build type builds with -Werror.
# Clang also checks lock annotations (gear/sync/mutex.h) with its thread-safety analysis.
function(peerway_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)
endfunction()

function(peerway_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  peerway_warnings(${name})
endfunction()

# NETNS runs the test in a private network namespace with only `lo` up, so that it may bind fixed
# ports, capture packets and install TCP-MD5 keys without touching the host (needs root).
function(peerway_test name)
  if(NOT PEERWAY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  peerway_warnings(${name})
  if(ARG_NETNS)
    add_test(NAME ${name}
             COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$@\"" $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# A libFuzzer target. Outside fuzzing builds the same source is built as a test that replays the
# seed corpus through the fuzz entry point, so every build checks the seeds still pass.
function(peerway_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(PEERWAY_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    peerway_warnings(${name})
    # scripts/fuzz.sh runs every target registered here against a copy of its seed corpus.
    set_property(GLOBAL APPEND PROPERTY PEERWAY_FUZZ_TARGETS "${name}=${ARG_CORPUS}")
  elseif(PEERWAY_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    peerway_warnings(${name}_replay)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz" TIMEOUT 120)
  endif()
endfunction()

# After the whole tree has been read, collect the fuzz targets (see PeerwayFuzzList.cmake).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include PeerwayFuzzList)
