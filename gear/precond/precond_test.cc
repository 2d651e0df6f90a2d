/*
 * Checks both precondition helpers from the outside: a failing check must raise Panic and also
 * leave one JSON record on stderr. ExpectPanic captures the two together, and the tests compare
 * the text, the fields and the reported call site.
 */
#include "gear/precond/precond.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gear/encoding/json/codec.h"

namespace gear::precond {
namespace {

using encoding::json::Value;

// Runs fn, which must raise Panic, and returns the panic text and the record written on stderr.
template <typename Fn>
std::pair<std::string, Value> ExpectPanic(Fn fn) {
  std::string what;
  testing::internal::CaptureStderr();
  try {
    fn();
    // Not fatal, so control still reaches the end of the capture below.
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    what = p.what();
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The first newline is also the last character, so exactly one record was written.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  Value record;
  auto err = encoding::json::StdCodec().Unmarshal(out, &record);
  EXPECT_FALSE(err) << err.Message() << ": " << out;
  // Key order as written, which Unmarshal (sorting) would hide.
  std::vector<std::size_t> positions;
  for (const char* key : {"{\"l\":", ",\"precondition\":", ",\"error\":", ",\"t\":",
                          ",\"caller\":", ",\"m\":"}) {
    std::size_t at = out.find(key);
    // A missing key is skipped here rather than failed, because CheckNotNilf records carry no
    // error field.
    if (at != std::string::npos) positions.push_back(at);
  }
  // Six keys are looked for, and five remain when the error is absent.
  EXPECT_GE(positions.size(), 5u) << out;
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << out;
  return {what, record};
}

TEST(PrecondTest, CheckNoErr) {
  CheckNoErr(errors::Error(), "never {}", "shown");  // absent: nothing happens

  errors::Error cause = errors::Wrapf(errors::kEOF, "read config");
  int line = 0;
  auto [what, record] = ExpectPanic([&] {
    // The check must stay on the line directly after this one, since its call site is compared
    // with this number.
    line = __LINE__ + 1;
    CheckNoErr(cause, "loading {} failed", "agent.toml");
  });
  EXPECT_EQ(what, "loading agent.toml failed");
  EXPECT_EQ(record["l"], "panic");
  EXPECT_EQ(record["precondition"], "CheckNoErr");
  EXPECT_EQ(record["error"], "read config: EOF");
  EXPECT_EQ(record["m"], "loading agent.toml failed");
  EXPECT_EQ(record["caller"], "precond_test.cc:" + std::to_string(line));
  ASSERT_TRUE(record["t"].is_number());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The record's time is in milliseconds since the epoch; a minute of slack covers a slow run.
  EXPECT_NEAR(record["t"].get<double>(), static_cast<double>(now_ms), 60'000);
}

TEST(PrecondTest, CheckNotNilf) {
  int value = 1;
  std::map<int, int> empty_map;
  std::vector<int> empty_list;
  auto shared = std::make_shared<int>(2);
  // Present values pass, including empty containers.
  CheckNotNilf(&value, "pointer");
  CheckNotNilf(shared, "shared");
  CheckNotNilf(empty_map, "map");
  CheckNotNilf(empty_list, "list");
  // An optional holding 0 is present: what counts is whether it holds a value, not which.
  CheckNotNilf(std::optional<int>(0), "optional");
  CheckNotNilf(errors::kEOF, "error");

  // The number in each case is its index plus one, which the loop below rebuilds as the expected
  // message, so new cases go at the end with the next number.
  const std::vector<std::function<void()>> nil_cases = {
      [] { CheckNotNilf(nullptr, "missing {}", 1); },
      [] { CheckNotNilf(static_cast<int*>(nullptr), "missing {}", 2); },
      [] { CheckNotNilf(std::shared_ptr<int>(), "missing {}", 3); },
      [] { CheckNotNilf(std::optional<int>(), "missing {}", 4); },
      [] { CheckNotNilf(std::function<void()>(), "missing {}", 5); },
      [] { CheckNotNilf(errors::Error(), "missing {}", 6); },
  };
  for (std::size_t i = 0; i < nil_cases.size(); ++i) {
    auto [what, record] = ExpectPanic(nil_cases[i]);
    std::string want = "missing " + std::to_string(i + 1);
    EXPECT_EQ(what, want);
    EXPECT_EQ(record["precondition"], "CheckNotNil");
    EXPECT_FALSE(record.contains("error"));
    EXPECT_EQ(record["m"], want);
    // rfind at position 0 is a prefix test; the line number is left open because each case sits on
    // its own line.
    EXPECT_EQ(record["caller"].get<std::string>().rfind("precond_test.cc:", 0), 0u);
  }
}

}  // namespace
}  // namespace gear::precond
