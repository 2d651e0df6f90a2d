/*
 * Parses bools and integers strictly and reads the process environment. The parsers depend on
 * their text alone and report refusal as nullopt, so a caller can tell a bad value from a real
 * false or 0. ProcessGetenv returns an owned copy and keeps an empty but set variable apart from
 * an unset one.
 */
#include "stewd-capability/env.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

namespace stewd {

namespace {

constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t limit =
      negative ? kNegativeLimit
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // With value near 2^63, value * 10 + 9 needs more than 64 bits; the wider type lets the limit
    // test see the true number before it is narrowed.
    unsigned __int128 next = static_cast<unsigned __int128>(value) * 10 + (c - '0');
    if (next > limit) return std::nullopt;
    value = static_cast<std::uint64_t>(next);
  }
  if (negative) {
    // 2^63 has no positive int64 form, so negating it after the cast would overflow; it maps
    // straight to INT64_MIN.
    return value == kNegativeLimit ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(value);
  }
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> ProcessGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace stewd
