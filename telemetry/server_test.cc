/*
 * Drives a telemetry server over real loopback connections and checks what a client and the log
 * get to see. The tests build a server, start it with Run and send GET requests to the port it
 * listens on. Endpoints are registered before Run, and requests follow it, because with port 0 the
 * real port is known only once the server listens. An error value tests true on failure, so
 * ASSERT_FALSE around a call means that the call succeeded.
 */
#include "telemetry/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "gear/http/test_client.h"
#include "gear/logger/test_util.h"

namespace telemetry {
namespace {

// Members are destroyed in reverse order, so the server goes first, while the context and the log
// writer it was built with still exist.
struct Fixture {
  std::shared_ptr<gear::logger::RecordingWriter> records =
      std::make_shared<gear::logger::RecordingWriter>();
  std::pair<gear::sync::Context, gear::sync::CancelFunc> ctx =
      gear::sync::WithCancel(gear::sync::Context::Background());
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  std::unique_ptr<Server> srv =
      NewServer(ctx.first, "peerway-agent", "127.0.0.1", 0, gear::logger::Logger(records));
  int Port() const { return std::stoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1)); }
};

TEST(TelemetryServerTest, IndexListsEndpointsSortedWithHelpAndURL) {
  Fixture f;
  auto ok = [](gear::http::RequestContext& c) { return c.String(200, "ok"); };
  ASSERT_FALSE(f.srv->RegisterEndpoint({"/version", "Show service version", ok, nullptr, ""}));
  // This endpoint fills the raw handler and leaves the context handler null; "/version" does the
  // opposite.
  ASSERT_FALSE(f.srv->RegisterEndpoint(
      {"/metrics", "Prometheus-style metrics", nullptr,
       [](gear::http::ResponseWriter& w, const gear::http::Request&) { w.Write("first\n"); }, ""}));
  f.srv->InitProfiling();
  auto dup = f.srv->RegisterEndpoint({"/metrics", "again", ok, nullptr, ""});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "telemetry endpoint already registered: /metrics");
  ASSERT_FALSE(f.srv->Run());

  auto index = gear::http::testing::Do(f.Port(), "GET", "/");
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->status, 200);
  auto doc = nlohmann::json::parse(index->body);
  EXPECT_EQ(doc["Service"], "peerway-agent");
  std::vector<std::string> paths;
  for (const auto& e : doc["Endpoints"]) {
    paths.push_back(e["Path"]);
    // The configured address (port 0 here) makes the URLs, as the base URL does.
    EXPECT_EQ(e["Url"], "http://127.0.0.1:0" + e["Path"].get<std::string>());
    EXPECT_FALSE(e["Help"].get<std::string>().empty());
    EXPECT_EQ(e.size(), 3u);
  }
  // Only two of these were registered by hand: "/" comes from the server itself and "/debug/pprof"
  // from InitProfiling. "/metrics" was added after "/version" yet precedes it, which shows the
  // sorting.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/debug/pprof", "/metrics", "/version"}));

  auto metrics = gear::http::testing::Do(f.Port(), "GET", "/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->body, "first\n");  // the duplicate left the first handler in place
  auto pprof = gear::http::testing::Do(f.Port(), "GET", "/debug/pprof/cmdline");
  ASSERT_TRUE(pprof.ok());
  EXPECT_EQ(pprof->status, 200);
  EXPECT_NE(f.records->Joined().find(R"("component":"telemetry-server")"), std::string::npos);
  EXPECT_NE(f.records->Joined().find("Telemetry endpoint registered"), std::string::npos);
}

TEST(TelemetryServerTest, AHandlerThatFailsGets500AndTheServerCarriesOn) {
  Fixture f;
  ASSERT_FALSE(f.srv->RegisterEndpoint({"/boom", "fails",
                                        [](gear::http::RequestContext&) -> gear::http::HTTPError {
                                          throw std::runtime_error("kaput");
                                        },
                                        nullptr, ""}));
  ASSERT_FALSE(f.srv->Run());
  // The second round shows that the exception in the first neither ended the server nor removed
  // the route.
  for (int i = 0; i < 2; ++i) {
    auto r = gear::http::testing::Do(f.Port(), "GET", "/boom");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Handler failed: kaput\n");
  }
}

TEST(TelemetryServerTest, EmptyAddressIsLoopbackAndCancellingStopsWithoutAFatalRecord) {
  auto records = std::make_shared<gear::logger::RecordingWriter>();
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto srv = NewServer(ctx, "svc", "", 0, gear::logger::Logger(records));
  EXPECT_EQ(srv->BaseURL, "http://127.0.0.1:0");
  EXPECT_EQ(NewServer(ctx, "svc", "", 9000, gear::logger::Logger())->BaseURL,
            "http://127.0.0.1:9000");
  ASSERT_FALSE(srv->Run());
  int port = std::stoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1));
  EXPECT_TRUE(gear::http::testing::Do(port, "GET", "/").ok());
  cancel();
  srv.reset();  // waits for the serving and stopping tasks
  // Read only after the reset, so that the records written during shutdown are included.
  std::string log = records->Joined();
  EXPECT_NE(log.find("Shutting down telemetry server"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to"), std::string::npos) << log;
  // The address is free again.
  auto again = NewServer(gear::sync::Context::Background(), "svc", "127.0.0.1", port,
                         gear::logger::Logger());
  EXPECT_FALSE(again->Run());
}

TEST(TelemetryServerTest, AddressInUseIsReturnedByRun) {
  Fixture f;
  ASSERT_FALSE(f.srv->Run());
  // Asks for the very port the first server is listening on, so the bind has to fail.
  auto second = NewServer(gear::sync::Context::Background(), "svc", "127.0.0.1", f.Port(),
                          gear::logger::Logger());
  EXPECT_TRUE(second->Run());
}

}  // namespace
}  // namespace telemetry
