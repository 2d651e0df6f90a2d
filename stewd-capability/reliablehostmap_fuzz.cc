// Arbitrary text through the host map and value parsers. The first byte picks the parser ('h' the
// host map, anything else the bools, durations and integers). Checks: every parsed entry has a
// name and an address, and its addresses are canonical (parsing their own text gives them back).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gear/duration/duration.h"
#include "stewd-capability/env.h"
#include "stewd-capability/reliablehostmap.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'h') {
    for (const auto& [host, entry] : stewd::ParseHostMap(text)) {
      Check(!host.empty() && host == entry.Host);
      Check(!entry.IPv4.empty() || !entry.IPv6.empty());
      std::string again = host + ":";
      for (const auto& a : entry.IPv4) again += a + ",";
      for (const auto& a : entry.IPv6) again += a + ",";
      Check(stewd::ParseHostMap(again).at(host) == entry);
    }
    return 0;
  }
  stewd::ParseBool(text);
  stewd::ParseInt(text);
  if (auto d = gear::duration::Parse(text)) {
    // A duration never parses from a text without a unit, except a lone zero.
    Check(d->count() == 0 || text.find_first_of("nsuµμmh") != std::string_view::npos);
  }
  return 0;
}
