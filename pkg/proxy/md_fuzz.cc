// Fuzzes the per-device metadata builder with the cloud's key/value pairs: whatever the cloud
// sends, every pair that comes out must be one gRPC can carry (anything else aborts the process
// when the stream opens).
//
// Input: pairs separated by '\n'; within a pair, the key and its values separated by '\t'.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/proxy/pmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peerway::proxy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pb::ControlResponse resp;
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view pair = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto* kv = resp.add_metadata();
    std::size_t tab = pair.find('\t');
    kv->set_key(std::string(pair.substr(0, tab)));
    while (tab != std::string_view::npos) {
      pair = pair.substr(tab + 1);
      tab = pair.find('\t');
      kv->add_val(std::string(pair.substr(0, tab)));
    }
  }
  MD m = pmd(resp.metadata(), 1, 2, gear::logger::Logger());
  for (const auto& [k, vals] : m) {
    if (!ValidMetadataKey(k)) std::abort();
    for (const auto& v : vals) {
      if (!ValidMetadataValue(v)) std::abort();
    }
  }
  if (m.at("counter-up") != std::vector<std::string>{"1"}) std::abort();
  return 0;
}
