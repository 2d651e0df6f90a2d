// Fuzzes what the agent makes of a lookup answer from the cloud, given as the bytes of the message
// on the wire: the record that shows it, the metadata of the streams opened with it and the
// TCP-MD5 record installed with its key. Checks: the record is one JSON object whose key field
// (when the answer has a key) is the redacted text, every metadata pair is one gRPC can carry with
// the session's own counters, and the MD5 record holds the key's bytes and its true length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gear/logger/logger.h"
#include "pkg/bgp/family.h"
#include "pkg/bgp/ip.h"
#include "pkg/proxy/md.h"
#include "pkg/proxy/pmd.h"
#include "pkg/terminator/listener.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class keepWriter final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    last.assign(p);
    return p.size();
  }
  std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peerway;
  proxy::pb::ControlResponse resp;
  // An answer that does not parse ends the control stream in gRPC before the agent sees it.
  if (!resp.ParseFromArray(data, static_cast<int>(size))) return 0;

  auto w = std::make_shared<keepWriter>();
  gear::logger::Logger log(w);
  log.Info().RawJSON("params", proxy::paramsJSON(resp)).Msg("Fetched params");
  const auto record = nlohmann::json::parse(w->last, nullptr, false);
  check(record.is_object() && record.contains("params"));
  const auto& params = record["params"];
  check(params.is_object() || params.is_null());
  if (!resp.tcp_md5().empty() && params.is_object()) {
    check(params.value("tcp_md5", "") == "UkVEQUNURUQ=");  // "REDACTED" in base64
  }

  const proxy::MD m = proxy::pmd(resp.metadata(), 7, 9, gear::logger::Logger());
  for (const auto& [k, vals] : m) {
    check(proxy::ValidMetadataKey(k));
    for (const auto& v : vals) check(proxy::ValidMetadataValue(v));
  }
  check(m.at("counter-up") == std::vector<std::string>{"7"});
  check(m.at("counter-down") == std::vector<std::string>{"9"});

  if (auto ip = bgp::IP::Parse(resp.device_ip())) {
    const bgp::IP peer = ip->Unmap();
    auto sig = terminator::buildTCPMD5Sig(bgp::AFIFromIP(peer), peer, resp.tcp_md5());
    check(sig.ok());
    const std::string& key = resp.tcp_md5();
    std::uint16_t keylen = 0;
    std::memcpy(&keylen, sig->data() + 130, sizeof keylen);
    // A key longer than the kernel takes keeps its length, so that installing it fails.
    check(keylen == key.size() || key.size() > 0xffff);
    const std::size_t kept = std::min(key.size(), terminator::kTCPMD5MaxKeyLen);
    check(std::memcmp(sig->data() + 136, key.data(), kept) == 0);
  }
  return 0;
}
