/*
 * Parses duration text such as "1h30m" into signed 64-bit nanoseconds. An optional sign covers the
 * whole text, and the loop then consumes one number and its unit at a time, adding each to a
 * running magnitude. Units may repeat and come in any order. Bad syntax or a result out of range
 * gives nullopt.
 */
#include "gear/duration/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace gear::duration {

namespace {

constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Longest names first so that "ms" is not read as "m" followed by "s".
constexpr std::array<unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// The unit name runs up to the next digit or dot and must match a table entry in full, so "h" is
// taken from "h30m", while a space or an inner sign makes the match fail. On failure rest is left
// unchanged.
std::optional<std::uint64_t> TakeUnit(std::string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '.' && !IsDigit(rest[end])) ++end;
  std::string_view name = rest.substr(0, end);
  for (const unit& u : kUnits) {
    if (u.name == name) {
      rest.remove_prefix(end);
      return u.nanoseconds;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> Parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;

  const std::uint64_t limit =
      negative ? kNegativeLimit
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!text.empty()) {
    // Whole part, kept exactly; fraction digits beyond 18 cannot change the nanoseconds.
    std::uint64_t whole = 0;
    bool digits = false;
    while (!text.empty() && IsDigit(text.front())) {
      unsigned __int128 next = static_cast<unsigned __int128>(whole) * 10 + (text.front() - '0');
      // No unit is below one nanosecond, so a whole part over the limit can never fit.
      if (next > limit) return std::nullopt;
      whole = static_cast<std::uint64_t>(next);
      digits = true;
      text.remove_prefix(1);
    }
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsDigit(text.front())) {
        // Later digits are consumed but ignored, which keeps fraction and scale within 64 bits.
        if (scale < 1'000'000'000'000'000'000ULL) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
          scale *= 10;
        }
        digits = true;
        text.remove_prefix(1);
      }
    }
    // Accepts "1.s" and ".5s" but not a lone dot.
    if (!digits) return std::nullopt;
    std::optional<std::uint64_t> per = TakeUnit(text);
    if (!per) return std::nullopt;
    // 128 bits hold the products before the range check. For "1.5h", fraction is 5 and scale 10,
    // giving 3.6e12 + 1.8e12 ns. The division drops any part below a nanosecond.
    unsigned __int128 value = static_cast<unsigned __int128>(whole) * *per +
                              static_cast<unsigned __int128>(fraction) * *per / scale;
    value += total;
    if (value > limit) return std::nullopt;
    total = static_cast<std::uint64_t>(value);
  }
  // A magnitude of 2^63 has no positive int64 form to negate, so it maps directly to the minimum.
  if (negative) {
    return std::chrono::nanoseconds(total == kNegativeLimit
                                        ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace gear::duration
