/*
 * Turns metrics into InfluxDB line protocol text appended to a caller's string. SerializeBatch
 * runs AppendLine over the batch into one shared buffer, and AppendLine writes name, tags, fields
 * and timestamp in that order, passing each name, key and tag value through AppendEscaped. Since
 * the buffer may already hold earlier lines, a metric that turns out to have nothing to write is
 * cut back to where its own line began.
 */
#include "telemetry/forwarder/line_protocol.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace telemetry::forwarder {
namespace {

// Tells AppendEscaped whether "=" needs a backslash: "a=b" stays as it is in a measurement but
// becomes "a\=b" under kKey, which serves tag keys, tag values and field keys alike.
enum class Part { kMeasurement, kKey };

void AppendEscaped(std::string_view s, Part part, std::string& out) {
  // Most names and values need no escaping at all.
  if (s.find_first_of(part == Part::kKey
                          ? std::string_view("\t\n\r\f, =\\")
                          : std::string_view("\t\n\r\f, \\")) == std::string_view::npos) {
    out.append(s);
    return;
  }
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case ',':
      case ' ':
        out += '\\';
        out += c;
        break;
      case '=':
        if (part == Part::kKey) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  if (!s.empty() && s.back() == '\\') out += '\\';
}

// NaN and infinities have no form in the line protocol; integers pass because get_if<double>
// yields null for them.
bool Writable(const FieldValue& v) {
  const auto* d = std::get_if<double>(&v);
  return d == nullptr || std::isfinite(*d);
}

}  // namespace

bool AppendLine(const Metric& m, std::string& out) {
  std::size_t start = out.size();
  AppendEscaped(m.name, Part::kMeasurement, out);
  for (const auto& [key, value] : m.tags) {
    if (key.empty() || value.empty()) continue;
    out += ',';
    AppendEscaped(key, Part::kKey, out);
    out += '=';
    AppendEscaped(value, Part::kKey, out);
  }
  // Doubles as the "no field yet" flag: a space comes before the first field and a comma before
  // later ones. Integer n=3 and float load=0.5 give " n=3i,load=0.5".
  char sep = ' ';
  for (const auto& [key, value] : m.fields) {
    if (key.empty() || !Writable(value)) continue;
    out += sep;
    sep = ',';
    AppendEscaped(key, Part::kKey, out);
    out += '=';
    if (const auto* d = std::get_if<double>(&value)) {
      fmt::format_to(std::back_inserter(out), "{}", *d);
    } else {
      // The "i" suffix marks an integer; without it the receiver would read the number as a float.
      fmt::format_to(std::back_inserter(out), "{}i", std::get<std::int64_t>(value));
    }
  }
  if (sep == ' ') {  // no field written
    // Drops the name and tags already appended, leaving earlier lines untouched.
    out.resize(start);
    return false;
  }
  fmt::format_to(std::back_inserter(out), " {}\n", m.time_ns);
  return true;
}

std::string SerializeBatch(std::span<const Metric> metrics) {
  std::string out;
  // A starting guess of 128 bytes per metric to limit reallocation; longer lines simply grow the
  // string.
  out.reserve(metrics.size() * 128);
  for (const Metric& m : metrics) AppendLine(m, out);
  return out;
}

}  // namespace telemetry::forwarder
