#include "tools/devcloud/sink_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gear/http/test_client.h"
#include "gear/logger/adapter/logstash/logstash.h"
#include "gear/sync/thread.h"
#include "telemetry/forwarder/agent.h"
#include "telemetry/forwarder/outputs.h"
#include "telemetry/forwarder/test_input.h"
#include "tools/devcloud/dev_cloud.h"

namespace peerway::devcloud {
namespace {

namespace ht = gear::http::testing;
using namespace std::chrono_literals;

// A development cloud and its sinks on loopback, accepting only e@example.com with "tok".
struct CloudWithSinks {
  static DevCloudOptions Options() {
    DevCloudOptions o;
    o.grpc_listen = "127.0.0.1:0";
    o.log = [](std::string_view) {};
    o.credentials = {"e@example.com", "tok"};
    return o;
  }
  DevCloud cloud{Options(), DeviceTable()};
  SinkServer sinks{"127.0.0.1:0", cloud};
};

TEST(SinkServerTest, CountsMetricsAndLogsAndRefusesBadCredentials) {
  CloudWithSinks c;
  ASSERT_FALSE(c.cloud.Start());
  ASSERT_FALSE(c.sinks.Start());
  SinkServer& sinks = c.sinks;
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"X-HV-Auth-Email", "e@example.com"}, {"X-HV-Auth-API-Token", "tok"}};
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    int status;
  };
  const Case kCases[] = {
      {"/write", auth, "cpu,host=a v=1 1\n# comment\n\nmem v=2 2\n", 204},
      {"/agents/v202204/metrics", auth, "x v=1", 204},
      {"/write", {{"X-HV-Auth-Email", "e@example.com"}}, "x v=1", 401},
      {"/agents/v202204/logs", auth, R"([{"log": {"m": "a"}}, {"log": {"m": "b"}}])", 204},
      {"/agents/v202204/logs", auth, "{not json", 400},
      {"/agents/v202204/logs",
       {{"X-HV-Auth-Email", "x"}, {"X-HV-Auth-API-Token", "tok"}},
       "[]",
       401},
  };
  for (const auto& c : kCases) {
    auto r = ht::Do(sinks.Port(), "POST", c.path, c.headers, c.body);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
  }
  auto st = ht::Do(sinks.Port(), "GET", "/status");
  ASSERT_TRUE(st.ok());
  auto j = nlohmann::json::parse(st->body);
  EXPECT_EQ(j["sinks"]["metrics"]["requests"], 2);
  EXPECT_EQ(j["sinks"]["metrics"]["lines"], 3);
  EXPECT_EQ(j["sinks"]["logs"]["records"], 2);
  EXPECT_EQ(j["sinks"]["rejected"], 3);
}

TEST(SinkServerTest, ControlsChangeFaultsAndCheckTheirArguments) {
  DevCloudOptions o;
  o.grpc_listen = "127.0.0.1:0";
  o.log = [](std::string_view) {};
  DevCloud cloud(o, DeviceTable());
  ASSERT_FALSE(cloud.Start());
  SinkServer sinks("127.0.0.1:0", cloud);
  ASSERT_FALSE(sinks.Start());
  struct Case {
    const char* target;
    int status;
  };
  const Case kCases[] = {
      {"/control/faults?restart_every=5&control_delay_ms=20&refuse=1", 200},
      {"/control/faults?restart_random=1.5", 400},
      {"/control/faults?bogus=1", 400},
      {"/control/faults?drop_data=maybe", 400},
      {"/control/faults?logs_delay_ms=5", 200},
      {"/control/faults?logs_delay_ms=-1", 400},
      {"/control/block?device=10.0.0.1", 200},
      {"/control/block?device=nowhere", 400},
      {"/control/kill", 400},
      {"/control/kill?target=10.0.0.1", 200},
      {"/control/kill?target=10.0.0.1&data=bye", 200},
      {"/control/end-control", 200},
  };
  for (const auto& c : kCases) {
    auto r = ht::Do(sinks.Port(), "POST", c.target);
    ASSERT_TRUE(r.ok()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << " " << r->body;
  }
  Faults f = cloud.GetFaults();
  EXPECT_EQ(f.restart_every, 5u);
  EXPECT_EQ(f.control_delay.count(), 20);
  EXPECT_TRUE(f.refuse_credentials);
  EXPECT_EQ(f.restart_random, 0);
  EXPECT_EQ(cloud.Status()["blocked"][0], "10.0.0.1");
  auto shown = ht::Do(sinks.Port(), "POST", "/control/faults");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(nlohmann::json::parse(shown->body)["logs_delay_ms"], 5);
}

// The agent's log export writer against the sink: what it delivers shows on /status, and a
// wrong token is refused with 401.
TEST(SinkServerTest, ShowsTheLastLinesTheLogExportWriterSent) {
  namespace logstash = gear::logger::adapter::logstash;
  CloudWithSinks c;
  ASSERT_FALSE(c.cloud.Start());
  ASSERT_FALSE(c.sinks.Start());
  SinkServer& sinks = c.sinks;
  const std::string url = "http://127.0.0.1:" + std::to_string(sinks.Port()) + "/logs";

  auto w =
      logstash::NewWriter(logstash::WithEndpoint(url), logstash::WithAuth("e@example.com", "tok"));
  for (int i = 0; i < 30; i++)
    ASSERT_TRUE(w->Write("{\"m\":\"line " + std::to_string(i) + "\"}\n").ok());
  ASSERT_FALSE(w->Close());
  auto st = ht::Do(sinks.Port(), "GET", "/status");
  ASSERT_TRUE(st.ok());
  auto logs = nlohmann::json::parse(st->body)["sinks"]["logs"];
  EXPECT_EQ(logs["records"], 30);
  ASSERT_EQ(logs["last"].size(), kKeptLogLines);
  EXPECT_EQ(logs["last"].back(), R"({"m":"line 29"})");

  std::vector<std::string> failures;
  auto refused = logstash::NewWriter(
      logstash::WithEndpoint(url), logstash::WithAuth("e@example.com", "wrong"),
      logstash::WithStdOutputLevel("disabled"), [&failures](logstash::options& opts) {
        opts.dispatchFailedCb = [&failures](std::size_t, const gear::errors::Error& err) {
          failures.push_back(err.Message());
        };
      });
  ASSERT_TRUE(refused->Write("{}\n").ok());
  ASSERT_FALSE(refused->Close());
  EXPECT_EQ(failures, std::vector<std::string>{"http response 401"});
}

// The metrics forwarding engine against the sink told to fail once: the refused batch stays with
// the engine and its points arrive, first, with the next flush.
TEST(SinkServerTest, AMetricsBatchRefusedOnRequestArrivesWithTheNextFlush) {
  namespace fwd = telemetry::forwarder;
  CloudWithSinks c;
  ASSERT_FALSE(c.cloud.Start());
  ASSERT_FALSE(c.sinks.Start());
  auto set = ht::Do(c.sinks.Port(), "POST", "/control/faults?sink_fail=1");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(nlohmann::json::parse(set->body)["sink_fail"], 1);

  fwd::Config config;
  config.Agent.round_interval = false;
  config.Agent.interval = 100ms;
  config.Agent.flush_interval = 300ms;
  config.Agent.hostname = "h";
  config.Inputs.push_back({"counting", std::make_unique<fwd::testing::CountingInput>(1)});
  auto out = std::make_unique<fwd::HttpOutput>();
  out->url = "http://127.0.0.1:" + std::to_string(c.sinks.Port()) + "/write";
  out->headers = {{"X-HV-Auth-Email", "e@example.com"}, {"X-HV-Auth-API-Token", "tok"}};
  config.Outputs.push_back({"http", std::move(out)});
  auto engine =
      fwd::Agent::New(std::move(config), fwd::Diagnostics(false, [](std::string_view) {}));
  ASSERT_TRUE(engine.ok()) << engine.err().Message();
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto run = gear::sync::Go("engine", [&, ctx = ctx] { (void)engine.value()->Run(ctx); });

  nlohmann::json metrics;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    auto st = ht::Do(c.sinks.Port(), "GET", "/status");
    ASSERT_TRUE(st.ok());
    metrics = nlohmann::json::parse(st->body)["sinks"]["metrics"];
    if (metrics["requests"] >= 1) break;
  }
  cancel();
  run.Join();
  EXPECT_EQ(metrics["failed"], 1);
  EXPECT_EQ(metrics["failing_next"], 0);
  ASSERT_GE(metrics["requests"], 1);
  ASSERT_FALSE(metrics["last"].empty());
  EXPECT_TRUE(metrics["last"][0].get<std::string>().starts_with("seq,host=h n=1i "))
      << metrics["last"];
}

}  // namespace
}  // namespace peerway::devcloud
