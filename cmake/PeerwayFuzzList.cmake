# Run after the whole tree has been read: the `fuzz_all` target builds every fuzz target, and fuzz-targets.txt lists them
# with their seed corpus ("name=corpus-dir" per line) for scripts/fuzz.sh.
if(PEERWAY_FUZZ)
  get_property(entries GLOBAL PROPERTY PEERWAY_FUZZ_TARGETS)
  add_custom_target(fuzz_all)
  set(lines "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "=.*$" "" target ${entry})
    add_dependencies(fuzz_all ${target})
    string(APPEND lines "${entry}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${lines}")
endif()
