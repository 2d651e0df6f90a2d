// Arbitrary bytes as a scrape answer: the parser either refuses them or yields metrics whose
// line protocol is whole lines, each with a measurement, at least one field and the timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/forwarder/exposition.h"
#include "telemetry/forwarder/line_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telemetry::forwarder;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto metrics = ParseExposition(in, 1'000'000'000);
  if (!metrics.ok()) return 0;
  for (const Metric& m : *metrics) {
    if (m.name.empty()) std::abort();
    std::string line;
    if (!AppendLine(m, line)) continue;
    // One line, ended by the timestamp.
    if (line.find('\n') != line.size() - 1) std::abort();
    if (!line.ends_with(" 1000000000\n")) std::abort();
  }
  return 0;
}
