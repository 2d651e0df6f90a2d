/*
 * Tests the bundle end to end: each test makes a real one on a loopback port, talks to it over
 * HTTP and reads back the log records it wrote. The Bundle fixture ties together a recording
 * writer, a cancellable context and the result of NewTelemetry, so a test can look at the served
 * pages, at the order of start-up or at a returned error. Tests check made.ok() before they use
 * the bundle.
 */
#include "telemetry/telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gear/http/test_client.h"
#include "gear/logger/test_util.h"
#include "gear/metrics/manager.h"
#include "gear/metrics/record.h"
#include "telemetry/promtool_test_util.h"

namespace telemetry {
namespace {

struct ProbeMetrics {
  gear::metrics::Gauge Active;
};
// Exported as "probe_active", the tail of the full name that the metrics test looks for.
GEAR_METRIC_RECORD(ProbeMetrics, (Active, help("Probe gauge")));

// Port 0 gives each bundle a free port of its own, so tests do not depend on a fixed one. Tracing
// and the catalog are off, which the expected endpoint list and tracing summary below rely on.
Config TestConfig() {
  Config c;
  c.BuildInfo = gear::version::NewBuildInfo();
  c.Logger = {.LogLevel = "debug", .SkipGlobals = true};
  c.ServiceName = "peerway-agent";
  c.Server = {"", 0};
  c.Tracing.Disabled = true;
  c.ServiceDiscovery.Disabled = true;
  return c;
}

struct Bundle {
  std::shared_ptr<gear::logger::RecordingWriter> records =
      std::make_shared<gear::logger::RecordingWriter>();
  std::pair<gear::sync::Context, gear::sync::CancelFunc> ctx =
      gear::sync::WithCancel(gear::sync::Context::Background());
  // Must stay declared after records and ctx: its initializer calls Make, which uses both, and
  // members are initialized in the order of declaration.
  gear::errors::Result<std::unique_ptr<Telemetry>> made;

  explicit Bundle(Config cfg = TestConfig(), TelemetryTuning tuning = {})
      : made(Make(std::move(cfg), std::move(tuning))) {}
  // Runs before the members are destroyed, so the server and the forwarding member are told to
  // stop while the bundle still exists.
  ~Bundle() { ctx.second(); }
  gear::errors::Result<std::unique_ptr<Telemetry>> Make(Config cfg, TelemetryTuning tuning) {
    // Replaces whatever writer the caller's tuning held, so the records always end up where
    // Messages can read them.
    tuning.stderrWriter = records;
    return NewTelemetry(ctx.first, std::move(cfg), std::move(tuning));
  }
  // Valid only when made.ok(): the first star opens the Result, the second the unique_ptr.
  Telemetry& t() { return **made; }
  int Port() {
    std::string addr = t().Server->ListenAddr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  gear::errors::Result<gear::http::testing::Response> Get(const char* path) {
    return gear::http::testing::Do(Port(), "GET", path);
  }
  // Messages in the order written.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& call : records->Calls()) {
      // Each recorded write is one JSON object with its message under "m"; a record without one
      // gives an empty string, which keeps positions in step with the writes.
      out.push_back(nlohmann::json::parse(call).value("m", ""));
    }
    return out;
  }
};

TEST(TelemetryTest, ServesIndexVersionHealthMetricsAndProfiles) {
  Bundle b;
  ASSERT_TRUE(b.made.ok()) << b.made.err().Message();
  Telemetry& t = b.t();
  std::string base = "http://127.0.0.1:" + std::to_string(b.Port());
  EXPECT_EQ(t.Server->BaseURL, base);

  auto index = b.Get("/");
  ASSERT_TRUE(index.ok());
  auto doc = nlohmann::json::parse(index->body);
  EXPECT_EQ(doc["Service"], "peerway-agent");
  std::vector<std::string> paths;
  for (const auto& e : doc["Endpoints"]) {
    paths.push_back(e["Path"]);
    EXPECT_EQ(e["Url"], base + e["Path"].get<std::string>());
  }
  // Service discovery is disabled: no catalog.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/debug/pprof", "/hc", "/metrics", "/version"}));

  auto v1 = b.Get("/version");
  auto v2 = b.Get("/version");
  ASSERT_TRUE(v1.ok() && v2.ok());
  // Parsed as ordered_json because plain json sorts its keys, which would hide the order the
  // handler wrote them in.
  auto d1 = nlohmann::ordered_json::parse(v1->body);
  auto d2 = nlohmann::ordered_json::parse(v2->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d1.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Service", "Version", "BuildInfo", "Started", "Uptime"}));
  EXPECT_EQ(d1["Version"], t.Config.BuildInfo.String());
  EXPECT_EQ(d1["BuildInfo"]["version"], t.Config.BuildInfo.Version);
  EXPECT_EQ(d1["Started"], gear::health::FormatTime(t.StartedAt));
  EXPECT_GT(d2["Uptime"].get<std::int64_t>(), d1["Uptime"].get<std::int64_t>());
  EXPECT_LT(d1["Uptime"].get<std::int64_t>(), 10'000'000'000);  // nanoseconds since completion

  auto hc = b.Get("/hc");
  ASSERT_TRUE(hc.ok());
  // Start has not been called on this bundle, so the checker has no result yet.
  EXPECT_NE(hc->body.find("initializing"), std::string::npos) << hc->body;
  auto pprof = b.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(pprof.ok());
  EXPECT_EQ(pprof->status, 200);

  // The path is already taken by the bundle's own metrics page, so the registration is refused and
  // the null handler is never needed. An Error that tests true means failure.
  auto dup = t.RegisterEndpoint({"/metrics", "again", nullptr, nullptr, ""});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "telemetry endpoint already registered: /metrics");

  auto msgs = b.Messages();
  // Position of the first record with this message, or msgs.size() when there is none. With 8
  // records a missing message gives 8, so the rising chain below, closed by the check against the
  // size, also proves that each message was written.
  auto at = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_EQ(at("Build Information"), 0);
  EXPECT_LT(at("Starting otel tracing"), at("Metrics manager online"));
  EXPECT_LT(at("Metrics manager online"), at("Telemetry server online"));
  EXPECT_LT(at("Telemetry server online"), static_cast<long>(msgs.size()));
  std::string joined = b.records->Joined();
  EXPECT_NE(joined.find(R"("service":"peerway-agent")"), std::string::npos);
  EXPECT_NE(joined.find("profile:gear service:peerway-agent version:" + t.Config.BuildInfo.Version +
                        " traces:false metrics:false sampler:none"),
            std::string::npos)
      << joined;
}

// The agent's registry handed over through Register: its names get the prefix a second time;
// the bundle's own process metrics carry the service label and no prefix.
TEST(TelemetryTest, MetricsCarryTheDoublePrefixAndPassPromtool) {
  Config cfg = TestConfig();
  cfg.Metrics.Labels = {{"region", "fra1"}};
  Bundle b(cfg);
  ASSERT_TRUE(b.made.ok()) << b.made.err().Message();
  // This manager adds the first "peerway_agent" prefix, and Register on the bundle adds the
  // second.
  auto agentMetrics =
      gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent"),
                                 gear::metrics::WithLogger(gear::logger::Logger())});
  ProbeMetrics probe;
  agentMetrics->MustRegisterStruct(&probe);
  probe.Active.Set(1);
  ASSERT_FALSE(b.t().Register(gear::metrics::GathererCollector(agentMetrics->Gatherer())));

  auto metrics = b.Get("/metrics");
  ASSERT_TRUE(metrics.ok());
  ASSERT_EQ(metrics->status, 200);
  const std::string& body = metrics->body;
  // The leading newline ties the match to the start of a sample line, so the HELP and TYPE lines
  // cannot satisfy it. The region label comes from cfg.Metrics.Labels.
  EXPECT_NE(body.find("\npeerway_agent_peerway_agent_probe_active{region=\"fra1\",service=\""
                      "peerway-agent\"} 1\n"),
            std::string::npos)
      << body;
  // The closing brace right after the service label shows that the configured region label is not
  // added to process metrics.
  EXPECT_NE(body.find("\nprocess_open_fds{service=\"peerway-agent\"} "), std::string::npos);
  EXPECT_NE(body.find("\npromhttp_metric_handler_errors_total{cause=\"gathering\",service=\""
                      "peerway-agent\"} 0\n"),
            std::string::npos);
  // The gRPC client counters have no samples: nothing in the program feeds them.
  EXPECT_EQ(body.find("grpc_client_started_total{"), std::string::npos);
  // Covers the whole page, not just the samples picked out above.
  EXPECT_EQ(testing::PromtoolCheckMetrics(body), "");
}

TEST(TelemetryTest, CloseShutsTracingDownFlushesAndStopsTheChecker) {
  Bundle b;
  ASSERT_TRUE(b.made.ok());
  b.t().Start(b.ctx.first);
  b.t().Close();
  b.t().Close();  // a second Close runs the shutdown again, harmlessly
  auto msgs = b.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "otel shutting down"), 2);
  // Whole messages are compared, so the "otel shutting down" records are not counted here; these
  // two are separate ones.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "shutting down"), 2);
  // Close leaves the server to the context: it still answers.
  auto hc = b.Get("/hc");
  ASSERT_TRUE(hc.ok());
}

TEST(TelemetryTest, FailuresAreReturnedAndNothingIsLeftServing) {
  // A port that is taken.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening, not merely bound: on Linux, sockets that set SO_REUSEADDR can share a port while
  // none of them listens.
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config taken = TestConfig();
  // A port other than 0 skips the free-port search, so the clash shows up when the server starts
  // listening.
  taken.Server.Port = ntohs(addr.sin_port);
  Bundle inUse(taken);
  ASSERT_FALSE(inUse.made.ok());
  EXPECT_NE(inUse.made.err().Message().find("in use"), std::string::npos)
      << inUse.made.err().Message();
  close(fd);

  // A forwarding member that cannot be set up.
  Config fwd = TestConfig();
  fwd.Telegraf.Enabled = true;
  fwd.Telegraf.OutputURL = "http://127.0.0.1:9/write";
  TelemetryTuning tuning;
  // The table header lacks its closing bracket, so this is not valid TOML and the set-up must
  // fail.
  tuning.telegraf.configText = "[agent\n";
  Bundle broken(fwd, tuning);
  ASSERT_FALSE(broken.made.ok());
  EXPECT_TRUE(broken.made.err().Message().starts_with("failed to initialize embedded telegraf: "))
      << broken.made.err().Message();
  auto msgs = broken.Messages();
  // The forwarding member is made before the server is run, so its failure must leave no such
  // record.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Telemetry server online"), 0);
}

}  // namespace
}  // namespace telemetry
