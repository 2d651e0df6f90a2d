#pragma once

// The value syntax of the supervisor's environment variables: bools and integers as the
// supervisor writes them (durations: gear/duration). Each parser accepts the whole text or
// nothing; callers fall back to their default on nullopt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stewd {

// One of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view text);

// An optionally signed decimal number within int64.
std::optional<std::int64_t> ParseInt(std::string_view text);

// Reads one environment variable; nullopt when unset. Tests pass their own.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessGetenv(std::string_view name);

}  // namespace stewd
