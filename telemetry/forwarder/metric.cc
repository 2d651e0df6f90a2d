/*
 * Edits a metric's tag list and reads field values as floats; the tag list must already be sorted,
 * as AddTag finds its place by binary search.
 */
#include "telemetry/forwarder/metric.h"

#include <algorithm>

namespace telemetry::forwarder {

void Metric::AddTag(std::string_view key, std::string_view value) {
  auto it = std::lower_bound(tags.begin(), tags.end(), key,
                             [](const auto& tag, std::string_view k) { return tag.first < k; });
  if (it != tags.end() && it->first == key) {
    it->second = value;
  } else {
    // With tags "a" and "c", adding "b" stops at "c" and inserts before it.
    tags.emplace(it, std::string(key), std::string(value));
  }
}

void Metric::RemoveTag(std::string_view key) {
  std::erase_if(tags, [key](const auto& tag) { return tag.first == key; });
}

double AsDouble(const FieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return static_cast<double>(std::get<std::int64_t>(v));
}

}  // namespace telemetry::forwarder
