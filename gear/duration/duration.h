#pragma once

// Durations written as text: an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us or µs, ms, s, m, h), such as "1m30s" or "-1.5h"; or a lone
// "0". The whole text or nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace gear::duration {

// Values beyond the range of int64 nanoseconds are refused.
std::optional<std::chrono::nanoseconds> Parse(std::string_view text);

}  // namespace gear::duration
