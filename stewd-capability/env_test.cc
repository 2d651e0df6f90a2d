/*
 * Checks the environment parsers and the configuration built on them, table by table. The parser
 * cases compare optionals, so a refusal is told apart from false or 0. The configuration cases
 * feed ReadReliableHostmapConfig from a map through FakeEnv, which keeps the process's own
 * variables out of the result. Each expectation is the value after the fallback and timeout rules
 * have run, not the raw text.
 */
#include "stewd-capability/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "stewd-capability/config.h"

namespace stewd {
namespace {

using namespace std::chrono_literals;

TEST(EnvSyntaxTest, BoolsAndIntegers) {
  struct boolCase {
    std::string text;
    std::optional<bool> want;
  };
  // Besides the twelve accepted spellings, "tRUE" shows that case is not folded, " true" that
  // blanks are not trimmed, and "2" that a number other than 1 or 0 is no bool.
  for (const boolCase& c : std::initializer_list<boolCase>{{"1", true},
                                                           {"t", true},
                                                           {"T", true},
                                                           {"TRUE", true},
                                                           {"true", true},
                                                           {"True", true},
                                                           {"0", false},
                                                           {"f", false},
                                                           {"F", false},
                                                           {"FALSE", false},
                                                           {"false", false},
                                                           {"False", false},
                                                           {"", std::nullopt},
                                                           {"yes", std::nullopt},
                                                           {"tRUE", std::nullopt},
                                                           {" true", std::nullopt},
                                                           {"2", std::nullopt}}) {
    // The quotes in the message make an empty text or a leading blank visible when a case fails.
    EXPECT_EQ(ParseBool(c.text), c.want) << '"' << c.text << '"';
  }

  struct intCase {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The edges sit at 2^63: 9223372036854775808 is refused without a sign and accepted with a
  // minus, since the negative range reaches one further. "007" stays decimal and gives 7, "+" has
  // no digits left after its sign, and "0x10" stops at the x.
  for (const intCase& c : std::initializer_list<intCase>{{"16", 16},
                                                         {"+3", 3},
                                                         {"-2", -2},
                                                         {"0", 0},
                                                         {"007", 7},
                                                         {"9223372036854775807", INT64_MAX},
                                                         {"-9223372036854775808", INT64_MIN},
                                                         {"9223372036854775808", std::nullopt},
                                                         {"", std::nullopt},
                                                         {"+", std::nullopt},
                                                         {"1.0", std::nullopt},
                                                         {" 1", std::nullopt},
                                                         {"0x10", std::nullopt}}) {
    EXPECT_EQ(ParseInt(c.text), c.want) << '"' << c.text << '"';
  }
}

// Serves variables from vars; a name missing from it reads as unset. The lambda owns the map, so
// the returned function does not depend on the caller's argument.
Getenv FakeEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // std::less<> lets find compare a string_view with the keys without building a std::string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReliableHostmapConfigTest, DefaultsFallbacksAndTheTimeoutRule) {
  struct configCase {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::chrono::nanoseconds interval, timeout;
    std::int64_t workers;
    bool enabled;
  };
  // With a 1m interval the default 4m timeout is too long, so it becomes 60s * 4 / 5 = 48s. The
  // 10m timeout against the default 5m interval gives 4m by the same rule, which equals the
  // default. A 1m30s timeout under a 2m interval is kept as 90s. "0" and "-1m" are refused before
  // the rule runs, so 5m and 4m remain.
  for (const configCase& c : std::initializer_list<configCase>{
           {"defaults", {}, 5min, 4min, 16, true},
           {"timeout not below the default interval",
            {{"HALVEX_RELIABLE_DNS_REFRESH_TIMEOUT", "10m"}},
            5min,
            4min,
            16,
            true},
           {"default timeout above a short interval",
            {{"HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", "1m"}},
            1min,
            48s,
            16,
            true},
           {"four fifths in whole nanoseconds",
            {{"HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", "7ns"},
             {"HALVEX_RELIABLE_DNS_REFRESH_TIMEOUT", "1h"}},
            7ns,
            5ns,
            16,
            true},
           {"unparsable values keep defaults",
            {{"HALVEX_RELIABLE_DNS_ENABLED", "no"},
             {"HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", "5 minutes"},
             {"HALVEX_RELIABLE_DNS_RESOLVE_WORKERS", "many"}},
            5min,
            4min,
            16,
            true},
           {"non-positive durations keep defaults",
            {{"HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", "0"},
             {"HALVEX_RELIABLE_DNS_REFRESH_TIMEOUT", "-1m"}},
            5min,
            4min,
            16,
            true},
           {"no workers means one",
            {{"HALVEX_RELIABLE_DNS_RESOLVE_WORKERS", "0"}},
            5min,
            4min,
            1,
            true},
           {"negative workers means one",
            {{"HALVEX_RELIABLE_DNS_RESOLVE_WORKERS", "-4"}},
            5min,
            4min,
            1,
            true},
           {"all set",
            {{"HALVEX_RELIABLE_DNS_ENABLED", "False"},
             {"HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", "2m"},
             {"HALVEX_RELIABLE_DNS_REFRESH_TIMEOUT", "1m30s"},
             {"HALVEX_RELIABLE_DNS_RESOLVE_WORKERS", "+3"}},
            2min,
            90s,
            3,
            false},
       }) {
    ReliableHostmapConfig got = ReadReliableHostmapConfig(FakeEnv(c.env));
    EXPECT_EQ(got.RefreshInterval, c.interval) << c.name;
    EXPECT_EQ(got.RefreshTimeout, c.timeout) << c.name;
    EXPECT_EQ(got.ResolveWorkers, c.workers) << c.name;
    EXPECT_EQ(got.Enabled, c.enabled) << c.name;
    // No case sets the initial timeout, so it must stay at its default whatever happens to the
    // other durations.
    EXPECT_EQ(got.InitialRefreshTimeout, 30s) << c.name;
  }
  // The extra hosts come back as raw text; the reader does not check or split them.
  EXPECT_EQ(ReadReliableHostmapConfig(FakeEnv({{"HALVEX_RELIABLE_DNS_EXTRA_HOSTS", "a:192.0.2.1"}}))
                .ExtraHosts,
            "a:192.0.2.1");
  // Unset and unparsable both mean off here; only a true spelling turns the switch on.
  EXPECT_FALSE(ReadReliableDnsAutoRegister(FakeEnv({})));
  EXPECT_FALSE(
      ReadReliableDnsAutoRegister(FakeEnv({{"HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER", "yes"}})));
  EXPECT_TRUE(
      ReadReliableDnsAutoRegister(FakeEnv({{"HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER", "T"}})));
}

}  // namespace
}  // namespace stewd
