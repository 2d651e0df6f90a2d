#pragma once

// The value syntax of the supervisor's environment variables: bools, durations and integers as
// the supervisor writes them. Each parser accepts the whole text or nothing; callers fall back to
// their default on nullopt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stewd {

// One of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view text);

// An optionally signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us or µs, ms, s, m, h), such as "1m30s" or "-1.5h"; or a lone "0". Values beyond the
// range of int64 nanoseconds are refused.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// An optionally signed decimal number within int64.
std::optional<std::int64_t> ParseInt(std::string_view text);

// Reads one environment variable; nullopt when unset. Tests pass their own.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessGetenv(std::string_view name);

}  // namespace stewd
