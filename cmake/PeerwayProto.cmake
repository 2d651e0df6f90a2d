# Generates C++ (and gRPC service) code for .proto files under proto/ into the build tree and
# compiles it into one library, so that each generated file is built once for the whole tree.
#
#   peerway_proto_library(peerway_proto PROTOS halvex/peerway/v202203beta2/proxy.proto ...)
#
# Paths are relative to proto/; generated headers are included the same way
# (#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h").
function(peerway_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  set(src_root ${PROJECT_SOURCE_DIR}/proto)
  set(out_root ${PROJECT_BINARY_DIR}/proto-gen)
  file(MAKE_DIRECTORY ${out_root})
  set(generated)
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outs ${out_root}/${stem}.pb.cc ${out_root}/${stem}.pb.h
             ${out_root}/${stem}.grpc.pb.cc ${out_root}/${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc
        --proto_path=${src_root}
        --cpp_out=${out_root}
        --grpc_out=${out_root}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${src_root}/${proto}
      DEPENDS ${src_root}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND generated ${outs})
  endforeach()
  # The generated code is protobuf's and gRPC's: their parsers and callback machinery run it on
  # gRPC's threads (the calls' operations, the message parsers, the library code it instantiates),
  # handing messages and calls between threads through the libraries' own synchronisation, which
  # ThreadSanitizer does not see. In the TSan build it is therefore a library like theirs: a
  # shared one, uninstrumented, bound to its own copies of the templates it instantiates
  # (-Bsymbolic), and listed in scripts/tsan.supp with them.
  if(PEERWAY_TSAN)
    add_library(${name} SHARED ${generated})
    target_compile_options(${name} PRIVATE -fno-sanitize=thread)
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  else()
    add_library(${name} STATIC ${generated})
  endif()
  target_include_directories(${name} SYSTEM PUBLIC ${out_root})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
