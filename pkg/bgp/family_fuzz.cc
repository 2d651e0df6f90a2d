// Fuzzes the address family names as they arrive in JSON and text. The first byte is the value a
// field holds before it is decoded (and a value to print); the rest is the JSON or text read into
// it. Whatever is read: a name that parses prints back as the very same text, every defined value
// prints to a name that parses back to it, and a failed read leaves either the old value (input
// that is not a JSON string) or the unknown value (a string that is no name), nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/bgp/family.h"

namespace {

// Family is AFI or SAFI; Defined tells its defined values.
template <typename Family, typename Defined>
void Check(std::uint8_t start, std::string_view in, Defined defined) {
  const Family before(start);

  // Print, then parse: the defined values come back, the others are not names.
  Family printed = before;
  bool parsed = !printed.UnmarshalText(before.MarshalText());
  if (parsed != defined(before) || (parsed && printed != before)) std::abort();
  printed = Family(static_cast<std::uint8_t>(start ^ 0xff));
  if (bool(printed.UnmarshalJSON(before.MarshalJSON())) == defined(before)) std::abort();
  if (defined(before) && printed != before) std::abort();
  nlohmann::json j = before;
  if (j.get<std::string>() != before.String()) std::abort();

  // Parse, then print.
  Family text = before;
  if (text.UnmarshalText(in)) {
    if (text != Family()) std::abort();
  } else if (!defined(text) || text.MarshalText() != in) {
    std::abort();
  }

  Family json = before;
  if (json.UnmarshalJSON(in)) {
    if (json != before && json != Family()) std::abort();
    return;
  }
  if (!defined(json)) std::abort();
  Family again(static_cast<std::uint8_t>(start ^ 0xff));
  if (again.UnmarshalJSON(json.MarshalJSON()) || again != json) std::abort();
  // Only a JSON string holding that very name reads without error.
  auto decoded = nlohmann::json::parse(in);
  if (!decoded.is_string() || decoded.get<std::string>() != json.String()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peerway::bgp;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Check<AFI>(data[0], in, [](AFI a) { return a.IsAAFI(); });
  Check<SAFI>(data[0], in, [](SAFI s) { return s.IsASAFI(); });
  return 0;
}
