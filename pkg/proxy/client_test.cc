#include "pkg/proxy/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "gear/http/test_client.h"
#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "pkg/admin/server.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/proxy/data_flow.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/terminator/test_util.h"

namespace peerway::proxy {
namespace {

using devcloud::TestCloud;
using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;
using terminator::testing::ConnectTCP;
using terminator::testing::Eventually;

const bgp::IP kLoop4 = bgp::IP::From4({127, 0, 0, 1});

class ProxyTest : public ::testing::Test {
 protected:
  static ClientConfig Config() {
    ClientConfig c;
    c.Email = "me@example.com";
    c.Token = "s3cret";
    c.Version = "1.2.3";
    c.SiteID = 7;
    c.controlTiming.keepalive = 1h;
    c.controlTiming.backoffUnit = 50ms;
    c.dataTiming.fetchRetry = 50ms;
    c.dataTiming.fetchDeadline = 2s;
    return c;
  }
  // Makes the client from cfg (as the test adjusted it) and starts it.
  void Start(admin::Server* adminSrv = nullptr) {
    port = StartOnLoopback(cli, cfg, cloud.Target(), *metMan, gear::logger::Logger(recs), adminSrv);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (cli) cli->Stop();
    for (int fd : fds) ::close(fd);
  }
  int Router() {
    int fd = ConnectTCP(kLoop4, port);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  // Writes one message and waits until the cloud has read it (lost ones included), so that
  // every write travels as one request.
  void Message(int fd, const std::string& sessid, const std::string& m) {
    std::uint64_t before = data.Snapshot(sessid).seen;
    WriteAll(fd, m);
    ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].seen > before; })) << m;
  }
  std::shared_ptr<ClientData> OnlyData() {
    std::shared_ptr<ClientData> s;
    Eventually([&] {
      auto all = cli->SessionsForTest();
      if (all.size() == 1) s = all[0];
      return s != nullptr;
    });
    return s;
  }

  TestCloud cloud;
  DataSide data{cloud};
  std::unique_ptr<gear::metrics::Manager> metMan =
      gear::metrics::NewManager({gear::metrics::WithServiceName("test")});
  std::shared_ptr<Records> recs = std::make_shared<Records>();
  ClientConfig cfg = Config();
  std::unique_ptr<Client> cli;  // made by Start
  std::uint16_t port = 0;
  std::vector<int> fds;
};

TEST_F(ProxyTest, RelaysBothWaysAndRouterCloseSendsKill) {
  Start();
  int fd = Router();
  WriteAll(fd, "OPEN-from-router");
  std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes == "OPEN-from-router"; }));

  // The stream carries the session's identity and counters.
  auto first = data.Snapshot(sessid).streams.at(0)->md;
  EXPECT_EQ(first.find("counter-up")->second, "0");
  EXPECT_EQ(first.find("counter-down")->second, "0");
  EXPECT_EQ(first.find("device-ip")->second, "127.0.0.1");
  EXPECT_EQ(first.find("proxy-port")->second, std::to_string(port));
  EXPECT_EQ(first.find("x-hx-sid")->second, "7");
  EXPECT_EQ(first.find("instance")->second, cli->InstanceForTest());

  pb::DataResponse resp;
  resp.add_data("OPEN-");
  resp.add_data("from-cloud");
  ASSERT_TRUE(data.Send(sessid, resp));
  EXPECT_EQ(ReadN(fd, 15), "OPEN-from-cloud");

  auto s = OnlyData();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->StreamConnected());
  EXPECT_EQ(s->MetricsForTest().UpstreamBytesTotal.Value(), 16);
  EXPECT_TRUE(Eventually([&] { return s->MetricsForTest().DownstreamBytesTotal.Value() == 15; }));

  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(data.WaitFor([&] {
    auto& reqs = data.sessions[sessid].reqs;
    return !reqs.empty() && reqs.back().action() == pb::DATA_ACTION_KILL;
  }));
  auto reqs = data.Snapshot(sessid).reqs;
  EXPECT_EQ(reqs.back().data_size(), 0);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }, 5s));
  EXPECT_EQ(recs->With("Sent KILL").size(), 1u);
  EXPECT_TRUE(Ended(fd));
  EXPECT_TRUE(recs->With("Connection closed").empty());  // shorter than 10 s
}

// Sessions beyond Multi on a connection get a connection of their own: a TCP connection, not
// only a channel sharing one (gRPC shares a connection between channels with the same target
// and settings unless told not to).
TEST_F(ProxyTest, SessionsBeyondMultiGetAConnectionOfTheirOwn) {
  cfg.Multi = 2;
  Start();
  for (int i = 0; i < 3; ++i) WriteAll(Router(), "hello");
  std::set<std::string> peers;
  EXPECT_TRUE(data.WaitFor([&] {
    peers.clear();
    for (const auto& [id, s] : data.sessions) {
      if (!s.streams.empty()) peers.insert(s.streams.front()->peer);
    }
    return data.sessions.size() == 3 && peers.size() == 2;
  })) << peers.size()
      << " connections";
}

// Routers that send their last bytes and close at once: the bytes and the end often arrive
// together, and each session must still relay the bytes, then send its KILL.
TEST_F(ProxyTest, BytesFollowedAtOnceByTheCloseAreRelayedThenKilled) {
  Start();
  constexpr int kRouters = 20;
  for (int i = 0; i < kRouters; ++i) {
    int fd = Router();
    WriteAll(fd, "last-words-" + std::to_string(i));
    ::shutdown(fd, SHUT_WR);
  }
  std::set<std::string> want;
  for (int i = 0; i < kRouters; ++i) want.insert("last-words-" + std::to_string(i));
  std::set<std::string> got;
  EXPECT_TRUE(data.WaitFor([&] {
    got.clear();
    for (const auto& [id, s] : data.sessions) {
      if (!s.reqs.empty() && s.reqs.back().action() == pb::DATA_ACTION_KILL) got.insert(s.bytes);
    }
    return got.size() == want.size();
  }));
  // Each session carried its router's bytes exactly, nothing more, before its KILL.
  EXPECT_EQ(got, want);
}

TEST_F(ProxyTest, RestartReopensWithSameSessionAndCounters) {
  Start();
  int fd = Router();
  WriteAll(fd, "a");
  std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].received == 1; }));
  pb::DataResponse hello;
  hello.add_data("hi");
  ASSERT_TRUE(data.Send(sessid, hello));
  EXPECT_EQ(ReadN(fd, 2), "hi");

  auto t0 = std::chrono::steady_clock::now();
  pb::DataResponse restart;
  restart.set_action(pb::DATA_ACTION_RESTART);
  ASSERT_TRUE(data.Send(sessid, restart));
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  auto second = data.Snapshot(sessid).streams.at(1)->md;
  EXPECT_EQ(second.find("session-id")->second, sessid);
  EXPECT_EQ(second.find("counter-up")->second, "1");
  EXPECT_EQ(second.find("counter-down")->second, "2");  // the data and the RESTART

  WriteAll(fd, "b");
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes == "ab"; }));
  // The lookup was answered from the cache the second time.
  EXPECT_EQ(cloud.Lookups().size(), 1u);
}

// What a session sent stays kept for a resend, in the client's total, until the next stream's
// count shows that the cloud has it; the session's end lets go of the rest.
TEST_F(ProxyTest, WhatASessionKeepsForResendsGoesOnceTheCloudHasIt) {
  Start();
  auto kept = [&] { return cli->MetricsForTest().UpstreamKeptBytes.Value(); };
  int fd = Router();
  WriteAll(fd, "a");
  std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].received == 1; }));
  EXPECT_TRUE(Eventually([&] { return kept() > 0; }));
  pb::DataResponse restart;
  restart.set_action(pb::DATA_ACTION_RESTART);
  ASSERT_TRUE(data.Send(sessid, restart));
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return kept() == 0; }));

  WriteAll(fd, "b");
  EXPECT_TRUE(Eventually([&] { return kept() > 0; }));
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(Ended(fd));
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty() && kept() == 0; }));
}

TEST_F(ProxyTest, WhatSessionsKeepTogetherStaysWithinTheClientsBound) {
  // A request counted while the client keeps more than its bound lets go of what its session
  // kept, so the total passes the bound by one request at most, for a moment. The session goes
  // on; a new stream that finds the cloud with everything continues.
  constexpr std::size_t kBound = 256 << 10;
  cfg.dataTiming.clientKeepBytes = kBound;
  Start();
  auto kept = [&] { return cli->MetricsForTest().UpstreamKeptBytes.Value(); };
  std::atomic<bool> done{false};
  std::atomic<double> peak{0};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), kept());
      std::this_thread::sleep_for(1ms);
    }
  });
  int fd = Router();
  const std::string piece(100 << 10, 'p');
  std::string sessid;
  for (std::size_t i = 1; i <= 12; i++) {
    WriteAll(fd, piece);
    if (sessid.empty()) sessid = data.OnlySession();
    ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes.size() == i * piece.size(); }));
  }
  done = true;
  watch.join();
  EXPECT_GT(peak.load(), 0.0);
  EXPECT_LE(peak.load(), static_cast<double>(kBound + (128 << 10)));
  pb::DataResponse restart;
  restart.set_action(pb::DATA_ACTION_RESTART);
  ASSERT_TRUE(data.Send(sessid, restart));
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
  WriteAll(fd, "z");
  ASSERT_TRUE(
      data.WaitFor([&] { return data.sessions[sessid].bytes.size() == 12 * piece.size() + 1; }));
  EXPECT_TRUE(recs->With("counter-up does not match, killing session").empty());
}

// Each row of the counter reconciliation, made by losing requests on the way or failing sends:
// every message arrives exactly once, or the session is killed with nothing corrupted.
TEST_F(ProxyTest, ReconciliationDeliversEveryMessageOnceOrKills) {
  struct Case {
    const char* name;
    const char* fail_send;  // the message whose send fails
    Client::SendFault fault;
    int lose_after_m1;  // requests lost on the way after m1
    bool cut;           // the cloud ends the stream after m3 was read
    bool killed;
    std::string log;
    int ahead = 0;  // the cloud then counts this many requests more than it got
  };
  const Case kCases[] = {
      // The cloud got m2 though its send failed: S = L + 1, m2 is not sent again.
      {"S=L+1", "m2", Client::SendFault::kAfterWrite, 0, false, false, ""},
      // m2 never went out: S = L, m2 is sent again.
      {"S=L", "m2", Client::SendFault::kBeforeWrite, 0, false, false, ""},
      // m3 was counted but lost on the way: L = S + 1, m3 is sent again.
      {"L=S+1", nullptr, Client::SendFault::kNone, 0, true, false, ""},
      // m2 was counted but lost, then m3's send failed: both go again, m2 first.
      {"L=S+1 after a failed send", "m3", Client::SendFault::kBeforeWrite, 1, false, false, ""},
      // Two lost: both go again, oldest first.
      {"L=S+2", nullptr, Client::SendFault::kNone, 2, true, false, ""},
      // A count beyond what was sent: the counters cannot be reconciled.
      {"other", nullptr, Client::SendFault::kNone, 2, true, true,
       "counter-up does not match, killing session", 4},
  };
  Start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> fired{false};
    cli->SetSendFaultForTest([&](const ClientData&, const DataRequest& req) {
      if (c.fail_send != nullptr && req.data_size() > 0 && req.data(0) == c.fail_send &&
          !fired.exchange(true)) {
        return c.fault;
      }
      return Client::SendFault::kNone;
    });
    int fd = Router();
    WriteAll(fd, "m1");
    std::string sessid;
    ASSERT_TRUE(data.WaitFor([&] {
      for (auto& [id, s] : data.sessions) {
        if (s.bytes == "m1" && s.reqs.size() == 1 && s.streams.size() == 1) sessid = id;
      }
      return !sessid.empty();
    }));
    data.Lose(sessid, c.lose_after_m1);
    Message(fd, sessid, "m2");
    if (c.lose_after_m1 == 0 && !c.cut) {
      // A failed send ends the stream; the next one opens after the pause.
      ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
    }
    if (c.lose_after_m1 == 0 && c.cut) data.Lose(sessid, 1);
    if (c.fail_send != nullptr && std::string(c.fail_send) == "m3") {
      WriteAll(fd, "m3");
      ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
    } else {
      Message(fd, sessid, "m3");
    }
    if (c.ahead > 0) data.Miscount(sessid, c.ahead);
    if (c.cut) {
      data.Cut(sessid);
      ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].streams.size() == 2; }));
    }
    if (c.killed) {
      ASSERT_TRUE(data.WaitFor([&] {
        auto& reqs = data.sessions[sessid].reqs;
        return !reqs.empty() && reqs.back().action() == pb::DATA_ACTION_KILL;
      }));
      EXPECT_EQ(data.Snapshot(sessid).bytes, "m1");
      EXPECT_TRUE(Ended(fd));
      EXPECT_FALSE(recs->With(c.log).empty());
      continue;
    }
    Message(fd, sessid, "m4");
    ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes.size() >= 8; }));
    EXPECT_EQ(data.Snapshot(sessid).bytes, "m1m2m3m4");
    EXPECT_TRUE(fired || c.fail_send == nullptr);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(Ended(fd));
  }
  cli->SetSendFaultForTest(nullptr);
}

TEST_F(ProxyTest, KillFromCloudDeliversItsChunksAndDropsTheCacheEntry) {
  Start();
  int fd = Router();
  WriteAll(fd, "x");
  std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].received == 1; }));
  pb::DataResponse kill;
  kill.set_action(pb::DATA_ACTION_KILL);
  kill.add_data("NOTIFICATION");
  ASSERT_TRUE(data.Send(sessid, kill));
  EXPECT_EQ(ReadN(fd, 12), "NOTIFICATION");
  EXPECT_TRUE(Ended(fd));
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }));
  EXPECT_EQ(recs->With("Received KILL, aborting").size(), 1u);
  EXPECT_EQ(cli->Control()->CacheSizeForTest(), 0u);

  // The router's next connection asks the cloud afresh.
  Router();
  EXPECT_TRUE(Eventually([&] { return cloud.Lookups().size() == 2; }));
}

// A router that does not read leaves the cloud's bytes unwritten: the stream then stops
// reading from the cloud (flow control holds the cloud back) until the router reads again, and
// every byte still arrives once and in order. A router that goes away while the stream waits ends
// the session without waiting for the cloud.
TEST_F(ProxyTest, SlowRouterHoldsTheStreamWithoutLosingBytes) {
  cfg.dataTiming.pause = 100ms;
  cfg.dataTiming.drain = 500ms;
  Start();
  std::set<std::string> known;
  for (bool readAll : {true, false}) {
    SCOPED_TRACE(readAll ? "router reads late" : "router leaves");
    int fd = Router();
    WriteAll(fd, "x");
    std::string sessid;
    ASSERT_TRUE(data.WaitFor([&] {
      for (const auto& [id, sess] : data.sessions) {
        if (!known.count(id) && sess.received == 1) sessid = id;
      }
      return !sessid.empty();
    }));
    known.insert(sessid);

    // 4000 messages of 16 KiB: far more than the session's unwritten bytes, the socket buffers
    // and the flow-control windows hold together (about 16 MiB when all have grown).
    constexpr int kMessages = 4000;
    constexpr std::size_t kSize = 16384;
    std::string want;
    std::atomic<int> sent{0};
    std::thread cloudSide([&] {
      for (int i = 0; i < kMessages; i++) {
        pb::DataResponse m;
        std::string chunk(kSize, static_cast<char>('a' + i % 26));
        chunk.replace(0, 4, fmt::format("{:04d}", i));
        m.add_data(std::move(chunk));
        if (!data.Send(sessid, m)) return;
        sent++;
      }
    });
    if (readAll) {
      for (int i = 0; i < kMessages; i++) {
        std::string chunk(kSize, static_cast<char>('a' + i % 26));
        chunk.replace(0, 4, fmt::format("{:04d}", i));
        want += chunk;
      }
      // The cloud gets stuck well before the end while nobody reads.
      std::this_thread::sleep_for(500ms);
      EXPECT_LT(sent.load(), kMessages);
      std::string got = ReadN(fd, want.size(), 20s);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "bytes differ";
      cloudSide.join();
      EXPECT_EQ(sent.load(), kMessages);
      EXPECT_EQ(OnlyData()->CounterDownForTest(), static_cast<std::uint64_t>(kMessages));
      // The first session stays up while the second one runs.
    } else {
      std::this_thread::sleep_for(500ms);
      ::shutdown(fd, SHUT_RDWR);
      EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().size() == 1; }, 5s));
      cloudSide.join();
    }
  }
}

// What the cloud has written and the session has not counted stays within the stated bound, also
// after a fast transfer (which would have grown a probed window) and with a router that stopped
// reading (the stream waits, holding the rest in flight).
TEST_F(ProxyTest, WhatTheSessionHasNotCountedStaysWithinTheBound) {
  cfg.dataTiming.pause = 100ms;
  cfg.dataTiming.drain = 500ms;
  Start();
  int fd = Router();
  WriteAll(fd, "x");
  const std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].received == 1; }));

  pb::DataResponse m;
  m.add_data(std::string(65536, 'd'));
  const std::size_t framed = m.ByteSizeLong() + kMessagePrefixBytes;
  std::atomic<std::uint64_t> written{0};
  std::thread cloudSide([&] {
    while (data.Send(sessid, m)) written++;
  });
  constexpr std::size_t kFast = 48u << 20;
  EXPECT_EQ(ReadN(fd, kFast, 30s).size(), kFast);
  // The router stops reading: the cloud's writes stop once the session's unwritten bytes, the
  // socket buffers and the window are full.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::uint64_t before = written;
        std::this_thread::sleep_for(300ms);
        return written == before;
      },
      20s));
  auto s = OnlyData();
  ASSERT_TRUE(s);
  // The message the cloud is still writing counts as sent.
  const std::uint64_t notCounted = written + 1 - s->CounterDownForTest();
  EXPECT_LE(notCounted * framed, kInFlightBound) << notCounted << " messages not counted";
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }));
  cloudSide.join();
}

// A RESTART while a write is stuck on a cloud that stopped reading: the write gets the drain time,
// then the call is cut (the write fails) and the session goes on with its next stream.
TEST_F(ProxyTest, WriteStuckAfterARestartIsCutAfterTheDrainTime) {
  cfg.dataTiming.pause = 50ms;
  cfg.dataTiming.drain = 300ms;
  std::mutex mu;
  std::condition_variable cv;
  int streams = 0;              // guarded by mu
  bool stalled = false;         // guarded by mu: the session's writes stopped going out
  bool firstCancelled = false;  // guarded by mu
  cloud.SetDataHandler([&](grpc::ServerContext* ctx, devcloud::DataStream* rw) {
    int n;
    {
      std::lock_guard lock(mu);
      n = ++streams;
      cv.notify_all();
    }
    ctx->AddInitialMetadata("counter-up", "0");
    rw->SendInitialMetadata();
    pb::DataRequest req;
    if (n > 1) {
      while (rw->Read(&req)) {
      }
      return grpc::Status::OK;
    }
    // The cloud reads nothing; once the session's writes are stuck it asks for a restart.
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return stalled; });
    }
    pb::DataResponse restart;
    restart.set_action(pb::DATA_ACTION_RESTART);
    rw->Write(restart);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    {
      // Notified under the lock: the test's cv may go as soon as it sees firstCancelled.
      std::lock_guard lock(mu);
      firstCancelled = ctx->IsCancelled();
      cv.notify_all();
    }
    return grpc::Status::OK;
  });
  Start();
  int fd = Router();
  // More than the flow-control windows, the socket buffers and the session's queue hold.
  std::thread router([&] { WriteAll(fd, std::string(64u << 20, 'r')); });
  auto s = OnlyData();
  ASSERT_TRUE(s);
  EXPECT_TRUE(Eventually(
      [&] {
        const double before = s->MetricsForTest().UpstreamMessagesTotal.Value();
        std::this_thread::sleep_for(300ms);
        return before > 0 && s->MetricsForTest().UpstreamMessagesTotal.Value() == before;
      },
      10s));
  {
    std::unique_lock lock(mu);
    stalled = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return firstCancelled && streams >= 2; }));
  }
  EXPECT_EQ(recs->With("gRPC send error").size(), 1u);
  ::shutdown(fd, SHUT_RDWR);
  router.join();
  cloud.Stop();  // its handler uses this test's locals
}

TEST_F(ProxyTest, BlockedDeviceIsRefused) {
  cloud.SetAnswer([](const pb::ControlRequest& req) {
    auto resp = devcloud::Accept(req, 60, 0);
    resp.set_action(pb::CONTROL_ACTION_BLOCK_IP);
    return resp;
  });
  Start();
  int fd = Router();
  EXPECT_TRUE(Ended(fd));
  EXPECT_EQ(recs->With("Deny-listed an INVALID / UNKNOWN device").size(), 1u);
  EXPECT_EQ(cloud.DataStreams(), 0);
  // From the cache the second time.
  int fd2 = Router();
  EXPECT_TRUE(Ended(fd2));
  EXPECT_EQ(recs->With("Still blocking invalid device").size(), 1u);
  EXPECT_EQ(cloud.Lookups().size(), 1u);
}

// The cloud refuses the session's credentials on its data stream, at once (its status without
// headers) or in the middle of the session: the session ends and the operator is told.
TEST_F(ProxyTest, RefusedCredentialsOnADataStreamEndTheSession) {
  Start();
  for (bool midSession : {false, true}) {
    SCOPED_TRACE(midSession ? "mid-session" : "at open");
    // The test holds the session: its metrics outlive it. The handler may still be returning
    // when the next case begins, so it holds what it uses itself.
    auto seen = std::make_shared<gear::sync::Signal>();
    cloud.SetDataHandler([seen, midSession](grpc::ServerContext* ctx, devcloud::DataStream* rw) {
      if (midSession) {
        ctx->AddInitialMetadata("counter-up", "0");
        rw->SendInitialMetadata();
        pb::DataRequest req;
        if (!rw->Read(&req)) return grpc::Status::OK;
      }
      seen->WaitFor(10s);
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token");
    });
    const auto denied = recs->With("Permission denied - CHECK YOUR CREDENTIALS").size();
    int fd = Router();
    WriteAll(fd, "OPEN");
    auto s = OnlyData();
    ASSERT_TRUE(s);
    seen->Fire();
    EXPECT_TRUE(Ended(fd));
    EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }));
    EXPECT_EQ(s->MetricsForTest().DeniedErrorsTotal.Value(), 1);
    auto told = recs->With("Permission denied - CHECK YOUR CREDENTIALS");
    ASSERT_EQ(told.size(), denied + 1);
    EXPECT_EQ(told.back()["l"], "error");
    EXPECT_EQ(told.back()["error"], "rpc error: code = Unauthenticated desc = bad token");
    EXPECT_EQ(told.back()["component"], "proxy/client-data");
  }
  EXPECT_TRUE(recs->With("Could not fetch server headers").empty());
}

// A session's first stream sends the router's bytes without waiting for the cloud's headers (a
// round trip sooner on a long link): a cloud that reads before it answers gets them. Its count
// must be 0 there; any other cannot be squared with what was sent and ends the session.
TEST_F(ProxyTest, TheFirstStreamSendsBeforeTheCloudsHeaders) {
  Start();
  for (const char* count : {"0", "3"}) {
    SCOPED_TRACE(count);
    const bool ok = std::string(count) == "0";
    cloud.SetDataHandler([count](grpc::ServerContext* ctx, devcloud::DataStream* rw) {
      pb::DataRequest req;
      if (!rw->Read(&req)) return grpc::Status::OK;
      ctx->AddInitialMetadata("counter-up", count);
      rw->SendInitialMetadata();
      pb::DataResponse echo;
      for (const auto& c : req.data()) echo.add_data(c);
      rw->Write(echo);
      while (rw->Read(&req)) {
      }
      return grpc::Status::OK;
    });
    int fd = Router();
    WriteAll(fd, "OPEN");
    if (ok) {
      EXPECT_EQ(ReadN(fd, 4, 10s), "OPEN");
      ::shutdown(fd, SHUT_WR);
    } else {
      EXPECT_TRUE(Ended(fd));
      EXPECT_EQ(recs->With("counter-up does not match, killing session").size(), 1u);
    }
    EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }));
  }
}

// A failed write reports how the call ended, which the cloud says when the call is over.
// A knock whose lookup waits for the cloud holds nothing up: the accept task goes on (another
// router's session comes up meanwhile), and the knock is settled when the lookup times out.
TEST_F(ProxyTest, AKnockWaitingForTheCloudHoldsUpNothing) {
  cfg.controlTiming.requestTimeout = 3s;
  const bgp::IP knocker = bgp::IP::From4({127, 0, 0, 9});
  // The cloud answers until the fixture goes, after this body: the answer keeps its own copy.
  cloud.SetAnswer([silent = knocker.String()](
                      const pb::ControlRequest& req) -> std::optional<pb::ControlResponse> {
    if (req.device_ip() == silent) return std::nullopt;  // never answered
    return devcloud::Accept(req, 60, 0);
  });
  Start();
  ASSERT_TRUE(Eventually([&] { return cli->Control() && cli->Control()->Status().connected; }));

  const auto before = std::chrono::steady_clock::now();
  cli->HandleKnockForTest(terminator::DoorKnock{bgp::AFI_IP4, knocker, 40000, kLoop4, port});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  int fd = Router();
  WriteAll(fd, "x");
  const std::string sessid = data.OnlySession();
  EXPECT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes == "x"; }));
  EXPECT_EQ(cli->MetricsForTest().KnocksWithoutKeyTotal.Value(), 0);

  EXPECT_TRUE(
      Eventually([&] { return cli->MetricsForTest().KnocksWithoutKeyTotal.Value() == 1; }, 10s));
  // The record follows the count.
  EXPECT_TRUE(Eventually([&] { return !recs->With("Could not fetch device params").empty(); }));
}

TEST_F(ProxyTest, FailedSendReportsHowTheCallEnded) {
  std::atomic<bool> fail{true};
  cfg.dataTiming.pause = 10ms;
  cloud.SetDataHandler([](grpc::ServerContext* ctx, devcloud::DataStream* rw) {
    ctx->AddInitialMetadata("counter-up", "0");
    rw->SendInitialMetadata();
    pb::DataRequest req;
    while (rw->Read(&req)) {
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away");
  });
  Start();
  // Before the router connects: its session's first send fails.
  cli->SetSendFaultForTest([&](const ClientData&, const DataRequest&) {
    return fail.exchange(false) ? Client::SendFault::kBeforeWrite : Client::SendFault::kNone;
  });
  int fd = Router();
  WriteAll(fd, "OPEN");
  ASSERT_TRUE(Eventually([&] { return !recs->With("gRPC send error").empty(); }));
  auto failed = recs->With("gRPC send error")[0];
  EXPECT_EQ(failed["l"], "info");
  EXPECT_EQ(failed["error"], "rpc error: code = Unavailable desc = going away");
}

TEST_F(ProxyTest, StopKillsLiveSessionsAndClosesPooledConnections) {
  cfg.Multi = 2;
  Start();
  std::vector<int> routers;
  for (int i = 0; i < 3; i++) {
    routers.push_back(Router());
    WriteAll(routers.back(), "r" + std::to_string(i));
  }
  ASSERT_TRUE(data.WaitFor([&] {
    if (data.sessions.size() != 3) return false;
    for (auto& [id, s] : data.sessions) {
      if (s.received != 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(cli->PoolForTest()->AvailForTest() + cli->PoolForTest()->FullForTest(), 2u);

  cli->Stop();
  EXPECT_TRUE(cli->SessionsForTest().empty());
  // The KILLs were written before Stop returned; the cloud may still be reading them.
  EXPECT_TRUE(data.WaitFor([&] {
    for (auto& [id, s] : data.sessions) {
      if (s.reqs.size() < 2) return false;
    }
    return true;
  }));
  {
    std::lock_guard lock(data.mu);
    for (auto& [id, s] : data.sessions) {
      ASSERT_EQ(s.reqs.size(), 2u) << id;
      EXPECT_EQ(s.reqs[1].action(), pb::DATA_ACTION_KILL);
      EXPECT_EQ(s.reqs[1].data_size(), 0);
    }
  }
  EXPECT_EQ(cli->PoolForTest()->AvailForTest() + cli->PoolForTest()->FullForTest(), 0u);
  EXPECT_EQ(recs->With("Sent KILL").size(), 3u);
  for (int fd : routers) EXPECT_TRUE(Ended(fd));
}

TEST_F(ProxyTest, AdminViewsWhileSessionsAreLive) {
  auto srv = admin::NewServer(gear::sync::Context::Background(), "peerway-agent", "127.0.0.1:0",
                              gear::logger::Logger());
  ASSERT_TRUE(srv.ok());
  auto [actx, acancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto run = gear::sync::Go("admin", [&, c = actx] { (void)(*srv)->Run(c); });
  ASSERT_TRUE((*srv)->OnlineForTest().WaitFor(5s));
  std::string addr = (*srv)->ListenAddrForTest();
  int aport = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto get = [&](const std::string& path) {
    auto r = gear::http::testing::Do(aport, "GET", path);
    EXPECT_TRUE(r.ok());
    return std::make_pair(r->status, Json::parse(r->body));
  };

  Start(srv->get());
  ASSERT_TRUE(Eventually([&] { return cli->Control()->Status().connected; }));
  auto [code0, empty] = get("/admin/sessions");
  EXPECT_EQ(code0, 200);
  EXPECT_EQ(empty.dump(), R"({"NumSessions":0,"Sessions":null})");

  auto [code1, status] = get("/admin/status");
  EXPECT_EQ(code1, 200);
  EXPECT_EQ(status["InstanceID"], cli->InstanceForTest());
  EXPECT_EQ(status["ControlStream"]["Connected"], true);
  EXPECT_EQ(status["Heartbeats"]["LastTx"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(status["Heartbeats"]["MsSinceLastTx"], 9223372036854LL);
  EXPECT_EQ(status["Config"]["ProxyTarget"], cloud.Target());
  EXPECT_EQ(status["Config"]["APIEmail"], "me@example.com");
  EXPECT_EQ(status["Config"]["MD5Enabled"], false);
  EXPECT_EQ(status.dump().find("s3cret"), std::string::npos);

  int a = Router();
  int b = Router();
  WriteAll(a, "1");
  WriteAll(b, "2");
  ASSERT_TRUE(data.WaitFor([&] {
    int n = 0;
    for (auto& [id, s] : data.sessions) n += static_cast<int>(s.received);
    return n == 2;
  }));
  // A first stream's bytes reach the cloud before its headers reach the session.
  ASSERT_TRUE(Eventually([&] {
    auto all = cli->SessionsForTest();
    return all.size() == 2 && all[0]->StreamConnected() && all[1]->StreamConnected();
  }));
  auto [code2, list] = get("/admin/sessions");
  EXPECT_EQ(code2, 200);
  EXPECT_EQ(list["NumSessions"], 2);
  ASSERT_EQ(list["Sessions"].size(), 2u);
  // A time that is set reads as RFC 3339 with a fraction of a second and the zone.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{1,9}(Z|[+-]\d\d:\d\d))");
  for (auto& s : list["Sessions"]) {
    EXPECT_EQ(s["Peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(s["Connected"], true);
    EXPECT_TRUE(s["DurationMs"].is_number_integer());
    EXPECT_GE(s["DurationMs"].get<std::int64_t>(), 0);
    EXPECT_LT(s["DurationMs"].get<std::int64_t>(), 60'000);
    EXPECT_TRUE(std::regex_match(s["Time"].get<std::string>(), rfc3339)) << s["Time"];
  }
  auto since = get("/admin/status").second["ControlStream"];
  EXPECT_TRUE(std::regex_match(since["Since"].get<std::string>(), rfc3339)) << since;
  EXPECT_LT(since["DurationMs"].get<std::int64_t>(), 60'000);
  EXPECT_EQ(get("/admin/status").second["ActiveSessions"], 2);

  auto [code3, one] = get("/admin/sessions/127.0.0.1");
  EXPECT_EQ(code3, 200);
  EXPECT_EQ(one["ServerMetadata"]["counter-up"], Json::array({"0"}));
  EXPECT_EQ(one["SessionID"].get<std::string>().size(), 36u);
  EXPECT_TRUE(data.sessions.count(one["SessionID"].get<std::string>()));

  auto [code4, bad] = get("/admin/sessions/not-an-ip");
  EXPECT_EQ(code4, 400);
  EXPECT_EQ(bad["message"], "invalid peer IP: not-an-ip");
  auto [code5, unknown] = get("/admin/sessions/::ffff:127.0.0.1");
  EXPECT_EQ(code5, 404);
  EXPECT_EQ(unknown["message"], "unknown peer IP: ::ffff:127.0.0.1");

  cli->Stop();
  acancel();
  run.Join();
}

TEST(ClientStartTest, ListenerFailureUndoesAPartialStart) {
  TestCloud cloud;
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("start")});
  auto recs = std::make_shared<Records>();
  ClientConfig cfg;
  cfg.Listen = {"127.0.0.1:0"};
  cfg.DisableMD5Support = false;
  cfg.KnockInterface = "no-such-dev0";
  cfg.Target = cloud.Target();
  cfg.Insecure = true;
  Client cli(cfg);
  auto err =
      cli.Start(gear::sync::Context::Background(), *metMan, nullptr, gear::logger::Logger(recs));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to initialize connection listener: ", 0), 0u)
      << err.Message();
  // Everything started was stopped again: no control channel, no task; a second Stop is harmless.
  EXPECT_EQ(cli.Control(), nullptr);
  EXPECT_EQ(cli.TasksForTest().Count(), 0);
  cli.Stop();
  EXPECT_TRUE(recs->With("gRPC control stream died").empty());
}

TEST(ClientStartTest, UnreachableTargetStillStarts) {
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("start")});
  ClientConfig cfg;
  cfg.Listen = {"127.0.0.1:0"};
  cfg.DisableMD5Support = true;
  cfg.Target = "127.0.0.1:1";
  cfg.Insecure = true;
  Client cli(cfg);
  ASSERT_FALSE(
      cli.Start(gear::sync::Context::Background(), *metMan, nullptr, gear::logger::Logger()));
  EXPECT_EQ(cli.InstanceForTest().size(), 36u);
  EXPECT_EQ(cli.LabelsForTest().at("instance"), cli.InstanceForTest());
  cli.Stop();
}

}  // namespace
}  // namespace peerway::proxy
