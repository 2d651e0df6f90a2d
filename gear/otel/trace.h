#pragma once

// The data of distributed tracing: trace and span identifiers, the span context that travels
// between services, attribute values, the resource that describes this process, and the record
// of one finished span as exporters see it. Plain values, safe to copy between threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gear::otel {

// A 16-byte trace identifier; all zeroes is invalid.
class TraceId {
 public:
  TraceId() = default;
  explicit TraceId(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // 32 lower-case hex digits; nothing for any other text or for all zeroes.
  static std::optional<TraceId> FromHex(std::string_view hex);
  static TraceId Random();

  bool IsValid() const;
  std::string Hex() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  bool operator==(const TraceId&) const = default;
  auto operator<=>(const TraceId&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// An 8-byte span identifier; all zeroes is invalid.
class SpanId {
 public:
  SpanId() = default;
  explicit SpanId(const std::array<std::uint8_t, 8>& bytes) : bytes_(bytes) {}
  // 16 lower-case hex digits; nothing for any other text or for all zeroes.
  static std::optional<SpanId> FromHex(std::string_view hex);
  static SpanId Random();

  bool IsValid() const;
  std::string Hex() const;
  const std::array<std::uint8_t, 8>& Bytes() const { return bytes_; }
  bool operator==(const SpanId&) const = default;

 private:
  std::array<std::uint8_t, 8> bytes_{};
};

// What identifies a span to other spans and services.
struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  bool sampled = false;
  std::string trace_state;  // the W3C tracestate list as received, "" when none
  bool remote = false;      // extracted from a carrier rather than created here

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool operator==(const SpanContext&) const = default;
};

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;
// Keyed attributes; a later value for a key replaces the earlier one.
using Attributes = std::map<std::string, AttributeValue>;
// The natural text form of a value: "true", "42", "0.5", the string itself.
std::string AttributeText(const AttributeValue& v);

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kOk, kError };

// The entity that produces telemetry: this process and its service.
class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attrs) : attrs_(std::move(attrs)) {}
  // From OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values percent-decoded; malformed members are
  // skipped) with OTEL_SERVICE_NAME as "service.name" when set and not empty.
  static Resource FromEnvironment();

  // The attributes of `other` replace ours where both have a key.
  Resource Merge(const Resource& other) const;
  const Attributes& Attrs() const { return attrs_; }
  // "service.name" as text, "" when absent.
  std::string ServiceName() const;

 private:
  Attributes attrs_;
};

// One finished span, as span processors and exporters receive it.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  Attributes attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
  std::string scope_name;                    // the tracer's name
  std::shared_ptr<const Resource> resource;  // shared by every span of a provider
};

}  // namespace gear::otel
