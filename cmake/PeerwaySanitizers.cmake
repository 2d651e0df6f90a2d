# ASan+UBSan for the whole tree (our code and the code it inlines), clang's libFuzzer, and
# ThreadSanitizer. Only our code is instrumented: the system's gRPC, protobuf and abseil are not,
# so TSan cannot see their synchronisation (cmake/tsan_ignorelist.txt, cmake/tsan_exports.map, the
# generated code in cmake/PeerwayProto.cmake, scripts/tsan.supp).
if(PEERWAY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PEERWAY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PEERWAY_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PEERWAY_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PEERWAY_TSAN needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
  endif()
  if(PEERWAY_SANITIZE OR PEERWAY_FUZZ)
    message(FATAL_ERROR "PEERWAY_TSAN cannot be combined with PEERWAY_SANITIZE or PEERWAY_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/tsan_ignorelist.txt)
  add_link_options(-fsanitize=thread
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/tsan_exports.map>")
endif()
# Instrumented builds replace the allocator, slow the code several times over and are not shipped:
# tcmalloc, the package and the longest runs are left out of them.
if(PEERWAY_SANITIZE OR PEERWAY_TSAN)
  set(PEERWAY_INSTRUMENTED ON)
else()
  set(PEERWAY_INSTRUMENTED OFF)
endif()
