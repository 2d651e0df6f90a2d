/*
 * Checks Parse with a table of texts, each paired with the exact nanosecond count wanted or with
 * std::nullopt for a refusal.
 */
#include "gear/duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace gear::duration {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesTheWholeTextOrNothing) {
  struct durationCase {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Edges worth keeping: "0.0000000009s" is 0.9ns and gives 0, so digits below a nanosecond are
  // cut, not rounded; 2562048h is 9223372800000000000ns, just over INT64_MAX; both UTF-8 spellings
  // of the micro unit are accepted; a bare "0" needs no unit but "00" is refused.
  for (const durationCase& c : std::initializer_list<durationCase>{
           {"0", 0ns},
           {"-0", 0ns},
           {"+0", 0ns},
           {"1m30s", 90s},
           {"5m", 5min},
           {"1h", 1h},
           {"300ms", 300ms},
           {"10us", 10us},
           {"10\xC2\xB5s", 10us},
           {"10\xCE\xBCs", 10us},
           {"7ns", 7ns},
           {"1.5s", 1500ms},
           {".5s", 500ms},
           {"5.s", 5s},
           {"-1.5h", -90min},
           {"+2h45m", 165min},
           {"1h0.000000001s", 1h + 1ns},
           {"0.0000000009s", 0ns},
           {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
           {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
           {"9223372036854775808ns", std::nullopt},
           {"2562048h", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"1", std::nullopt},
           {"00", std::nullopt},
           {".s", std::nullopt},
           {"1d", std::nullopt},
           {"1 s", std::nullopt},
           {"s", std::nullopt},
           {"1.5.5s", std::nullopt},
           {"1mss", std::nullopt},
           {"--1s", std::nullopt}}) {
    // Comparing optionals keeps a refusal apart from a parsed zero. The text is printed because
    // the loop shares one assertion.
    EXPECT_EQ(Parse(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace gear::duration
