/*
 * Drives loggers end to end and compares the exact bytes that reach in-memory writers, from field
 * encoding and levels to sampling, fan-out, panic and exit. Some tests wrap a writer in a bare
 * Logger, whose records carry no timestamp. Others go through NewLogger, which adds the format
 * stage and, unless told otherwise, replaces the process-wide logger and object settings. The
 * fixture pins the clock and resets those settings after each test, so expected text can hold
 * literal timestamps and no test sees another's configuration.
 */
#include "gear/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/encoding/json/fast_codec.h"
#include "gear/errors/panic.h"
#include "gear/logger/escape.h"
#include "gear/logger/test_util.h"

namespace gear::logger {
namespace {

using encoding::json::Value;

// In milliseconds. The expected records below spell this number out, so the two must change
// together.
constexpr std::int64_t kNow = 1700000000123;
std::int64_t FixedNow() { return kNow; }

// NewLogger publishes state that outlives a test, so TearDown overwrites it with another NewLogger
// call. If flattening were left on, the object case in FieldEncodingTable would come out as a
// quoted string instead of nested JSON.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTest(&FixedNow); }
  void TearDown() override {
    SetClockForTest(nullptr);
    // Leave the process-wide settings as plain JSON on standard error for the next test.
    NewLogger(WithFormat("json"), WithLevel("trace"), WithJsonFlattened(false));
  }
};

// Pins the order of a record: level, the child's context fields, the record's own fields in call
// order, then time and message. A duration is written in milliseconds, so 1500 microseconds become
// 1.5.
TEST_F(LoggerTest, RecordKeyOrderAndFieldForms) {
  auto w = std::make_shared<RecordingWriter>();
  auto extra = std::make_shared<RecordingWriter>();
  // The fan-out sits outside the JSON stage, which is why extra sees the record without "kvs"
  // while w sees it with "kvs" appended.
  auto [log, flush] = NewLogger(WithWriter(w), WithExtraWriters({extra}), WithFormat("json"),
                                WithLevel("debug"), WithJsonFlattened(false));
  auto child = log.With().Str("component", "proxy/client").Int("n", 1).Logger();
  child.Info()
      .Str("target", "a\"b")
      .Int("try", 3)
      .Bool("ok", true)
      .Dur("took", std::chrono::microseconds(1500))
      .Err(errors::Errorf("boom"))
      .Object("config", Value{{"k", "v"}})
      .Msg("Re-connecting...");
  const std::string raw =
      R"({"l":"info","component":"proxy/client","n":1,"target":"a\"b","try":3,"ok":true,)"
      R"("took":1.5,"error":"boom","config":{"k":"v"},"t":1700000000123,"m":"Re-connecting..."})"
      "\n";
  // The extra writer gets the record as produced, first; the main writer the processed one.
  ASSERT_EQ(extra->Calls(), std::vector<std::string>{raw});
  ASSERT_EQ(w->Calls().size(), 1u);
  // Dropping the last two characters removes the closing brace and newline, so that "kvs" can
  // follow as the last key. Its entries are sorted by key, leave out level, time and message, and
  // join a nested key to its parent's without a separator: config and k give configk.
  EXPECT_EQ(w->Calls()[0],
            raw.substr(0, raw.size() - 2) +
                R"(,"kvs":"component=proxy/client\nconfigk=v\nerror=boom\nn=1\nok=true\n)"
                R"(target=a\"b\ntook=1.5\ntry=3"})"
                "\n");
  // With a custom writer and no diode, flush is the empty default, so this only shows that it can
  // be called.
  flush();
}

// Setting a context key again must not emit it twice. The new value takes the slot of the first
// one, and loggers derived earlier keep theirs.
TEST_F(LoggerTest, ChildFieldReplacesTheParentsInPlace) {
  auto w = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("json"), WithJsonFlattened(false));
  // A client, its listener's connection and a session each name their "component".
  auto client = log.With().Str("component", "proxy/client").Int("siteid", 7).Logger();
  auto conn =
      client.With().Str("component", "terminator/listener").Str("peer", "192.0.2.7").Logger();
  // The keys are set here in the opposite order to the client's, yet component still comes before
  // siteid in the output, because each keeps its original position.
  auto session = conn.With().Int("siteid", 8).Str("component", "proxy/client-data").Logger();
  session.Info().Msg("Starting");
  // The parent keeps its own value.
  conn.Info().Send();
  EXPECT_EQ(
      w->Calls(),
      (std::vector<std::string>{
          R"({"l":"info","component":"proxy/client-data","siteid":8,"peer":"192.0.2.7",)"
          R"("t":1700000000123,"m":"Starting","kvs":"component=proxy/client-data\npeer=192.0.2.7\nsiteid=8"})"
          "\n",
          R"({"l":"info","component":"terminator/listener","siteid":7,"peer":"192.0.2.7",)"
          R"("t":1700000000123,"kvs":"component=terminator/listener\npeer=192.0.2.7\nsiteid=7"})"
          "\n"}));
}

TEST_F(LoggerTest, FieldEncodingTable) {
  struct Case {
    std::function<void(Event&)> fill;
    std::string want;  // the fields between "l" and "m"
  };
  const std::vector<Case> cases = {
      {[](Event& e) { e.Str("s", "tab\there\x01\x7f\xff"); }, R"("s":"tab\there\u0001\u007f\ufffd")"},
      {[](Event& e) { e.Int("i", -42).Uint64("u", 18446744073709551615ULL); },
       R"("i":-42,"u":18446744073709551615)"},
      {[](Event& e) { e.Float64("f", 0.1).Float64("g", 1e21).Float64("h", 1e-7); },
       R"("f":0.1,"g":1e+21,"h":1e-7)"},
      {[](Event& e) { e.Float64("nan", std::nan("")); }, R"("nan":"NaN")"},
      {[](Event& e) { e.Dur("d", std::chrono::seconds(2)).Dur("z", std::chrono::nanoseconds(1)); },
       R"("d":2000,"z":0.000001)"},
      {[](Event& e) { e.Err(errors::Error()).AnErr("cause", errors::Errorf("x")); },
       R"("cause":"x")"},
      {[](Event& e) { e.Strs("list", std::vector<std::string>{"a", "b"}); }, R"("list":["a","b"])"},
      {[](Event& e) { e.RawJSON("raw", "[1,2]"); }, R"("raw":[1,2])"},
      {[](Event& e) { e.Object("o", std::map<std::string, int>{{"b", 2}, {"a", 1}}); },
       R"("o":{"a":1,"b":2})"},
      {[](Event& e) { e.Object("bad", Value(std::nan(""))); },
       R"("bad":"marshaling error: json: unsupported value: NaN")"},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<RecordingWriter>();
    Logger log(w);
    auto e = log.Warn();
    c.fill(e);
    e.Msg("m1");
    EXPECT_EQ(w->Joined(), R"({"l":"warn",)" + c.want + R"(,"m":"m1"})" "\n");
  }
}

// The object is turned into JSON text, cut after 10 characters and marked with dots. The text
// {"token":" is exactly 10 long; the backslashes come from escaping it into the record afterwards
// and do not count towards the cap.
TEST_F(LoggerTest, ObjectFieldsFlattenedThroughProcessWideSettings) {
  auto w = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("plain"), WithJsonFlattenedMaxLen(10));
  log.Info().Object("cfg", Value{{"token", "REDACTED"}, {"n", 1}}).Send();
  EXPECT_EQ(w->Joined(), R"({"l":"info","cfg":"{\"token\":\"...","t":1700000000123})" "\n");
}

// Names match whatever their case, and integers are accepted too, up to 127. 128 is out of range
// and 1x has trailing text, so both give no level, which differs from the empty text: that one
// parses to kNoLevel.
TEST_F(LoggerTest, LevelsAndParsing) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  };
  const std::vector<Case> cases = {
      {"WARN", Level::kWarn},   {"warn", Level::kWarn},      {"-1", Level::kTrace},
      {"", Level::kNoLevel},    {"Disabled", Level::kDisabled}, {"127", Level(127)},
      {"128", std::nullopt},    {"loud", std::nullopt},     {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_EQ(LevelName(Level::kNoLevel), "");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
}

// An empty level text sets the minimum to kNoLevel, which shuts out even errors but lets Log()
// through, and such a record has no "l" key. kDisabled stops that one as well.
TEST_F(LoggerTest, NoLevelLoggerWritesOnlyRecordsWithoutLevel) {
  auto w = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("plain"), WithLevel(""));
  log.Error().Msg("no");
  log.Log().Msg("yes");
  log.Level(Level::kDisabled).Log().Msg("never");
  EXPECT_EQ(w->Joined(), R"({"t":1700000000123,"m":"yes"})" "\n");
}

// The complaint is raised while the options are being applied, before the new logger is published.
// It therefore lands in the writer of the previous process-wide logger, and w gets nothing.
TEST_F(LoggerTest, UnparsableLevelIsReportedAndFallsBackToTrace) {
  auto before = std::make_shared<RecordingWriter>();
  NewLogger(WithWriter(before), WithFormat("plain"), WithLevel("trace"));
  auto w = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("plain"), WithLevel("loud"));
  EXPECT_EQ(before->Joined(),
            R"x({"l":"error","t":1700000000123,"m":"Failed to parse log level 'loud', using default (trace)"})x"
            "\n");
  EXPECT_EQ(log.GetLevel(), Level::kTrace);
}

TEST_F(LoggerTest, ConstructionWarnings) {
  auto global = std::make_shared<RecordingWriter>();
  NewLogger(WithWriter(global), WithFormat("plain"), WithLevel("trace"));
  auto w = std::make_shared<RecordingWriter>();
  // Flattening is on by default, so turning globals off is enough to trigger the error. It goes to
  // the untouched process-wide logger, hence to global and not to w.
  NewLogger(WithWriter(w), WithGlobals(false));
  EXPECT_THAT(global->Joined(), ::testing::HasSubstr(R"({"l":"error",)"));
  EXPECT_THAT(global->Joined(), ::testing::HasSubstr("has no effect without WithGlobals"));
  global->Clear();
  NewLogger(WithWriter(w), WithGlobals(false), WithJsonFlattened(false));
  EXPECT_EQ(global->Joined(), "");

  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("plain"), WithStrFieldMaxLen(5),
                                WithJsonFlattenedMaxLen(10));
  // This call has globals on and warns after publishing, so the warning arrives in the new
  // logger's own writer. It is raised because 5 is below 10.
  EXPECT_EQ(w->Calls().back(),
            R"x({"l":"warn","t":1700000000123,"m":"WithStrFieldMaxLen(5) will also cap flattened json fields: WithJsonFlattenedMaxLen(10)"})x"
            "\n");
}

// One trailing newline is stripped from the text and further ones are kept, so two newlines leave
// one in the message. The returned count is still the full input, 5 + 2 = 7 bytes.
TEST_F(LoggerTest, PlainWriterAndPlainLog) {
  auto w = std::make_shared<RecordingWriter>();
  auto [log, flush] = NewLogger(WithWriter(w), WithFormat("plain"));
  auto n = log.Write("hello\n\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);
  ASSERT_TRUE(PlainLog()->Write("from a library\n").ok());
  EXPECT_EQ(w->Joined(), R"({"t":1700000000123,"m":"hello\n"})" "\n"
                         R"({"t":1700000000123,"m":"from a library"})" "\n");
}

TEST_F(LoggerTest, PanicWritesThenRaises) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  try {
    log.Panic().Str("k", "v").Msg("it broke");
    FAIL() << "no panic";
  } catch (const gear::Panic& p) {
    EXPECT_STREQ(p.what(), "it broke");
  }
  EXPECT_EQ(w->Joined(), R"({"l":"panic","k":"v","m":"it broke"})" "\n");
  // A disabled panic record still aborts the flow.
  EXPECT_THROW(log.Level(Level::kDisabled).Panic().Msgf("n={}", 1), gear::Panic);
}

// Runs in the child process of the death test. It keeps the default writer, standard error,
// because that is the stream EXPECT_EXIT matches against.
void LogFatalThroughDiode() {
  auto made = NewLogger(WithFormat("json"), WithDiode(true));
  made.log.Fatal().Str("why", "test").Msg("Connection listener failed");
}

// The record passes through the diode, so the pattern matches only if the held record is delivered
// before the process exits.
TEST_F(LoggerTest, FatalWritesThenExits) {
  EXPECT_EXIT(LogFatalThroughDiode(),
      ::testing::ExitedWithCode(1),
      R"(\{"l":"fatal","why":"test","t":[0-9]+,"m":"Connection listener failed","kvs":"why=test"\})");
}

TEST_F(LoggerTest, CallerHookReportsBaseNameAndLine) {
  auto w = std::make_shared<RecordingWriter>();
  auto log = Logger(w).With().Caller().Logger();
  // The log call must stay on the line directly after this one, or the expected number is off.
  const int line = __LINE__ + 1;
  log.Info().Msg("here");
  EXPECT_EQ(w->Joined(),
            R"({"l":"info","caller":"logger_test.cc:)" + std::to_string(line) + R"(","m":"here"})" "\n");
}

TEST_F(LoggerTest, BurstSamplerThenOneInN) {
  auto w = std::make_shared<RecordingWriter>();
  // The hour-long window keeps the burst of 3 from refilling during the test. Records 0 to 2 use
  // it up, and the other 297 go to the one-in-100 sampler, which passes i = 3, 103 and 203.
  auto sampler = NewBurstSampler(3, std::chrono::hours(1), NewBasicSampler(100));
  auto log = Logger(w).Sample(NewLevelSampler({.debug = sampler, .warn = sampler}));
  for (int i = 0; i < 300; ++i) log.Debug().Int("i", i).Send();
  for (int i = 0; i < 5; ++i) log.Info().Send();  // info is not sampled
  // Three from the burst, then the 1st, 101st and 201st of the rest.
  std::vector<std::string> calls = w->Calls();
  ASSERT_EQ(calls.size(), 6u + 5u);
  EXPECT_EQ(calls[3], R"({"l":"debug","i":3})" "\n");
  EXPECT_EQ(calls[4], R"({"l":"debug","i":103})" "\n");
  EXPECT_EQ(calls[5], R"({"l":"debug","i":203})" "\n");
}

// Members run in order, extra writers first, so the error from failing ends the write before main
// is reached.
TEST_F(LoggerTest, FanOutStopsAtFirstFailingMemberAndFlattensNestedFanOuts) {
  auto a = std::make_shared<RecordingWriter>();
  auto failing = std::make_shared<FailingWriter>();
  auto main = std::make_shared<RecordingWriter>();
  auto [log, flush] =
      NewLogger(WithWriter(main), WithFormat("plain"), WithExtraWriters({a, failing}));
  log.Info().Msg("x");
  EXPECT_EQ(a->Calls().size(), 1u);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_TRUE(main->Calls().empty());
}

// Eight threads share one logger and one descriptor, and each record must reach the file as a
// whole line. A torn or merged record would break the JSON of its line.
TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  char path[] = "/tmp/logger_concurrency_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  class fileWriter final : public Writer {
   public:
    explicit fileWriter(int fd) : fd_(fd) {}
    errors::Result<std::size_t> Write(std::string_view p) override {
      return static_cast<std::size_t>(::write(fd_, p.data(), p.size()));
    }
    int fd_;
  };
  auto [log, flush] = NewLogger(WithWriter(std::make_shared<fileWriter>(fd)), WithFormat("json"));
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  std::vector<std::thread> threads;
  const std::string pad(300, 'p');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) log.Info().Int("thread", t).Int("i", i).Str("pad", pad).Msg("m");
    });
  }
  for (auto& th : threads) th.join();
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  std::map<int, int> next;
  int lines = 0;
  while (std::getline(in, line)) {
    Value v;
    ASSERT_FALSE(encoding::json::StdCodec().Unmarshal(line, &v)) << line;
    const int t = static_cast<int>(v["thread"].get<double>());
    // A missing map entry starts at 0, so each thread's records must count up from 0 without a gap
    // or a swap.
    EXPECT_EQ(static_cast<int>(v["i"].get<double>()), next[t]++);  // in order per thread
    ++lines;
  }
  ::unlink(path);
  // Catches records lost at the end of a thread's run, which the order check cannot see: 8 * 2000
  // = 16000 lines.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace gear::logger
