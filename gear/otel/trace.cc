/*
 * Converts trace and span identifiers between bytes and hex text, draws random ones, and builds
 * the attributes that describe the process. The 16-byte and 8-byte identifiers share the same
 * templates, which differ just in N. Both parsing and random generation keep out the all-zero
 * value, so an invalid identifier comes from default construction or from raw bytes. Resource
 * values are built in a local map and then moved into a new object.
 */
#include "gear/otel/trace.h"

#include <fmt/format.h>

#include <cstdlib>
#include <random>

#include "gear/otel/text.h"

namespace gear::otel {
namespace {

// Upper-case digits give -1, so ParseHex is stricter than the percent decoding in text.cc.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> ParseHex(std::string_view hex) {
  // The exact length makes the indexing below valid: for N = 8, the loop reads hex[0] to hex[15].
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    any = any || out[i] != 0;
  }
  if (!any) return std::nullopt;
  return out;
}

template <std::size_t N>
std::string ToHex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> RandomBytes() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<std::uint8_t, N> out{};
  do {
    // Each draw fills up to eight bytes, lowest byte first, so 16 bytes take two draws. The outer
    // loop draws again if all bytes came out zero, since that value means invalid.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = gen();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        out[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (out == std::array<std::uint8_t, N>{});
  return out;
}

template <std::size_t N>
bool NonZero(const std::array<std::uint8_t, N>& bytes) {
  return bytes != std::array<std::uint8_t, N>{};
}

}  // namespace

std::optional<TraceId> TraceId::FromHex(std::string_view hex) {
  auto bytes = ParseHex<16>(hex);
  if (!bytes) return std::nullopt;
  return TraceId(*bytes);
}
TraceId TraceId::Random() { return TraceId(RandomBytes<16>()); }
bool TraceId::IsValid() const { return NonZero(bytes_); }
std::string TraceId::Hex() const { return ToHex(bytes_); }

std::optional<SpanId> SpanId::FromHex(std::string_view hex) {
  auto bytes = ParseHex<8>(hex);
  if (!bytes) return std::nullopt;
  return SpanId(*bytes);
}
SpanId SpanId::Random() { return SpanId(RandomBytes<8>()); }
bool SpanId::IsValid() const { return NonZero(bytes_); }
std::string SpanId::Hex() const { return ToHex(bytes_); }

std::string AttributeText(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

Resource Resource::FromEnvironment() {
  Attributes attrs;
  if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    // Assigning by key means that the last of several equal keys wins.
    for (auto& [k, v] : ParseKeyValueList(raw)) attrs[k] = std::move(v);
  }
  // Runs after the list is parsed, so a non-empty name replaces any "service.name" given there. An
  // empty variable leaves the list's value in place.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    attrs["service.name"] = std::string(name);
  }
  return Resource(std::move(attrs));
}

Resource Resource::Merge(const Resource& other) const {
  Attributes merged = attrs_;
  for (const auto& [k, v] : other.attrs_) merged[k] = v;
  return Resource(std::move(merged));
}

std::string Resource::ServiceName() const {
  auto it = attrs_.find("service.name");
  return it == attrs_.end() ? "" : AttributeText(it->second);
}

}  // namespace gear::otel
