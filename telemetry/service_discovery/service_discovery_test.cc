/*
 * Runs the service catalog behind a real loopback HTTP server and compares what a client receives
 * with the ports handed out. Served plays the registry: it records each path and help text it is
 * given and passes the handler to its router, which the server thread is already using. The tests
 * create the catalog through NewServiceDiscovery, register and remove children directly on it, and
 * fetch the JSON with Get.
 */
#include "telemetry/service_discovery/service_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/http/test_client.h"
#include "gear/logger/test_util.h"
#include "gear/sync/thread.h"

namespace telemetry {
namespace {

// A real HTTP server whose router takes the registered endpoints, as the telemetry server does.
class Served final : public EndpointRegistry {
 public:
  // Listen runs before the thread starts, so the port is bound by the time the constructor returns
  // and a test can connect at once.
  Served() {
    gear::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router.AsHandler();
    server = std::make_unique<gear::http::Server>(std::move(o));
    EXPECT_FALSE(server->Listen());
    thread = gear::sync::Go("catalog-test", [this] { (void)server->Serve(); });
  }
  // Closing comes first because the thread stays in Serve until the server is closed; joining
  // first would wait for a thread that has no reason to end.
  ~Served() override {
    (void)server->Close();
    thread.Join();
  }
  gear::errors::Error RegisterEndpoint(const std::string& path, const std::string& help,
                                       gear::http::HandlerFunc handler) override {
    paths.push_back(path);
    helps.push_back(help);
    return router.GET(path, std::move(handler));
  }
  // Any status other than 200 gives a null JSON value, so callers check `status` to tell a missing
  // route from an empty catalog.
  nlohmann::json Get(const std::string& path, int* status) {
    auto r = gear::http::testing::Do(server->Port(), "GET", path);
    EXPECT_TRUE(r.ok());
    *status = r->status;
    return r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  }

  gear::http::Router router;
  std::unique_ptr<gear::http::Server> server;
  gear::sync::Thread thread;
  std::vector<std::string> paths, helps;
};

TEST(ServiceDiscoveryTest, DisabledRegistersNothing) {
  Served served;
  // A usable base port is given on purpose, to show that Disabled alone decides.
  auto sd = NewServiceDiscovery(
      served, "peerway-agent", {.Disabled = true, .BaseMetricsPort = 9000}, gear::logger::Logger());
  EXPECT_EQ(sd, nullptr);
  EXPECT_TRUE(served.paths.empty());
  int status = 0;
  served.Get("/v1/catalog/service/peerway-agent", &status);
  EXPECT_EQ(status, 404);
}

TEST(ServiceDiscoveryTest, CatalogListsChildrenInConsulShape) {
  Served served;
  auto writer = std::make_shared<gear::logger::RecordingWriter>();
  auto sd =
      NewServiceDiscovery(served, "peerway-agent", {.Disabled = false, .BaseMetricsPort = 9000},
                          gear::logger::Logger(writer));
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(served.paths, std::vector<std::string>{"/v1/catalog/service/peerway-agent"});
  EXPECT_EQ(served.helps,
            std::vector<std::string>{"Consul-compatible service discovery (used by Telegraf)"});
  EXPECT_NE(writer->Joined().find(R"("component":"service-discovery")"), std::string::npos);
  EXPECT_NE(writer->Joined().find("Service Discovery catalog online"), std::string::npos);

  int status = 0;
  // With no children the answer is an empty array and status 200, not null, since the list is
  // created as an array before the loop.
  EXPECT_EQ(served.Get("/v1/catalog/service/peerway-agent", &status), nlohmann::json::array());
  EXPECT_EQ(status, 200);

  auto a = sd->RegisterService("a");
  auto b = sd->RegisterService("b");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 9000);
  EXPECT_EQ(*b, 9001);
  EXPECT_EQ(*sd->RegisterService("a"), 9000) << "a name registered again keeps its port";

  nlohmann::json got = served.Get("/v1/catalog/service/peerway-agent", &status);
  EXPECT_EQ(status, 200);
  // Each entry becomes text in a set, which makes the comparison independent of list order. This
  // JSON type sorts its keys, so the expected strings have them in alphabetical order, not in the
  // order the catalog writes them.
  std::set<std::string> entries;
  for (const auto& e : got) entries.insert(e.dump());
  EXPECT_EQ(
      entries,
      (std::set<std::string>{
          R"({"ServiceAddress":"127.0.0.1","ServiceID":"a","ServiceName":"a","ServicePort":9000})",
          R"({"ServiceAddress":"127.0.0.1","ServiceID":"b","ServiceName":"b","ServicePort":9001})"}));
  // Only the parent's own name is served.
  served.Get("/v1/catalog/service/other", &status);
  EXPECT_EQ(status, 404);

  // A freed port is handed out again; unknown names change nothing.
  sd->UnregisterService("a");
  sd->UnregisterService("never-registered");
  // Port 9000 was freed with "a" while "b" still holds 9001, so the lowest free port is 9000
  // again. "b" and "c" are the two entries counted next.
  EXPECT_EQ(*sd->RegisterService("c"), 9000);
  EXPECT_EQ(served.Get("/v1/catalog/service/peerway-agent", &status).size(), 2u);
}

TEST(ServiceDiscoveryTest, RunsOutOfPortsWithAnError) {
  Served served;
  // This base leaves room for two children, 65534 and 65535; the third search passes the last
  // valid port and fails.
  auto sd = NewServiceDiscovery(served, "svc", {.Disabled = false, .BaseMetricsPort = 65534},
                                gear::logger::Logger());
  EXPECT_EQ(*sd->RegisterService("x"), 65534);
  EXPECT_EQ(*sd->RegisterService("y"), 65535);
  EXPECT_FALSE(sd->RegisterService("z").ok());
}

}  // namespace
}  // namespace telemetry
