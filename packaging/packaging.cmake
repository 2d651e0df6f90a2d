# Operators' files: alerting rules, and their checks.

if(PEERWAY_TESTS)
  # promtool comes with Debian's prometheus package (scripts/install-deps.sh); a missing promtool
  # fails the test rather than skipping it.
  find_program(PEERWAY_PROMTOOL promtool)
  set(monitoring ${CMAKE_CURRENT_LIST_DIR}/monitoring)
  add_test(NAME packaging_alert_rules
           COMMAND sh -c "\"$0\" check rules peerway-agent.rules.yml && \"$0\" test rules peerway-agent.rules.test.yml"
                   ${PEERWAY_PROMTOOL}
           WORKING_DIRECTORY ${monitoring})
  set_tests_properties(packaging_alert_rules PROPERTIES LABELS unit TIMEOUT 60)
endif()
