/*
 * Runs loggers built by NewLogger against a RecordingWriter and checks the finished records: which
 * ones sampling drops, their fields and messages, how long values are cut, and what reaches an
 * export receiver. Recorded and Records serve the JSON tests; the export test builds its own
 * configuration, as it also covers text output. In the budget test the order of the loops matters,
 * because earlier records use up the budget of later ones.
 */
#include "telemetry/log.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "gear/errors/panic.h"
#include "gear/logger/test_util.h"
#include "telemetry/forwarder/test_receiver.h"

namespace telemetry {
namespace {

using gear::logger::RecordingWriter;

// Expects one complete JSON document per Write call; parse throws on anything else, so humanized
// output cannot go through here. ordered_json keeps the fields in written order, which the check
// of the build fields relies on.
std::vector<nlohmann::ordered_json> Records(const RecordingWriter& w) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& call : w.Calls()) out.push_back(nlohmann::ordered_json::parse(call));
  return out;
}

// A logger writing JSON to a recording writer, leaving the process-wide logger alone.
Logger Recorded(const std::shared_ptr<RecordingWriter>& w, std::string level = "trace") {
  return NewLogger("svc", {.LogLevel = level, .SkipGlobals = true}, w);
}

TEST(ServiceLoggerTest, DebugWarnAndErrorShareOneBudgetInfoIsNeverSampled) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log = Recorded(w);
  // Well within one second: 1300 sampled-level records and 2000 info records.
  for (int i = 0; i < 500; ++i) log.Debug().Msg("d");
  // With the 500 debug records these use up the shared 1000 exactly, so they all pass and the
  // first error record is already over budget.
  for (int i = 0; i < 500; ++i) log.Warn().Msg("w");
  for (int i = 0; i < 300; ++i) log.Error().Int("i", i).Msg("e");
  for (int i = 0; i < 2000; ++i) log.Info().Msg("i");
  for (int i = 0; i < 10; ++i) log.Trace().Msg("t");

  std::map<std::string, int> byLevel;
  std::vector<int> laterErrors;
  for (const auto& r : Records(*w)) {
    byLevel[r["l"]]++;
    if (r["l"] == "error") laterErrors.push_back(r["i"]);
  }
  EXPECT_EQ(byLevel["debug"], 500);
  EXPECT_EQ(byLevel["warn"], 500);
  // The budget is spent: of the later records the first passes, then one in every 100.
  EXPECT_EQ(laterErrors, (std::vector<int>{0, 100, 200}));
  EXPECT_EQ(byLevel["info"], 2000);
  EXPECT_EQ(byLevel["trace"], 10);
}

TEST(ServiceLoggerTest, PoliteLoggerLetsFiftyThroughThenOneInAHundred) {
  auto w = std::make_shared<RecordingWriter>();
  Logger polite = Recorded(w).PoliteLogger();
  // The sampler from NewLogger lets info through, so only the polite one thins these: 0 to 49 are
  // the burst, then 50 and 150 pass. The next would be 250, but the loop ends at 249, which leaves
  // 52.
  for (int i = 0; i < 250; ++i) polite.Info().Int("i", i).Msg("chatty");
  std::vector<int> passed;
  for (const auto& r : Records(*w)) passed.push_back(r["i"]);
  ASSERT_EQ(passed.size(), 52u);
  EXPECT_EQ(passed[49], 49);
  EXPECT_EQ(passed[50], 50);
  EXPECT_EQ(passed[51], 150);
}

TEST(ServiceLoggerTest, RecordShapesOfTheExtraCalls) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log = Recorded(w).ModuleLogger("metrics").SubLogger("sessid", "7");
  gear::version::BuildInfo info{.Version = "1.2.3",
                                .Commit = "abc",
                                .Date = "2026-01-02",
                                .Platform = "linux/amd64",
                                .Distro = "debian12",
                                .Toolchain = "gcc 12"};
  log.Version(info);
  log.Debugf("exporter {} ready", "otlp");
  log.Println("gathering failed: ", 3, " collectors");
  log.Write("plain line\n").ok();
  LegacyLogger legacy = log.LegacyLogger();
  legacy.Infof("pool", "{} of {} busy", 2, 10);
  legacy.Warnf("pool", "slow");
  // The record is written before the throw, so it counts as the seventh, after Version, Debugf,
  // Println, Write, Infof and Warnf.
  EXPECT_THROW(legacy.Panicf("pool", "broken {}", "invariant"), gear::Panic);

  auto recs = Records(*w);
  ASSERT_EQ(recs.size(), 7u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["component"], "metrics");
    EXPECT_EQ(r["sessid"], "7");
  }
  EXPECT_EQ(recs[0]["m"], "Build Information");
  // Positions 0 to 2 hold the level and the two sub-logger fields, so the six build fields sit at
  // 3 to 8. Their order comes from the Str calls in Logger::Version, not from the members of
  // BuildInfo.
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0].items()) keys.push_back(k);
  // Level, fixed fields, the six build fields in order, then time and message.
  std::vector<std::string> build(keys.begin() + 3, keys.begin() + 9);
  EXPECT_EQ(build, (std::vector<std::string>{"version", "commit", "date", "platform", "toolchain",
                                             "distro"}));
  EXPECT_EQ(recs[0]["toolchain"], "gcc 12");
  struct Want {
    std::string level, msg;
  };
  std::vector<Want> want = {{"debug", "otel: exporter otlp ready"},
                            {"info", "gathering failed: 3 collectors"},
                            {"", "plain line"},
                            {"info", "pool: 2 of 10 busy"},
                            {"warn", "pool: slow"},
                            {"panic", "pool: broken invariant"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].msg);
    // want starts at the second record, hence i + 1. value() reads a missing level key as the
    // empty string, which the plain Write line expects.
    EXPECT_EQ(recs[i + 1].value("l", ""), want[i].level);
    EXPECT_EQ(recs[i + 1]["m"], want[i].msg);
  }
}

TEST(ServiceLoggerTest, LongFieldsAreCutAt2000Bytes) {
  auto w = std::make_shared<RecordingWriter>();
  std::string big(5000, 'x');
  Recorded(w).Info().Str("blob", big).Msg(big);
  auto r = Records(*w).at(0);
  EXPECT_LT(r["blob"].get<std::string>().size(), 2100u);
  EXPECT_LT(r["m"].get<std::string>().size(), 2100u);
}

// Log export: the same finished records as standard error, credentials only with an e-mail.
TEST(ServiceLoggerTest, ExportGetsTheSameRecordsAndAuthOnlyWithAnEmail) {
  struct Case {
    std::string name, email;
    bool humanize;
    bool wantAuth;
  };
  const std::vector<Case> cases = {
      {"json with credentials", "ops@example.net", false, true},
      {"token without e-mail sends no credentials", "", false, false},
      {"humanized text goes to both", "ops@example.net", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forwarder::testing::Receiver sink({200});
    auto w = std::make_shared<RecordingWriter>();
    // The token is set in each case, so the e-mail alone decides whether NewLogger passes
    // credentials.
    LoggerConfig cfg{.LogLevel = "info",
                     .Humanize = c.humanize,
                     .SkipGlobals = true,
                     .Logstash = {sink.URL("/logs"), c.email, "s3cret-token"}};
    Logger log = NewLogger("svc", cfg, w);
    log.Info().Str("k", "v").Msg("exported record");
    log.Flush();  // delivers what the export writer holds

    auto reqs = sink.WaitFor(1);
    ASSERT_EQ(reqs.size(), 1u);
    auto batch = nlohmann::json::parse(reqs[0].body);
    ASSERT_EQ(batch.size(), 1u);
    std::string exported = batch[0]["log"];
    std::string local = w->Calls().at(0);
    EXPECT_EQ(exported, local);
    EXPECT_EQ(local.find('{') == 0, !c.humanize) << local;
    bool auth = false;
    // HTTP header names are case-insensitive, hence strcasecmp. Without such a header auth stays
    // false, as the case without an e-mail wants.
    for (const auto& [k, v] : reqs[0].headers) {
      if (strcasecmp(k.c_str(), "X-HV-Auth-API-Token") == 0) auth = v == "s3cret-token";
    }
    EXPECT_EQ(auth, c.wantAuth);

    // Flush closed the export member, whose Write now returns p.size() without sending; the local
    // count still grows from one to two.
    log.Info().Msg("after flush");  // standard error still gets records
    EXPECT_EQ(w->Calls().size(), 2u);
  }
}

}  // namespace
}  // namespace telemetry
