/*
 * Drives the admin server over real loopback connections, from registration and routing to
 * cancellation and a taken port. The shared fixture creates the server when it is constructed, so
 * a test can register endpoints first. Its Start method then runs the server on a thread and
 * learns the port that requests need, and its destructor cancels and joins.
 */
#include "pkg/admin/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gear/errors/panic.h"
#include "gear/health/health.h"
#include "gear/http/test_client.h"
#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"

namespace peerway::admin {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace http = gear::http;
namespace gsync = gear::sync;

// An admin server on 127.0.0.1:0 running on its own thread until the fixture ends.
struct Running {
  Running() {
    auto [c, cancel_fn] = gsync::WithCancel(gsync::Context::Background());
    ctx = c;
    cancel = cancel_fn;
    auto s = NewServer(ctx, "peerway-agent", "127.0.0.1:0", gear::logger::Logger());
    EXPECT_TRUE(s.ok());
    srv = std::move(*s);
  }
  void Start() {
    // result is written by this thread, so a test may read it only after joining task.
    task = gsync::Go("admin-run", [this] { result = srv->Run(ctx); });
    // Before Run is online the address is empty, and std::stoi would throw on it.
    EXPECT_TRUE(srv->OnlineForTest().WaitFor(10s));
    auto addr = srv->ListenAddrForTest();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~Running() {
    // Run returns only once ctx is cancelled, so the cancel comes before the join. The Joinable
    // check covers tests that never called Start or have already joined.
    cancel();
    if (task.Joinable()) task.Join();
  }
  http::testing::Response Get(const std::string& target, std::string_view method = "GET") {
    auto r = http::testing::Do(port, method, target);
    EXPECT_TRUE(r.ok()) << target;
    // A failed request is recorded above and yields an empty response, so the test goes on instead
    // of dereferencing an error.
    return r.ok() ? *r : http::testing::Response{};
  }
  gsync::Context ctx = gsync::Context::Background();
  gsync::CancelFunc cancel;
  std::unique_ptr<Server> srv;
  gsync::Thread task;
  gear::errors::Error result;
  int port = 0;
};

TEST(AdminServerTest, FreshIndexListsItselfAndProfiling) {
  Running r;
  r.Start();
  // The base URL keeps the configured port 0, as do the URLs in the index below; requests go to
  // the real port.
  EXPECT_EQ(r.srv->BaseURL, "http://127.0.0.1:0");
  auto res = r.Get("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // The exact text pins the order of the members and the final newline as well as the content.
  EXPECT_EQ(res.body,
            "{\"Service\":\"peerway-agent\",\"Endpoints\":["
            "{\"Path\":\"/\",\"Help\":\"Admin Endpoint List\",\"Url\":\"http://127.0.0.1:0/\"},"
            "{\"Path\":\"/debug/pprof\",\"Help\":\"Runtime profiling information\","
            "\"Url\":\"http://127.0.0.1:0/debug/pprof\"}]}\n");
  EXPECT_THAT(r.Get("/?pretty").body, HasSubstr("{\n  \"Service\": \"peerway-agent\",\n  \"Endpoints\": [\n    {\n"));
}

TEST(AdminServerTest, EveryUrlOfTheIndexAnswers) {
  Running r;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the registration succeeded.
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/metrics", "Prometheus-style metrics",
                                        [](http::RequestContext& c) { return c.String(200, "ok"); },
                                        nullptr, ""}));
  r.Start();
  auto index = nlohmann::json::parse(r.Get("/").body);
  // The two entries every server starts with, plus "/metrics".
  ASSERT_EQ(index["Endpoints"].size(), 3u);
  for (const auto& e : index["Endpoints"]) {
    std::string url = e["Url"];
    ASSERT_TRUE(url.starts_with(r.srv->BaseURL)) << url;
    auto res = r.Get(url.substr(r.srv->BaseURL.size()));
    EXPECT_EQ(res.status, 200) << url;
    EXPECT_FALSE(res.body.empty()) << url;
  }
  // The profile index links its profiles by absolute path, so it reads the same with or
  // without the trailing slash.
  auto profiles = r.Get("/debug/pprof");
  EXPECT_EQ(profiles.body, r.Get("/debug/pprof/").body);
  EXPECT_THAT(profiles.body, HasSubstr("<a href=\"/debug/pprof/heap\">heap</a>"));
}

TEST(AdminServerTest, RegistrationRulesAndRouting) {
  Running r;
  auto ok = [](http::RequestContext& c) { return c.String(200, "ok"); };
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/metrics", "Prometheus-style metrics", ok, nullptr, ""}));
  auto dup = r.srv->RegisterEndpoint({"/metrics", "again", ok, nullptr, ""});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "admin endpoint already registered: /metrics");
  // Neither handler is set, so the endpoint is refused before the router sees its path.
  auto none = r.srv->RegisterEndpoint({"/none", "nothing", nullptr, nullptr, ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "admin endpoint must provide HandleFunc or Handler: /none");
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/boom", "aborts", [](http::RequestContext&) -> http::HTTPError {
    throw gear::Panic("boom");
  }, nullptr, ""}));
  // ":peerip" matches one path segment. The handler returns its error instead of throwing, so the
  // answer below keeps its 404 and JSON body rather than becoming a 500.
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/admin/sessions/:peerip", "one session",
                                        [](http::RequestContext& c) -> http::HTTPError {
                                          return http::HTTPError(404, "unknown peer IP: " + c.Param("peerip"));
                                        }, nullptr, ""}));
  r.Start();  // endpoints registered before and after Run both work
  // Uses the plain Handler form, and is added while the server is already serving.
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/late", "plain", nullptr,
                                        [](http::ResponseWriter& w, const http::Request&) { w.Write("plain"); }, ""}));

  EXPECT_EQ(r.Get("/metrics").body, "ok");
  auto boom = r.Get("/boom");
  EXPECT_EQ(boom.status, 500);
  // The text after the colon comes from the exception's what(); a type not derived from
  // std::exception would give "unknown exception".
  EXPECT_EQ(boom.body, "Handler failed: boom\n");
  EXPECT_EQ(r.Get("/late").body, "plain");
  // The path exists for GET only, hence 405 rather than the 404 of an unknown path.
  EXPECT_EQ(r.Get("/metrics", "POST").status, 405);
  EXPECT_EQ(r.Get("/missing").status, 404);
  auto err = r.Get("/admin/sessions/10.0.0.1");
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "{\"message\":\"unknown peer IP: 10.0.0.1\"}\n");
  EXPECT_THAT(r.Get("/").body, HasSubstr("{\"Path\":\"/late\",\"Help\":\"plain\",\"Url\":\"http://127.0.0.1:0/late\"}"));
}

// Holds one connection open after a finished request and one inside a running handler, then checks
// that cancelling ends both without waiting for the handler's 60 seconds.
TEST(AdminServerTest, CancellationClosesConnectionsAtOnce) {
  Running r;
  gsync::Signal entered;
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/slow", "waits", [&](http::RequestContext& c) {
    entered.Fire();
    // The request context descends from the server's base context, so the cancel ends this wait
    // early.
    c.Ctx().WaitFor(60s);
    return c.String(200, "late");
  }, nullptr, ""}));
  r.Start();
  auto idle = http::testing::Conn::Dial("127.0.0.1", r.port);
  ASSERT_FALSE(idle->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the full answer leaves this connection open with no request pending.
  ASSERT_TRUE(idle->Read().ok());
  auto busy = http::testing::Conn::Dial("127.0.0.1", r.port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Cancelling before the handler has been entered would not test a busy connection.
  ASSERT_TRUE(entered.WaitFor(10s));
  auto start = std::chrono::steady_clock::now();
  r.cancel();
  EXPECT_TRUE(idle->ClosedWithin(5s));
  EXPECT_TRUE(busy->ClosedWithin(5s));
  r.task.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A cancelled run counts as success.
  EXPECT_FALSE(r.result);
}

TEST(AdminServerTest, RunFailsAtOnceWhenTheAddressIsTaken) {
  Running first;
  first.Start();
  // Creating the server succeeds because nothing is bound yet; the conflict shows up only in Run.
  auto s = NewServer(gsync::Context::Background(), "x", "127.0.0.1:" + std::to_string(first.port),
                     gear::logger::Logger());
  // Runs on the test's own thread with a context that never ends, so it returns only because
  // listening fails.
  auto err = (*s)->Run(gsync::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Address already in use"));
}

// The agent's own endpoints, served from the real metrics manager and health checker.
struct AgentMetrics {
  gear::metrics::Gauge Active;
};
GEAR_METRIC_RECORD(AgentMetrics, (Active, help("Agent is active")));

TEST(AdminServerTest, ServesMetricsAndHealth) {
  Running r;
  auto met = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent"),
                                        gear::metrics::WithLabels({{"version", "1.0"}})});
  AgentMetrics am;
  met->MustRegisterLabeledStruct(&am, {{"siteid", "0"}});
  am.Active.Set(1);
  auto hc = gear::health::Checks({gear::health::WithInterval(5s)});
  hc->AddCheckWithDetails("version", [](const gsync::Context&) {
    return gear::health::CheckResult{nlohmann::ordered_json{{"Version", "1.0"}}, {}};
  });
  hc->Start(r.ctx);
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/metrics", "Prometheus-style metrics", nullptr, met->Handler(), ""}));
  ASSERT_FALSE(r.srv->RegisterEndpoint({"/hc", "Health Check", nullptr, hc->Handler(), ""}));
  r.Start();
  // The service name turns "-" into "_" inside the metric name but keeps it in the label. The
  // labels come from three places: the service name, the registration call (siteid) and the
  // manager (version).
  EXPECT_THAT(r.Get("/metrics").body,
              HasSubstr("peerway_agent_agent_active{service=\"peerway-agent\",siteid=\"0\",version=\"1.0\"} 1\n"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  http::testing::Response h;
  // The first health check may not have finished yet, so this polls until it reports 200 or ten
  // seconds have passed; the 10 ms wait is the pause between tries.
  do {
    h = r.Get("/hc");
  } while (h.status != 200 && !r.ctx.WaitFor(10ms) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(h.status, 200);
  EXPECT_THAT(h.body, HasSubstr("\"status\":\"ok\",\"details\":{\"version\":{\"Version\":\"1.0\"}}}"));
  hc->Stop(r.ctx);
}

}  // namespace
}  // namespace peerway::admin
