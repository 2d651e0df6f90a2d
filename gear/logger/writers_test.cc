/*
 * Tests how the diode drops and delivers records and how the text writer renders them. For the
 * diode, a writer that blocks on its first record pins the background reader, which makes the
 * number of overwritten records exact. The text tests set their environment variables before they
 * build a writer, because color is decided at construction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "gear/logger/diode.h"
#include "gear/logger/logger.h"
#include "gear/logger/test_util.h"

namespace gear::logger {
namespace {

// Holds the first write until Open(); tells when it has been entered.
class GateWriter final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view p) override {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, so WaitEntered and Open can take it while this write is still
    // held.
    cv_.wait(lock, [this] { return open_; });
    records_.emplace_back(p);
    return p.size();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    // The time limit turns a reader that never starts into a failed test instead of a hang.
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> records_;
};

TEST(DiodeTest, OverwritesOldestAndReportsDrops) {
  auto gate = std::make_shared<GateWriter>();
  testing::internal::CaptureStderr();
  {
    diodeWriter diode(gate, 4, std::chrono::milliseconds(1));
    ASSERT_TRUE(diode.Write("r0\n").ok());
    // Without this wait r0 might still be in the buffer when the loop starts, and the number of
    // drops would vary.
    ASSERT_TRUE(gate->WaitEntered());  // the reader is stuck delivering r0
    // Ten records go into 4 slots while the reader is stuck: r7 to r10 survive and r1 to r6 are
    // overwritten, which makes the 6 reported drops.
    for (int i = 1; i <= 10; ++i) {
      auto n = diode.Write("r" + std::to_string(i) + "\n");
      ASSERT_TRUE(n.ok());  // never blocks, never fails
    }
    // Must come before Close, which delivers the held records through this same gate.
    gate->Open();
    diode.Close();
    // After Close records go straight through.
    ASSERT_TRUE(diode.Write("late\n").ok());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "logger dropped 6 messages\n");
  EXPECT_EQ(gate->Records(),
            (std::vector<std::string>{"r0\n", "r7\n", "r8\n", "r9\n", "r10\n", "late\n"}));
}

TEST(DiodeTest, FlushDeliversHeldRecords) {
  auto out = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(out), WithFormat("json"), WithDiode(true));
  for (int i = 0; i < 50; ++i) log.Info().Int("i", i).Send();
  // Flush closes the diode, so all 50 records have arrived by the time they are counted.
  flush();
  ASSERT_EQ(out->Calls().size(), 50u);
  EXPECT_NE(out->Calls()[49].find(R"("i":49)"), std::string::npos);
}

TEST(TextWriterTest, RendersOneReadableLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("NO_COLOR", "1", 1);
  struct Case {
    std::string in;
    std::string want;
  };
  // Fractions are cut, not rounded: 999 ms shows as .99. The last case is not JSON and passes
  // through unchanged.
  const std::vector<Case> cases = {
      {R"({"l":"info","t":1700000000123,"m":"hello","a":"x","n":2})" "\n",
       "2023-11-14 22:13:20.12 INF hello a=x n=2\n"},
      {R"({"l":"warn","t":1700000000100,"m":"w","s":"two words"})" "\n",
       "2023-11-14 22:13:20.1 WRN w s=\"two words\"\n"},
      {R"({"l":"error","t":1700000000000,"error":"boom","m":"e"})" "\n",
       "2023-11-14 22:13:20 ERR e error=boom\n"},
      {R"({"t":1700000000999,"m":"plain"})" "\n", "2023-11-14 22:13:20.99 plain\n"},
      {"not json\n", "not json\n"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RecordingWriter>();
    auto w = NewTextWriter(WithWriter(out));
    auto n = w->Write(c.in);
    ASSERT_TRUE(n.ok());
    // The count refers to the record passed in, although the rendered line has a different length.
    EXPECT_EQ(*n, c.in.size());
    EXPECT_EQ(out->Joined(), c.want);
  }
  // FORCE_COLOR paints, NO_COLOR wins over it.
  ::setenv("FORCE_COLOR", "1", 1);
  auto out = std::make_shared<RecordingWriter>();
  NewTextWriter(WithWriter(out))->Write(R"({"l":"info","m":"c"})");
  EXPECT_EQ(out->Joined().find('\x1b'), std::string::npos);
  ::unsetenv("NO_COLOR");
  // Needs a new writer to pick up the changed environment. Both lines collect in the same out, so
  // the check for no escape codes has to come before this one.
  NewTextWriter(WithWriter(out))->Write(R"({"l":"info","m":"c"})");
  EXPECT_NE(out->Joined().find("\x1b[32mINF\x1b[0m"), std::string::npos);
  ::unsetenv("FORCE_COLOR");
}

TEST(TextWriterTest, TextFormatLeavesExtraWritersTheRawRecord) {
  ::setenv("NO_COLOR", "1", 1);
  auto main = std::make_shared<RecordingWriter>();
  auto extra = std::make_shared<RecordingWriter>();
  // Flattening is turned off together with globals, since leaving it on would log an error through
  // the process-wide logger.
  auto [log, flush] = NewLogger(WithWriter(main), WithFormat("text"), WithExtraWriters({extra}),
                                WithGlobals(false), WithJsonFlattened(false));
  log.Info().Str("a", "x").Msg("hi");
  ASSERT_EQ(extra->Calls().size(), 1u);
  // Searching backwards from position 0 is a starts-with test. It stops before the time value,
  // which comes from the real clock here.
  EXPECT_EQ(extra->Calls()[0].rfind(R"({"l":"info","a":"x","t":)", 0), 0u);
  ASSERT_EQ(main->Calls().size(), 1u);
  EXPECT_NE(main->Calls()[0].find(" INF hi a=x\n"), std::string::npos);
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace gear::logger
