#pragma once

// Per-device metadata of a data stream, built from the cloud's lookup answer, and the redacted
// form of that answer for log records.

#include <cstdint>
#include <string>

#include "gear/logger/logger.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/proxy/md.h"

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

// Every KeyVal with values (key lower-cased, values in order, repeated keys appended), then
// "counter-up" and "counter-down", which replace any value of those keys from the cloud. Pairs
// gRPC could not carry are skipped with a warning naming the key.
MD pmd(const google::protobuf::RepeatedPtrField<pb::KeyVal>& kvs, std::uint64_t counter_up,
       std::uint64_t counter_down, const gear::logger::Logger& log);

// The answer as it may be logged: a non-empty tcp_md5 becomes the 8 bytes "REDACTED".
pb::ControlResponse paramsRedact(const pb::ControlResponse& resp);

// A message as a JSON object with the proto field names, for log records; "null" when protobuf
// cannot print it.
std::string protoJSON(const google::protobuf::Message& m);
// The redacted answer as a JSON object for log records.
std::string paramsJSON(const pb::ControlResponse& resp);

}  // namespace peerway::proxy
