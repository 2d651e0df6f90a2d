#include "pkg/proxy/client_control.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gear/metrics/manager.h"
#include "gear/sync/signal.h"
#include "pkg/proxy/grpc_pool.h"
#include "tools/devcloud/testcloud.h"

namespace peerway::proxy {
namespace {

using devcloud::Accept;
using devcloud::TestCloud;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Collects log records for assertions.
struct Records : gear::logger::Writer {
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu);
    recs.push_back(Json::parse(p));
    return p.size();
  }
  std::vector<Json> With(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& r : recs) {
      if (r.value("m", "") == msg) out.push_back(r);
    }
    return out;
  }
  std::mutex mu;
  std::vector<Json> recs;
};

bgp::AddrPort ap(const char* ip, std::uint16_t port) { return {*bgp::IP::Parse(ip), port}; }

// Polls a condition with a bound.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A loopback port nothing listens on (bound, then released).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

ControlTiming FastTiming() {
  ControlTiming t;
  t.keepalive = 1h;  // off unless a test wants it
  t.backoffUnit = 20ms;
  t.requestTimeout = 400ms;
  t.lookupConnectWait = 400ms;
  t.statePoll = 20ms;
  return t;
}

class ControlTest : public ::testing::Test {
 protected:
  // Makes the client and starts its control channel alone; endClient ends the client's context.
  void Start(ControlTiming t = FastTiming(), bool wait_connected = true) {
    ClientConfig cfg;
    cfg.Target = cloud_target_override.empty() ? cloud.Target() : cloud_target_override;
    cfg.Insecure = true;
    cfg.Email = "me@example.com";
    cfg.Token = "s3cret";
    cfg.Version = "0.1.0";
    cfg.controlTiming = t;
    cli = std::make_unique<Client>(cfg);
    cli->beforeControlSendForTest = beforeSend;
    gear::sync::Context parent;
    std::tie(parent, endClient) = gear::sync::WithCancel(gear::sync::Context::Background());
    cli->PrepareForTest(parent, *metMan, gear::logger::Logger(recs),
                        "0b7c6f8e-1f0e-4c5e-9a55-3c9e7b1f2d11");
    ASSERT_FALSE(cli->StartControlForTest());
    cc = cli->Control();
    ASSERT_TRUE(cc);
    if (wait_connected) {
      ASSERT_TRUE(Eventually([&] { return cc->Status().connected; }));
    }
  }

  void TearDown() override {
    if (endClient) endClient();
    if (cli) cli->TasksForTest().Wait();
    if (HasFailure()) {
      std::lock_guard lock(recs->mu);
      for (const auto& r : recs->recs) std::fprintf(stderr, "%s\n", r.dump().c_str());
    }
  }

  const ClientControlMetrics& mets() { return cc->MetricsForTest(); }

  TestCloud cloud;
  std::string cloud_target_override;
  std::shared_ptr<Records> recs = std::make_shared<Records>();
  std::unique_ptr<gear::metrics::Manager> metMan = gear::metrics::NewManager();
  // Installed on the client by Start.
  std::function<void(const pb::ControlRequest& req)> beforeSend;
  std::unique_ptr<Client> cli;
  gear::sync::CancelFunc endClient;  // ends the client's context (its parent's end)
  std::shared_ptr<ClientControl> cc;
};

TEST_F(ControlTest, SendsIdentityMetadataAndRedactsTheToken) {
  Start();
  auto streams = cloud.ControlStreams();
  ASSERT_EQ(streams.size(), 1u);
  const auto& md = streams[0].client_metadata;
  auto one = [&](const std::string& k) {
    auto it = md.find(k);
    return it == md.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(one("x-hv-auth-email"), "me@example.com");
  EXPECT_EQ(one("x-hv-auth-api-token"), "s3cret");
  EXPECT_EQ(one("version"), "0.1.0");
  EXPECT_EQ(one("instance"), cli->InstanceForTest());
  EXPECT_EQ(md.count("x-hx-sid"), 0u);
  EXPECT_EQ(md.count("x-hx-cid"), 0u);

  auto opening = recs->With("Opening control stream");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0]["client-metadata"]["x-hv-auth-api-token"], Json::array({"REDACTED"}));
  EXPECT_EQ(opening[0]["component"], "proxy/client-control");
  EXPECT_EQ(recs->With("Connecting to control stream").at(0)["target"], cloud.Target());
  EXPECT_EQ(mets().Connected.Value(), 1);
  EXPECT_EQ(mets().ConnectsTotal.Value(), 1);
}

TEST_F(ControlTest, ConcurrentLookupsForOneRouterAreMergedIntoOneRequest) {
  cloud.SetAnswer([](const pb::ControlRequest&) { return std::nullopt; });  // answer by Push
  Start();
  auto a = std::async(std::launch::async,
                      [&] { return cc->DbFetch(ap("192.0.2.7", 1001), ap("10.0.0.1", 179)); });
  auto b = std::async(std::launch::async,
                      [&] { return cc->DbFetch(ap("192.0.2.7", 1002), ap("10.0.0.1", 179)); });
  ASSERT_TRUE(Eventually([&] { return mets().RequestsSentTotal.Value() == 2; }));
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Lookups().size() == 1; }));
  auto req = cloud.Lookups()[0];
  EXPECT_EQ(req.proto(), "BGP");
  EXPECT_EQ(req.device_ip(), "192.0.2.7");
  EXPECT_EQ(req.proxy_ip(), "10.0.0.1");
  EXPECT_EQ(req.proxy_port(), 179u);
  EXPECT_EQ(req.action(), pb::CONTROL_ACTION_UNSPECIFIED);
  auto ans = Accept(req, 60, 0);
  ans.set_device_name("edge-1");
  EXPECT_EQ(cloud.Push(ans), 1);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.resp && rb.resp);
  EXPECT_EQ(ra.resp->device_name(), "edge-1");
  EXPECT_EQ(ra.resp, rb.resp);
  EXPECT_NE(ra.sent, rb.sent);  // only the call that queued the request
  EXPECT_EQ(cloud.Lookups().size(), 1u);
  EXPECT_EQ(mets().ResponsesReceivedTotal.Value(), 2);
  EXPECT_EQ(mets().RequestsTotal.Value(), 2);
}

// An answer good for one use, which two merged lookups wait for: one of them uses it, the other
// finds it used up and gets nothing; the next lookup asks again.
TEST_F(ControlTest, MergedLookupsOfAnAnswerForOneUseServeOnlyOne) {
  cloud.SetAnswer([](const pb::ControlRequest&) { return std::nullopt; });  // answer by Push
  Start();
  auto a = std::async(std::launch::async,
                      [&] { return cc->DbFetch(ap("192.0.2.8", 1001), ap("10.0.0.1", 179)); });
  auto b = std::async(std::launch::async,
                      [&] { return cc->DbFetch(ap("192.0.2.8", 1002), ap("10.0.0.1", 179)); });
  ASSERT_TRUE(Eventually([&] { return mets().RequestsSentTotal.Value() == 2; }));
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Lookups().size() == 1; }));
  EXPECT_EQ(cloud.Push(Accept(cloud.Lookups()[0], 60, 1)), 1);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ((ra.resp != nullptr) + (rb.resp != nullptr), 1);
  EXPECT_EQ(mets().ResponsesReceivedTotal.Value(), 2);
  EXPECT_EQ(cc->CacheSizeForTest(), 0u);

  cloud.SetAnswer([](const pb::ControlRequest& r) { return Accept(r, 60, 1); });
  auto again = cc->DbFetch(ap("192.0.2.8", 1003), ap("10.0.0.1", 179));
  EXPECT_TRUE(again.resp);
  EXPECT_TRUE(again.sent);
  EXPECT_EQ(cloud.Lookups().size(), 2u);
}

TEST_F(ControlTest, AnswersAreUsedAsOftenAndAsLongAsTheCloudAllows) {
  struct Case {
    const char* router;
    std::uint32_t ttl_seconds, ttl_counter;
    std::vector<bool> asks;  // per lookup: went to the cloud (else a cache hit)
  };
  const std::vector<Case> kCases = {
      {"192.0.2.1", 60, 1, {true, true, true}},
      {"192.0.2.2", 60, 3, {true, false, false, true, false}},
      {"192.0.2.3", 0, 0, {true, true}},
      {"192.0.2.4", 60, 0, {true, false, false, false}},
  };
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> ttl;
  for (const auto& c : kCases) ttl[c.router] = {c.ttl_seconds, c.ttl_counter};
  cloud.SetAnswer([ttl](const pb::ControlRequest& r) -> std::optional<pb::ControlResponse> {
    auto [s, n] = ttl.at(r.device_ip());
    return Accept(r, s, n);
  });
  Start();
  for (const auto& c : kCases) {
    for (std::size_t i = 0; i < c.asks.size(); i++) {
      SCOPED_TRACE(std::string(c.router) + " lookup " + std::to_string(i));
      auto before = cloud.Lookups().size();
      auto r = cc->DbFetch(ap(c.router, 2000), ap("10.0.0.1", 179));
      ASSERT_TRUE(r.resp);
      EXPECT_EQ(r.resp->device_ip(), c.router);
      EXPECT_EQ(r.sent, c.asks[i]);
      EXPECT_EQ(cloud.Lookups().size(), before + (c.asks[i] ? 1 : 0));
    }
  }
  EXPECT_EQ(mets().RequestCacheHitsTotal.Value(), 6);
}

TEST_F(ControlTest, UnansweredOrMismatchedLookupTimesOutAndIsAskedAgain) {
  cloud.SetAnswer([](const pb::ControlRequest& r) -> std::optional<pb::ControlResponse> {
    if (r.device_ip() == "192.0.2.20") return std::nullopt;  // silence
    auto a = Accept(r, 60, 0);                               // an answer for another router
    a.set_device_ip("192.0.2.99");
    return a;
  });
  Start();
  for (const char* router : {"192.0.2.20", "192.0.2.21"}) {
    SCOPED_TRACE(router);
    auto r = cc->DbFetch(ap(router, 3000), ap("10.0.0.1", 179));
    EXPECT_FALSE(r.resp);
    EXPECT_FALSE(r.sent);
    auto n = cloud.Lookups().size();
    (void)cc->DbFetch(ap(router, 3000), ap("10.0.0.1", 179));
    EXPECT_EQ(cloud.Lookups().size(), n + 1) << "the failed entry must be gone";
  }
  auto warns = recs->With("DbFetch: failed: timeout");
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0]["l"], "warn");
  EXPECT_EQ(warns[0]["peer"], "192.0.2.20:3000");
  EXPECT_EQ(warns[0]["local"], "10.0.0.1:179");
  EXPECT_EQ(warns[0]["key"], "pd:BGP/192.0.2.20");
  EXPECT_EQ(mets().RequestTimeoutsTotal.Value(), 4);
  EXPECT_EQ(mets().RequestErrorsTotal.Value(), 4);
  // The mismatched answers were cached under their own key.
  auto hit = cc->DbFetch(ap("192.0.2.99", 1), ap("10.0.0.1", 179));
  EXPECT_TRUE(hit.resp);
  EXPECT_FALSE(hit.sent);
}

TEST_F(ControlTest, FullQueueFailsTheLookup) {
  // The sending side is held up on the first request: the queue behind it fills. The hook's
  // state outlives the test body: the sending side may still be on its way out of the hook.
  auto release = std::make_shared<gear::sync::Signal>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  beforeSend = [release, first](const pb::ControlRequest&) {
    if (first->exchange(false)) (void)release->WaitFor(5s);
  };
  Start();
  std::vector<std::future<ClientControl::Fetched>> lookups;
  for (int i = 0; i < 12; i++) {
    std::string ip = "198.51.100." + std::to_string(i + 1);
    lookups.push_back(std::async(std::launch::async, [this, ip] {
      return cc->DbFetch(ap(ip.c_str(), 4000), ap("10.0.0.1", 179));
    }));
  }
  for (auto& f : lookups) EXPECT_FALSE(f.get().resp);
  // One in the sender's hands and ten queued time out; the twelfth found no room.
  EXPECT_EQ(recs->With("DbFetch: failed: queue").size(), 1u);
  EXPECT_EQ(recs->With("DbFetch: failed: timeout").size(), 11u);
  EXPECT_EQ(cc->CacheSizeForTest(), 0u);
  release->Fire();
}

TEST_F(ControlTest, LookupsWaitingForRoomAreQueuedThoughTheirLoopIsBusy) {
  // A burst of lookups on one loop, which stays busy: each of its turns takes 100 ms, as when it
  // serves many sessions moving data. The sending side is held up until the loop is busy, so
  // ten lookups fill the queue and the rest wait for room. They are queued as fast as the stream
  // takes them, not ten a turn of their loop, which would take them 2 s against their 1 s.
  cloud.SetAnswer([](const pb::ControlRequest& r) { return Accept(r, 60, 0); });
  auto release = std::make_shared<gear::sync::Signal>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  beforeSend = [release, first](const pb::ControlRequest&) {
    if (first->exchange(false)) (void)release->WaitFor(5s);
  };
  ControlTiming t = FastTiming();
  t.requestTimeout = 1s;
  Start(t);
  std::atomic<bool> done{false};
  std::function<void()> busyTurn;
  gear::sync::EventLoop loop("test-loop");
  busyTurn = [&] {
    std::this_thread::sleep_for(100ms);
    if (!done) loop.Post(busyTurn);
  };
  std::vector<std::future<ClientControl::Fetched>> lookups;
  for (int i = 0; i < 200; i++) {
    auto out = std::make_shared<std::promise<ClientControl::Fetched>>();
    lookups.push_back(out->get_future());
    std::string ip = "198.51." + std::to_string(100 + i / 100) + "." + std::to_string(1 + i % 100);
    cc->DbFetchAsync(ap(ip.c_str(), 4000), ap("10.0.0.1", 179), loop,
                     [out](ClientControl::Fetched f) { out->set_value(std::move(f)); });
  }
  // Posted after the lookups' first attempts.
  loop.Post([&, release] {
    release->Fire();
    busyTurn();
  });
  int answered = 0;
  for (auto& f : lookups) answered += f.get().resp ? 1 : 0;
  done = true;
  EXPECT_EQ(answered, 200);
  EXPECT_TRUE(recs->With("DbFetch: failed").empty());
}

TEST_F(ControlTest, AsynchronousLookupsAnswerOnTheirLoopAndEndWithTheClient) {
  cloud.SetAnswer([](const pb::ControlRequest& r) -> std::optional<pb::ControlResponse> {
    if (r.device_ip() == "192.0.2.60") return std::nullopt;  // silence
    return Accept(r, 60, 0);
  });
  ControlTiming t = FastTiming();
  t.requestTimeout = 30s;  // far beyond the waits below: only the client's end can settle it
  Start(t);
  gear::sync::EventLoop loop("test-loop");
  struct Outcome {
    ClientControl::Fetched f;
    bool onLoop = false;
  };
  auto fetch = [&](const char* router) {
    auto out = std::make_shared<std::promise<Outcome>>();
    cc->DbFetchAsync(ap(router, 6000), ap("10.0.0.1", 179), loop,
                     [&loop, out](ClientControl::Fetched f) {
                       out->set_value({std::move(f), loop.OnLoopThread()});
                     });
    return out->get_future();
  };
  auto asked = fetch("192.0.2.61").get();
  EXPECT_TRUE(asked.f.resp);
  EXPECT_TRUE(asked.f.sent);
  EXPECT_TRUE(asked.onLoop);
  auto cached = fetch("192.0.2.61").get();
  EXPECT_TRUE(cached.f.resp);
  EXPECT_FALSE(cached.f.sent);
  EXPECT_TRUE(cached.onLoop);

  // A lookup waiting for an answer that does not come ends with the client, before its timeout.
  auto waiting = fetch("192.0.2.60");
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Lookups().size() == 2; }));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  endClient();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto ended = waiting.get();
  EXPECT_FALSE(ended.f.resp);
  EXPECT_TRUE(ended.onLoop);
}

TEST_F(ControlTest, UnaskedAnswerIsCachedAndServesLaterLookups) {
  Start();
  pb::ControlRequest req;
  req.set_proto("BGP");
  req.set_device_ip("2001:db8::5");
  ASSERT_EQ(cloud.Push(Accept(req, 60, 0)), 1);
  ASSERT_TRUE(Eventually([&] { return cc->CacheSizeForTest() == 1; }));
  auto r = cc->DbFetch(ap("2001:DB8:0::5", 179), ap("2001:db8::1", 179));
  ASSERT_TRUE(r.resp);
  EXPECT_FALSE(r.sent);
  EXPECT_TRUE(cloud.Lookups().empty());
  EXPECT_EQ(mets().RequestCacheHitsTotal.Value(), 1);
}

TEST_F(ControlTest, SweepDropsExpiredAnswersButKeepsLookupsInFlight) {
  cloud.SetAnswer([](const pb::ControlRequest&) { return std::nullopt; });
  Start();
  auto waiting = std::async(
      std::launch::async, [&] { return cc->DbFetch(ap("192.0.2.50", 5000), ap("10.0.0.1", 179)); });
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Lookups().size() == 1; }));
  // Answers that expire at once: each insertion sweeps the earlier ones.
  pb::ControlRequest other;
  other.set_proto("BGP");
  for (int i = 0; i < 5; i++) {
    other.set_device_ip("203.0.113." + std::to_string(i + 1));
    cloud.Push(Accept(other, 0, 0));
  }
  ASSERT_TRUE(
      Eventually([&] { return mets().RequestsTotal.Value() == 1 && cc->Status().cnt == 5; }));
  EXPECT_EQ(cc->CacheSizeForTest(), 2u);  // the lookup in flight and the newest expired answer
  cloud.Push(Accept(cloud.Lookups()[0], 60, 0));
  auto r = waiting.get();
  EXPECT_TRUE(r.resp);
  EXPECT_TRUE(r.sent);
}

TEST_F(ControlTest, CacheIsBounded) {
  Start();
  pb::ControlRequest req;
  req.set_proto("BGP");
  for (int i = 0; i < 10050; i++) {
    req.set_device_ip("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                      "." + std::to_string(i % 256));
    ASSERT_EQ(cloud.Push(Accept(req, 600, 0)), 1);
  }
  ASSERT_TRUE(Eventually([&] { return cc->Status().cnt == 10050; }));
  EXPECT_EQ(cc->CacheSizeForTest(), kMaxCacheEntries);
}

TEST_F(ControlTest, DroppedAnswerIsAskedAgain) {
  Start();
  auto peer = ap("192.0.2.60", 1);
  EXPECT_TRUE(cc->DbFetch(peer, ap("10.0.0.1", 179)).sent);
  EXPECT_FALSE(cc->DbFetch(peer, ap("10.0.0.1", 179)).sent);
  cc->DbDrop(ap("192.0.2.60", 2), ap("10.0.0.2", 179));
  EXPECT_TRUE(cc->DbFetch(peer, ap("10.0.0.1", 179)).sent);
}

// "try" of each "Re-connecting..." record.
std::vector<int> Tries(Records& recs) {
  std::vector<int> out;
  for (auto& r : recs.With("Re-connecting...")) out.push_back(r["try"].get<int>());
  return out;
}

TEST_F(ControlTest, RefusedCredentialsLetTheBackOffGrow) {
  cloud.SetRefuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad token"));
  Start(FastTiming(), /*wait_connected=*/false);
  ASSERT_TRUE(Eventually([&] { return Tries(*recs).size() >= 3; }));
  auto tries = Tries(*recs);
  EXPECT_EQ(std::vector<int>(tries.begin(), tries.begin() + 3), (std::vector<int>{1, 2, 3}));
  auto streams = cloud.ControlStreams();
  ASSERT_GE(streams.size(), 3u);
  // Waits of 1, 4 units between attempts (20 ms each).
  EXPECT_GE(streams[1].opened - streams[0].opened, 20ms);
  EXPECT_GE(streams[2].opened - streams[1].opened, 80ms);
  auto denied = recs->With("Permission denied - CHECK YOUR CREDENTIALS");
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(denied[0]["l"], "error");
  EXPECT_EQ(denied[0]["error"], "rpc error: code = PermissionDenied desc = bad token");
  EXPECT_GE(mets().DeniedErrorsTotal.Value(), 2);
  EXPECT_GE(mets().ReconnectsTotal.Value(), 2);
  // The cloud ended each call without headers: no stream ever opened, and a refusal is no error.
  EXPECT_TRUE(recs->With("Connected").empty());
  EXPECT_TRUE(recs->With("Could not fetch server headers").empty());
  EXPECT_EQ(mets().ErrorsTotal.Value(), 0);
  EXPECT_FALSE(cc->Status().connected);
}

TEST_F(ControlTest, FailedSendIsLoggedWithHowTheCallEnded) {
  // The cloud ends the call just before a lookup is written, and the receiving task has seen it.
  std::atomic<bool> armed{false};
  beforeSend = [&](const pb::ControlRequest&) {
    if (!armed.exchange(false)) return;
    cloud.EndControlStreams();
    EXPECT_TRUE(Eventually([&] { return !recs->With("Stream read end").empty(); }));
  };
  Start();
  armed = true;
  auto lookup = std::async(std::launch::async,
                           [&] { return cc->DbFetch(ap("192.0.2.90", 1), ap("10.0.0.1", 179)); });
  ASSERT_TRUE(Eventually([&] { return !recs->With("Stream write error").empty(); }));
  auto failed = recs->With("Stream write error")[0];
  EXPECT_EQ(failed["l"], "warn");
  EXPECT_TRUE(failed.value("error", "").starts_with("rpc error: code = Canceled desc = "))
      << failed;
  EXPECT_GE(mets().ErrorsTotal.Value(), 1);
  // The request went back into the queue and the next stream carries it.
  EXPECT_TRUE(cloud.WaitFor([&] { return !cloud.Lookups().empty(); }));
  lookup.wait();
}

TEST_F(ControlTest, StreamThatDeliveredAMessageResetsTheBackOffAndEmptiesTheCache) {
  pb::ControlRequest req;
  req.set_proto("BGP");
  req.set_device_ip("192.0.2.70");
  cloud.SetGreeting(Accept(req, 600, 0));
  cloud.SetEndAfterMessages(1);
  Start(FastTiming(), /*wait_connected=*/false);
  ASSERT_TRUE(Eventually([&] { return Tries(*recs).size() >= 4; }));
  auto tries = Tries(*recs);
  EXPECT_EQ(std::vector<int>(tries.begin(), tries.begin() + 4), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_FALSE(recs->With("Stream read end").empty());
  // Stop serving answers: the stream of the last answer ends and takes the cache with it.
  cloud.SetGreeting(std::nullopt);
  cloud.SetEndAfterMessages(0);
  ASSERT_TRUE(Eventually([&] { return cc->Status().connected; }));
  EXPECT_EQ(cc->CacheSizeForTest(), 0u);
}

TEST_F(ControlTest, ThreeMissedKeepalivesAbortTheStream) {
  ControlTiming t = FastTiming();
  t.keepalive = 150ms;
  t.requestTimeout = 60ms;
  cloud.SetAnswerKeepalives(false);
  Start(t);
  ASSERT_TRUE(Eventually([&] { return cloud.ControlStreams().size() >= 2; }));
  auto fails = recs->With("Server keep-alive timeout");
  ASSERT_GE(fails.size(), 3u);
  EXPECT_EQ(fails[0]["fail"], 1);
  EXPECT_EQ(fails[2]["fail"], 3);
  EXPECT_EQ(fails[0]["l"], "warn");
  EXPECT_EQ(recs->With("Too many keep-alive timeouts, aborting control stream").size(), 1u);
  EXPECT_EQ(mets().KeepaliveTimeoutsTotal.Value(), 3);
  EXPECT_GE(mets().KeepalivesTxTotal.Value(), 3);
  EXPECT_GE(cloud.Keepalives(), 3);
  EXPECT_EQ(Tries(*recs).at(0), 1);
}

TEST_F(ControlTest, AnsweredKeepalivesKeepTheStream) {
  ControlTiming t = FastTiming();
  t.keepalive = 50ms;
  Start(t);
  ASSERT_TRUE(Eventually([&] { return recs->With("Server alive").size() >= 3; }));
  EXPECT_EQ(cloud.ControlStreams().size(), 1u);
  EXPECT_GE(mets().KeepalivesRxTotal.Value(), 3);
  EXPECT_TRUE(cc->IsAlive());
  auto st = cc->Status();
  EXPECT_NE(st.sinceKeepaliveRx, std::chrono::system_clock::time_point{});
  EXPECT_EQ(recs->With("Server keep-alive timeout").size(), 0u);
  cloud.SetAnswerKeepalives(false);
  EXPECT_FALSE(cc->IsAlive());
}

TEST_F(ControlTest, UnreachableCloudIsWaitedForAndConnectedToWhenItComesUp) {
  const std::string target = "127.0.0.1:" + std::to_string(ClosedPort());
  cloud_target_override = target;
  ControlTiming t = FastTiming();
  t.lookupConnectWait = 20s;  // beyond gRPC's reconnect back-off (5 s at most)
  Start(t, /*wait_connected=*/false);
  // A lookup made before the cloud comes up waits for the stream and is answered once it opens.
  auto waiting = std::async(std::launch::async, [&] {
    return cc->DbFetch(ap("192.0.2.81", 1), ap("10.0.0.1", 179)).resp != nullptr;
  });
  ASSERT_TRUE(Eventually([&] { return mets().RequestsTotal.Value() == 1; }));
  EXPECT_FALSE(cc->Status().connected);

  TestCloud late(target);
  ASSERT_TRUE(Eventually([&] { return cc->Status().connected; }, 20s));
  EXPECT_TRUE(waiting.get());
  // The attempt waited for the connection: no failed attempts piled up, no back-off grew.
  EXPECT_EQ(mets().ConnectsTotal.Value(), 1);
  EXPECT_TRUE(recs->With("Could not fetch server headers").empty());
  EXPECT_TRUE(recs->With("DbFetch: failed: timeout").empty());
  EXPECT_TRUE(cc->DbFetch(ap("192.0.2.80", 1), ap("10.0.0.1", 179)).resp);
}

TEST_F(ControlTest, ALookupWaitsForTheStreamOnlySoLong) {
  cloud_target_override = "127.0.0.1:" + std::to_string(ClosedPort());
  Start(FastTiming(), /*wait_connected=*/false);
  EXPECT_FALSE(cc->DbFetch(ap("192.0.2.80", 1), ap("10.0.0.1", 179)).resp);
  EXPECT_EQ(recs->With("DbFetch: failed: queue").size(), 1u);
  EXPECT_EQ(cc->CacheSizeForTest(), 0u);
}

TEST_F(ControlTest, StopEndsTheLoopAndUnregisters) {
  Start();
  endClient();
  cli->TasksForTest().Wait();
  EXPECT_EQ(cli->Control(), nullptr);
  EXPECT_EQ(recs->With("Stopped control stream").size(), 1u);
  EXPECT_FALSE(cc->Status().connected);
  // A second channel may register now that the first is gone, but not after the client ended.
  EXPECT_TRUE(cli->StartControlForTest());
}

TEST_F(ControlTest, RegistrationRules) {
  Start();
  ControlHost& host = cli->ControlHostForTest();
  auto other = std::make_shared<ClientControl>(&host, gear::logger::Logger());
  EXPECT_EQ(host.ccUp(other).Message(), "control service already set");
  EXPECT_EQ(host.ccDown(other.get()).Message(), "control service not registered");
}

TEST(ApplyMetadataTest, InvalidPairsNeverReachGrpc) {
  TestCloud cloud;
  MD m{{"x-good", {"yes"}}, {"Bad Key", {"v"}}, {"x-nl", {"a\nb"}}, {"x-data-bin", {"\x01"}}};
  grpc::ClientContext ctx;
  ApplyMetadata(m, ctx);
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stub = pb::ProxyService::NewStub(Dial(cloud.Target(), true));
  auto rw = stub->Control(&ctx);
  rw->WaitForInitialMetadata();  // the process survives the call
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.ControlStreams().size() == 1; }));
  auto md = cloud.ControlStreams()[0].client_metadata;
  EXPECT_EQ(md.count("x-good"), 1u);
  EXPECT_EQ(md.count("x-nl"), 0u);
  EXPECT_EQ(md.count("x-data-bin"), 0u);
  ctx.TryCancel();
  (void)rw->Finish();
}

}  // namespace
}  // namespace peerway::proxy
