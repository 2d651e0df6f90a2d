/*
 * Follows the health endpoint through its life over real HTTP requests: before Start, after a run,
 * and after Close. The server keeps running throughout, so changes in the answer come from the
 * checker alone.
 */
#include "telemetry/healthcheck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gear/http/test_client.h"

namespace telemetry {
namespace {

TEST(HealthCheckTest, ServedAtHcOnceStartedAndStoppedByClose) {
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto srv = NewServer(ctx, "svc", "127.0.0.1", 0, gear::logger::Logger());
  auto hc = NewHealthCheck(ctx, *srv);
  ASSERT_FALSE(srv->Run());
  // Port 0 lets the system pick a free port, so the real one is read back from the text after the
  // last colon.
  int port = std::stoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1));

  // Must be fetched before Start, as the first run would replace the initial state.
  auto before = gear::http::testing::Do(port, "GET", "/hc");
  ASSERT_TRUE(before.ok());
  hc->Start(ctx);
  // The first run happens at once; Run gives the same result without waiting for it.
  hc->Checker().Run(ctx);
  auto after = gear::http::testing::Do(port, "GET", "/hc");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200) << after->body;
  auto status = [](const std::string& body) {
    return nlohmann::json::parse(body, nullptr, false).value("status", "");
  };
  EXPECT_EQ(status(before->body), "initializing");
  EXPECT_NE(status(after->body), "initializing");
  hc->Close();
  // The path still answers after Close, since that stops the checker and not the server.
  auto closed = gear::http::testing::Do(port, "GET", "/hc");
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(status(closed->body), "initializing");  // back to the initial state
  // The index page should list the description given when the endpoint was registered.
  auto index = gear::http::testing::Do(port, "GET", "/");
  ASSERT_TRUE(index.ok());
  EXPECT_NE(index->body.find("Health Check: Inspect the health/state of service components"),
            std::string::npos);
  cancel();
}

}  // namespace
}  // namespace telemetry
