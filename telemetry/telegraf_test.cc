/*
 * Checks the metrics forwarder at three depths. The first tests only create it, with a start delay
 * too long to pass, and inspect the finished configuration or the error. The next ones shorten the
 * intervals and let it scrape a small local metrics server and push to a local receiver, then
 * examine the body of the push, the log and the diagnostics. The last one pushes to a real
 * InfluxDB and queries what arrived. In the tests that run the engine, the things it calls back
 * into are declared before the member, so they are destroyed after it.
 */
#include "telemetry/telegraf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "gear/http/test_client.h"
#include "gear/logger/test_util.h"
#include "telemetry/forwarder/agent.h"
#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/outputs.h"
#include "telemetry/forwarder/test_receiver.h"
#include "telemetry/influxdb_test_util.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using forwarder::testing::Receiver;

// Leaves the format at HTTP and the time-out at 0, so tests that use it unchanged also exercise
// the default time-out. The token has a distinctive ending that later tests search for in the log
// and the diagnostics.
TelegrafConfig AgentLike(std::string url) {
  TelegrafConfig c;
  c.Enabled = true;
  c.HalvexAPIEmail = "ops@example.com";
  c.HalvexAPIToken = "tok-SECRET";
  c.OutputURL = std::move(url);
  return c;
}

gear::errors::Result<std::unique_ptr<Telegraf>> Make(TelegrafConfig cfg, TelegrafTuning tuning = {},
                                                     std::string_view level = "info") {
  // Creation alone: the run task is stopped before its start delay ends.
  tuning.startDelay = 1h;
  // Destroying the result cancels the wait, so the hour is never sat out. Whatever start delay the
  // caller put in `tuning` is overwritten.
  return NewTelegraf(gear::sync::Context::Background(), "peerway-agent", "http://127.0.0.1:20921",
                     gear::logger::Logger(), level, std::move(cfg), std::move(tuning));
}

TEST(TelegrafTest, CompletesTheEmbeddedConfiguration) {
  auto t = Make(AgentLike("https://cloud.example/agents/v202204/metrics"));
  ASSERT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ((*t)->Config().Timeout, 20s);  // 0 means 20 s, and the record keeps it
  const forwarder::Config& c = (*t)->AgentForTest().config();
  EXPECT_EQ(c.Agent.interval, 60s);
  EXPECT_EQ(c.Agent.flush_interval, 60s);
  EXPECT_EQ(c.Agent.collection_jitter, 1s);
  EXPECT_EQ(c.Agent.flush_jitter, 0s);
  EXPECT_FALSE(c.Agent.round_interval);
  EXPECT_EQ(c.Agent.metric_batch_size, 1000);
  EXPECT_EQ(c.Agent.metric_buffer_limit, 10000);
  // One byte less than the buffer is offered, so the zero-filled array stays terminated even if
  // the host name is cut short.
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // The text's "$HOSTNAME" has become the machine's name, and "service" was added from the
  // argument to NewTelegraf.
  EXPECT_EQ(c.Tags, (forwarder::StringMap{{"host", host}, {"service", "peerway-agent"}}));

  ASSERT_EQ(c.Inputs.size(), 3u);
  std::vector<std::string> names;
  for (const auto& in : c.Inputs) names.push_back(in.name);
  // The text lists prometheus first, but the loaded inputs come in this order; the indexes 0 and 2
  // below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "mem", "prometheus"}));
  const auto& cpu = dynamic_cast<const forwarder::CpuInput&>(*c.Inputs[0].plugin);
  EXPECT_TRUE(cpu.percpu && cpu.totalcpu && cpu.collect_cpu_time && !cpu.report_active);
  const auto& scrape = dynamic_cast<const forwarder::PrometheusInput&>(*c.Inputs[2].plugin);
  EXPECT_EQ(scrape.urls, std::vector<std::string>{"http://127.0.0.1:20921/metrics"});
  // The text sets no response time-out, so this value does not come from there.
  EXPECT_EQ(scrape.response_timeout, 3s);
  EXPECT_EQ(c.Inputs[2].interval, 60s);
  EXPECT_EQ(c.Inputs[2].tagexclude, std::vector<std::string>{"url"});

  // The text has two output sections; the filter for the HTTP format left one.
  ASSERT_EQ(c.Outputs.size(), 1u);
  const auto& http = dynamic_cast<const forwarder::HttpOutput&>(*c.Outputs[0].plugin);
  EXPECT_EQ(http.url, "https://cloud.example/agents/v202204/metrics");
  EXPECT_EQ(http.timeout, 20s);
  EXPECT_EQ(http.headers, (forwarder::StringMap{{"X-HV-Auth-API-Token", "tok-SECRET"},
                                                {"X-HV-Auth-Email", "ops@example.com"}}));
  EXPECT_FALSE((*t)->AgentForTest().diagnostics().Debugging());

  // A time-out that is not zero must pass through unchanged.
  TelegrafConfig five = AgentLike("http://x");
  five.Timeout = 5s;
  auto t5 = Make(five);
  ASSERT_TRUE(t5.ok());
  EXPECT_EQ(
      dynamic_cast<const forwarder::HttpOutput&>(*(*t5)->AgentForTest().config().Outputs[0].plugin)
          .timeout,
      5s);
}

TEST(TelegrafTest, TsdbFormatAndTheDebugSwitch) {
  TelegrafConfig cfg = AgentLike("tsdb.example");
  cfg.OutputFormat = TelegrafOutputFormat::kTsdb;
  cfg.OutputPort = 4242;
  // "DEBUG" is there to show that the level is compared exactly: only lower-case "debug" turns on
  // the detailed diagnostics and the output's debug flag.
  for (std::string_view level : {"debug", "DEBUG", "info"}) {
    auto t = Make(cfg, {}, level);
    ASSERT_TRUE(t.ok()) << t.err().Message();
    const forwarder::Config& c = (*t)->AgentForTest().config();
    ASSERT_EQ(c.Outputs.size(), 1u);
    const auto& tsdb = dynamic_cast<const forwarder::OpenTSDBOutput&>(*c.Outputs[0].plugin);
    EXPECT_EQ(tsdb.host, "tsdb.example");
    EXPECT_EQ(tsdb.port, 4242);
    EXPECT_EQ(tsdb.prefix, "");
    EXPECT_EQ(tsdb.debug, level == "debug") << level;
    EXPECT_EQ((*t)->AgentForTest().diagnostics().Debugging(), level == "debug") << level;
  }
  EXPECT_EQ(TelegrafOutputFormatText(TelegrafOutputFormat::kTsdb), "tsdb");
  EXPECT_EQ(TelegrafOutputFormatText(TelegrafOutputFormat::kHttp), "http");
}

TEST(TelegrafTest, DisabledMakesNothing) {
  TelegrafConfig cfg = AgentLike("http://x");
  cfg.Enabled = false;
  auto t = Make(cfg);
  ASSERT_TRUE(t.ok());
  // Ok with a null pointer, as opposed to an error.
  EXPECT_EQ(*t, nullptr);
}

TEST(TelegrafTest, ConfigurationErrors) {
  // These tables register a plugin of the wrong type under a name that configure looks up, so its
  // casts give null. In the second one the two output types are swapped, so a single table covers
  // both formats.
  forwarder::Plugins wrong_input = forwarder::BuiltinPlugins();
  wrong_input.inputs["prometheus"] = [] { return std::make_unique<forwarder::CpuInput>(); };
  forwarder::Plugins wrong_output = forwarder::BuiltinPlugins();
  wrong_output.outputs["http"] = [] { return std::make_unique<forwarder::OpenTSDBOutput>(); };
  wrong_output.outputs["opentsdb"] = [] { return std::make_unique<forwarder::HttpOutput>(); };
  // Settings-free sections: any kind of plugin takes them.
  constexpr std::string_view kBare =
      "[[inputs.prometheus]]\n[[outputs.http]]\n[[outputs.opentsdb]]\n";
  struct Case {
    std::string name;
    std::string_view text;
    const forwarder::Plugins* plugins;
    TelegrafOutputFormat format;
    std::string error;
  };
  // Each case gets past the checks before the one it aims at. In "two outputs" both sections match
  // the HTTP filter, giving 2 outputs; in "no output of the format" the OpenTSDB filter matches
  // none, giving 0. Both miss the required count of 1 and share a message.
  const Case kCases[] = {
      {"unreadable text", "[agent", nullptr, TelegrafOutputFormat::kHttp,
       "error parsing data: line 1: "},
      {"no scrape input", "[[inputs.cpu]]\n[[outputs.http]]\n", nullptr,
       TelegrafOutputFormat::kHttp, "failed to find prometheus input config"},
      {"scrape input of another kind", kBare, &wrong_input, TelegrafOutputFormat::kHttp,
       "expected 'prometheus.Prometheus' input config, got cpu.CPU"},
      {"two outputs", "[[inputs.prometheus]]\n[[outputs.http]]\n[[outputs.http]]\n", nullptr,
       TelegrafOutputFormat::kHttp, "invalid telegraf output configuration"},
      {"no output of the format", "[[inputs.prometheus]]\n[[outputs.http]]\n", nullptr,
       TelegrafOutputFormat::kTsdb, "invalid telegraf output configuration"},
      {"http output of another kind", kBare, &wrong_output, TelegrafOutputFormat::kHttp,
       "expected 'http.HTTP' output config, got opentsdb.OpenTSDB"},
      {"tsdb output of another kind", kBare, &wrong_output, TelegrafOutputFormat::kTsdb,
       "expected 'opentsdb.OpenTSDB' output config, got http.HTTP"},
  };
  for (const Case& c : kCases) {
    TelegrafConfig cfg = AgentLike("http://x");
    cfg.OutputFormat = c.format;
    TelegrafTuning tuning;
    tuning.configText = c.text;
    tuning.plugins = c.plugins;
    auto t = Make(cfg, tuning);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_TRUE(t.err().Message().starts_with("failed to initialize embedded telegraf: " + c.error))
        << c.name << ": " << t.err().Message();
  }
}

// Serves "/metrics" like the telemetry server; counts scrapes.
class MetricsServer {
 public:
  // The handler uses `scrapes` and `first_scrape`, which are declared before `server_`. They
  // therefore exist before the server can take a request and are destroyed after it is gone.
  explicit MetricsServer(std::string body)
      : server_([this, body](gear::http::ResponseWriter& w, const gear::http::Request& r) {
          if (r.path != "/metrics") {
            w.WriteHeader(404);
            return;
          }
          // fetch_add returns the old count, so exactly one request sees 0 and sets the time, even
          // if two arrive together.
          if (scrapes.fetch_add(1) == 0) first_scrape = gear::sync::Clock::now();
          w.Write(body);
        }) {}
  std::string BaseURL() const { return server_.URL(); }
  std::atomic<int> scrapes{0};
  gear::sync::TimePoint first_scrape;

 private:
  forwarder::testing::LoopbackServer server_;
};

// Holds the log and the diagnostics of a member that really pushes. The sink set in Start captures
// `this`, so declare this object before the member it starts, and destroy the member first.
struct Pushing {
  std::shared_ptr<gear::logger::RecordingWriter> records =
      std::make_shared<gear::logger::RecordingWriter>();
  std::string diag;
  std::mutex mu;

  gear::errors::Result<std::unique_ptr<Telegraf>> Start(const gear::sync::Context& ctx,
                                                        const std::string& base,
                                                        const std::string& url) {
    TelegrafTuning tuning;
    // Shortened so that a first push arrives within about a second instead of more than a minute:
    // a 200 ms delay, a scrape every 100 ms and a flush every 300 ms.
    tuning.startDelay = 200ms;
    tuning.interval = 100ms;
    tuning.flushInterval = 300ms;
    tuning.collectionJitter = 10ms;
    tuning.diagnostics = [this](std::string_view line) {
      // The engine calls the sink from its own side while the test may be reading, so appending
      // needs the lock.
      std::lock_guard lock(mu);
      diag += line;
    };
    return NewTelegraf(ctx, "peerway-agent", base, gear::logger::Logger(records), "info",
                       AgentLike(url), tuning);
  }
};

TEST(TelegrafTest, PushesScrapedHostCpuAndMemoryMetricsTaggedWithHostAndService) {
  MetricsServer metrics(
      "# TYPE peerway_agent_peerway_agent_active gauge\n"
      "peerway_agent_peerway_agent_active{siteid=\"7\"} 1\n");
  Receiver receiver({200});
  Pushing p;
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  // Taken before Start, so the time to the first scrape can only come out longer than the delay,
  // never shorter; a slow machine does not break the check below.
  auto created = gear::sync::Clock::now();
  auto t = p.Start(ctx, metrics.BaseURL(), receiver.URL());
  ASSERT_TRUE(t.ok()) << t.err().Message();
  auto requests = receiver.WaitFor(1);
  // Stops here when nothing was pushed, since requests[0] is used from now on.
  ASSERT_FALSE(requests.empty());
  cancel();
  t->reset();  // waits for the run task

  EXPECT_GE(metrics.first_scrape - created, 200ms);
  const std::string& body = requests[0].body;
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // Tags appear in a line sorted by key. "host" and "service" are neighbours there, after "cpu"
  // and before "siteid", so this one string can be searched for in all kinds of line.
  std::string tags = std::string("host=") + host + ",service=peerway-agent";
  // The Prometheus label became a tag without quotes, and the value sits in a field named after
  // the metric's type, gauge.
  EXPECT_NE(body.find("peerway_agent_peerway_agent_active," + tags + ",siteid=7 gauge=1 "),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("cpu,cpu=cpu-total," + tags + " time_user="), std::string::npos) << body;
  EXPECT_NE(body.find("cpu,cpu=cpu0," + tags + " time_user="), std::string::npos) << body;
  EXPECT_NE(body.find("mem," + tags + " total="), std::string::npos) << body;
  EXPECT_EQ(body.find("url="), std::string::npos) << body;  // excluded tag
  // Counts line ends, then occurrences of the tag string. Stepping `pos` by one after a match
  // keeps the search from finding the same place again.
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = body.find('\n', pos)) != std::string::npos; ++pos) {
    ++lines;
  }
  std::size_t tagged = 0;
  for (std::size_t pos = 0; (pos = body.find(tags, pos)) != std::string::npos; ++pos) ++tagged;
  EXPECT_EQ(tagged, lines);  // every line carries host and service

  std::string log = p.records->Joined();
  EXPECT_NE(log.find(R"("component":"telegraf")"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting embedded telegraf agent"), std::string::npos) << log;
  EXPECT_EQ(log.find("Telegraf agent failed"), std::string::npos) << log;  // cancelled, not failed
  // The token goes out as a request header; neither the log nor the diagnostics may show it.
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(p.diag.find("SECRET"), std::string::npos);
}

TEST(TelegrafTest, ABadScrapeSkipsOnlyTheScrapedMetrics) {
  // The page is served normally, so the scrape fails in parsing rather than in the request.
  MetricsServer metrics("<html>this is not the exposition format</html>\n");
  Receiver receiver({200});
  Pushing p;
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto t = p.Start(ctx, metrics.BaseURL(), receiver.URL());
  ASSERT_TRUE(t.ok()) << t.err().Message();
  auto requests = receiver.WaitFor(1);
  ASSERT_FALSE(requests.empty());
  cancel();
  t->reset();
  // The leading newline ties the match to the start of a line, so a "cpu" inside another
  // measurement or tag does not count.
  EXPECT_NE(requests[0].body.find("\ncpu,"), std::string::npos);
  EXPECT_NE(requests[0].body.find("mem,"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("html"), std::string::npos);
  std::lock_guard lock(p.mu);
  // The message names the input, the full scrape URL and the line that failed, which is what
  // someone would search for.
  EXPECT_NE(p.diag.find(" E! [inputs.prometheus] Error in plugin: error reading metrics from " +
                        metrics.BaseURL() + "/metrics: text format parsing error in line 1"),
            std::string::npos)
      << p.diag;
}

TEST(TelegrafTest, CancelledWithinTheStartDelayNeverStarts) {
  MetricsServer metrics("a 1\n");
  Pushing p;
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  TelegrafTuning tuning;
  tuning.startDelay = 1h;
  auto t = NewTelegraf(ctx, "svc", metrics.BaseURL(), gear::logger::Logger(p.records), "info",
                       AgentLike("http://127.0.0.1:1/"), tuning);
  ASSERT_TRUE(t.ok());
  // Ends the hour-long wait at once; the reset below then joins a task that has already been told
  // to stop.
  cancel();
  t->reset();
  EXPECT_EQ(metrics.scrapes.load(), 0);
  // An empty log shows that the start message was not written, and that creating the member logs
  // nothing either.
  EXPECT_EQ(p.records->Joined(), "");
}

}  // namespace
}  // namespace telemetry

namespace telemetry {
namespace {

// Against a real InfluxDB started by scripts/influxdb.sh (the ctest fixture "influxdb" sets
// INFLUXDB_DIR); skipped without one.
TEST(TelegrafInfluxDBTest, PointsArriveTaggedWithHostAndService) {
  // An empty URL means that no server is available, and the skip leaves the test before it touches
  // any database.
  std::string influx = testing::InfluxDBURL();
  if (influx.empty()) GTEST_SKIP() << "no InfluxDB (INFLUXDB_DIR is not set)";
  // A null answer is reported together with the query text, but does not stop the test by itself.
  auto query = [&influx](std::string_view q, std::string_view db = "") {
    nlohmann::json answer = testing::InfluxQuery(influx, q, db);
    EXPECT_FALSE(answer.is_null()) << q;
    return answer;
  };
  // Comes before the member is created, because the push URL names this database and the first
  // write must find it.
  query("CREATE DATABASE peerway");

  // The second metric already has a "service" label with the same value as the global tag. The
  // series key checked below must hold that tag just once.
  MetricsServer metrics(
      "# TYPE peerway_agent_peerway_agent_active gauge\n"
      "peerway_agent_peerway_agent_active{siteid=\"7\"} 1\n"
      "# TYPE process_open_fds gauge\nprocess_open_fds{service=\"peerway-agent\"} 12\n");
  // The sink refers to these three, so they are declared before `t` and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::string diag;
  TelegrafTuning tuning;
  tuning.startDelay = 100ms;
  tuning.interval = 200ms;
  tuning.flushInterval = 500ms;
  tuning.collectionJitter = 10ms;
  tuning.diagnostics = [&](std::string_view line) {
    std::lock_guard lock(mu);
    diag += line;
    cv.notify_all();
  };
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  // The level must be "debug": at other levels the diagnostics hold errors only, and the "Wrote
  // batch" line awaited below would not come.
  auto t = NewTelegraf(ctx, "peerway-agent", metrics.BaseURL(), gear::logger::Logger(), "debug",
                       AgentLike(influx + "/write?db=peerway"), tuning);
  ASSERT_TRUE(t.ok()) << t.err().Message();
  {
    std::unique_lock lock(mu);
    // The condition is tested under the lock before waiting, so a line that arrived earlier is not
    // missed. On a time-out the diagnostics collected so far are printed.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] {
      return diag.find("[outputs.http] Wrote batch of") != std::string::npos;
    })) << diag;
  }
  // Stops the pushes before the queries, so that the stored data no longer changes while it is
  // examined.
  cancel();
  t->reset();

  // Each row has the series key in its first column: the measurement name followed by its tags in
  // key order, without fields or values.
  nlohmann::json series = query("SHOW SERIES", "peerway");
  std::set<std::string> keys;
  for (const auto& row : series["results"][0]["series"][0]["values"]) {
    keys.insert(row[0].get<std::string>());
  }
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  std::string tags = std::string("host=") + host + ",service=peerway-agent";
  EXPECT_TRUE(keys.contains("peerway_agent_peerway_agent_active," + tags + ",siteid=7"));
  EXPECT_TRUE(keys.contains("process_open_fds," + tags));
  EXPECT_TRUE(keys.contains("cpu,cpu=cpu-total," + tags));
  EXPECT_TRUE(keys.contains("cpu,cpu=cpu0," + tags));
  EXPECT_TRUE(keys.contains("mem," + tags));
  // Covers the series not named above as well, such as those of further processor cores.
  for (const std::string& key : keys) EXPECT_NE(key.find(tags), std::string::npos) << key;

  nlohmann::json mem = query("SELECT total, used_percent FROM mem", "peerway");
  // InfluxDB puts the time in column 0, so `total` is row[1] and `used_percent` is row[2].
  const auto& row = mem["results"][0]["series"][0]["values"][0];
  EXPECT_GT(row[1].get<double>(), 0);
  EXPECT_GT(row[2].get<double>(), 0);
  EXPECT_LT(row[2].get<double>(), 100);
}

}  // namespace
}  // namespace telemetry
