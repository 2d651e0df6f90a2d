/*
 * Turns a lookup answer into a data stream's metadata, and into JSON for logs with the tcp_md5 key
 * masked before printing.
 */
#include "pkg/proxy/pmd.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <string>

namespace peerway::proxy {

MD pmd(const google::protobuf::RepeatedPtrField<pb::KeyVal>& kvs, std::uint64_t counter_up,
       std::uint64_t counter_down, const gear::logger::Logger& log) {
  MD m;
  for (const auto& kv : kvs) {
    if (kv.val().empty()) continue;
    std::string key = kv.key();
    // Must come before mdAppend, which refuses upper-case letters: "X-Tenant" would be skipped,
    // not folded.
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& v : kv.val()) mdAppend(m, key, v, log);
  }
  // Assigned after the loop rather than appended, so the session's own count is the single value
  // left.
  m["counter-up"] = {fmt::format("{}", counter_up)};
  m["counter-down"] = {fmt::format("{}", counter_down)};
  return m;
}

pb::ControlResponse paramsRedact(const pb::ControlResponse& resp) {
  pb::ControlResponse out = resp;
  if (!out.tcp_md5().empty()) out.set_tcp_md5(std::string(kRedacted));
  return out;
}

std::string protoJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  // Without this the printer would write tcpMd5 for tcp_md5.
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return "null";
  return out;
}

std::string paramsJSON(const pb::ControlResponse& resp) {
  // Copies the message only when there is a key to hide.
  return resp.tcp_md5().empty() ? protoJSON(resp) : protoJSON(paramsRedact(resp));
}

}  // namespace peerway::proxy
