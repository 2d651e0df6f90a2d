# What operators install: the binary, the systemd unit, its environment file and the docs, as a
# Debian package built by CPack (`cpack -G DEB` in the build folder); and checks of the unit, the
# package and the alerting rules.

set(packaging ${CMAKE_CURRENT_LIST_DIR})
file(READ ${PROJECT_SOURCE_DIR}/VERSION peerway_version)
string(STRIP "${peerway_version}" peerway_version)

install(TARGETS peerway-agent RUNTIME DESTINATION bin)
install(FILES ${packaging}/systemd/peerway-agent.service DESTINATION lib/systemd/system)
# Holds the API token: readable by root only.
install(FILES ${packaging}/peerway-agent.default DESTINATION /etc/default RENAME peerway-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${packaging}/monitoring/peerway-agent.rules.yml
              ${packaging}/monitoring/peerway-agent.dashboard.json
        DESTINATION share/doc/peerway-agent)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/peerway-agent FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME peerway-agent)
set(CPACK_PACKAGE_VERSION ${peerway_version})
set(CPACK_PACKAGE_CONTACT "peerway-agent maintainers <peerway-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays routers' BGP sessions to the cloud over gRPC")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)  # debug information stays in the build folder
# The environment file is the operator's: upgrades keep their changes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/debian/conffiles ${packaging}/debian/postinst
                                       ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(PEERWAY_TESTS)
  # systemd-analyze comes with systemd; where it is absent the test says so and is skipped.
  add_test(NAME packaging_systemd_unit
           COMMAND sh ${packaging}/check_unit.sh ${packaging}/systemd/peerway-agent.service
                   $<TARGET_FILE:peerway-agent>)
  set_tests_properties(packaging_systemd_unit PROPERTIES LABELS unit TIMEOUT 60 SKIP_RETURN_CODE 77)

  # The package is a release artifact: built from the normal build, not the sanitizer one.
  if(NOT PEERWAY_INSTRUMENTED)
    add_test(NAME packaging_deb COMMAND sh ${packaging}/check_deb.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(packaging_deb PROPERTIES LABELS unit TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()

  # Debian's python3 with python3-yaml (scripts/install-deps.sh); no schema validator is packaged.
  add_test(NAME packaging_kubernetes
           COMMAND /usr/bin/python3 ${packaging}/kubernetes/check_manifests.py ${packaging}/kubernetes)
  set_tests_properties(packaging_kubernetes PROPERTIES LABELS unit TIMEOUT 60)

  # promtool comes with Debian's prometheus package (scripts/install-deps.sh); a missing promtool
  # fails the test rather than skipping it.
  find_program(PEERWAY_PROMTOOL promtool)
  add_test(NAME packaging_alert_rules
           COMMAND sh -c "\"$0\" check rules peerway-agent.rules.yml && \"$0\" test rules peerway-agent.rules.test.yml"
                   ${PEERWAY_PROMTOOL}
           WORKING_DIRECTORY ${packaging}/monitoring)
  set_tests_properties(packaging_alert_rules PROPERTIES LABELS unit TIMEOUT 60)
  add_test(NAME packaging_dashboard
           COMMAND /usr/bin/python3 ${packaging}/monitoring/check_dashboard.py
                   ${packaging}/monitoring/peerway-agent.dashboard.json ${PEERWAY_PROMTOOL})
  set_tests_properties(packaging_dashboard PROPERTIES LABELS unit TIMEOUT 60)
endif()
