#pragma once

// One measurement as the forwarding engine carries it from inputs to outputs: a name, tags sorted
// by key, fields in the order the input produced them, and a timestamp in nanoseconds since the
// Unix epoch. A plain value: copied and moved freely, owned by whoever holds it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace telemetry::forwarder {

// Cumulative counts and sizes are integers; rates, percentages and scraped samples are floats.
using FieldValue = std::variant<double, std::int64_t>;

struct Metric {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;  // sorted by key, keys unique
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::int64_t time_ns = 0;

  // Sets (or replaces) a tag, keeping the tags sorted.
  void AddTag(std::string_view key, std::string_view value);
  void RemoveTag(std::string_view key);
  void AddField(std::string key, FieldValue value) { fields.emplace_back(std::move(key), value); }
};

// The numeric value of a field as a float (OpenTSDB and tests need no integer/float split).
double AsDouble(const FieldValue& v);

}  // namespace telemetry::forwarder
