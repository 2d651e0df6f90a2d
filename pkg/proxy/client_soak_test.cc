// Byte-exact soak: many sessions relay a large pseudo-random byte stream in both directions while
// the cloud asks for stream restarts at random points. Every byte must arrive exactly once and in
// order, in both directions. Against a scripted cloud, and against the development cloud echoing
// with its default resend window.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/terminator/test_util.h"
#include "tools/devcloud/dev_cloud.h"

#ifndef PEERWAY_SOAK_MB
#define PEERWAY_SOAK_MB 50
#endif

namespace peerway::proxy {
namespace {

using devcloud::TestCloud;
using namespace std::chrono_literals;
using namespace testing;

constexpr int kSessions = 20;
constexpr std::uint64_t kBytes = std::uint64_t{PEERWAY_SOAK_MB} << 20;
constexpr int kRestartsPerSession = 14;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The byte stream of one direction of one session: byte k is a function of (seed, k) alone, so
// a resent piece reads the same and any doubled, missing or moved byte shows.
void Fill(std::uint64_t seed, std::uint64_t off, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    std::uint64_t k = off + i;
    out[i] = static_cast<char>(mix(seed ^ (k >> 3)) >> ((k & 7) * 8));
  }
}
bool Matches(std::uint64_t seed, std::uint64_t off, std::string_view got) {
  std::string want(got.size(), '\0');
  Fill(seed, off, want.data(), want.size());
  return want == got;
}

// The cloud playing its side properly: its "counter-up" is what it received for the session; it
// keeps reading after a RESTART until the agent closes its side; and it resends the downstream
// messages after the agent's "counter-down".
class SoakCloud {
 public:
  struct Entry {
    bool restart = false;
    std::uint64_t end = 0;  // downstream offset after this message
  };
  struct Session {
    std::uint64_t upSeed = 0, downSeed = 0;
    std::uint64_t upBytes = 0, upMsgs = 0;
    bool corrupt = false, killed = false;
    std::vector<Entry> log;                // downstream messages sent, in order
    std::vector<std::uint64_t> restartAt;  // offsets (either direction) that trigger a RESTART
    std::size_t nextRestart = 0;
  };

  explicit SoakCloud(TestCloud& cloud) : cloud(cloud) {
    cloud.SetDataHandler(
        [this](grpc::ServerContext* ctx, devcloud::DataStream* rw) { return handle(ctx, rw); });
  }
  // The cloud's handlers use this object: the cloud stops before it goes.
  ~SoakCloud() {
    cloud.Stop();
    // The handlers' last steps, under mu, come first (Stop orders them in a way TSan cannot see).
    std::lock_guard lock(mu);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Session> sessions;      // by "session-id"
  std::map<std::string, std::string> byRouter;  // "device-port" → "session-id"
  std::atomic<int> restarts{0};

 private:
  TestCloud& cloud;

  static std::string one(const grpc::ServerContext* ctx, const char* key) {
    auto it = ctx->client_metadata().find(key);
    if (it == ctx->client_metadata().end()) return "";
    return std::string(it->second.data(), it->second.size());
  }

  // Due for a restart once either direction has passed the next restart point.
  bool due(Session& s, std::uint64_t downOff, bool already) {
    if (already || s.killed || s.nextRestart >= s.restartAt.size()) return false;
    std::uint64_t p = s.restartAt[s.nextRestart];
    if (s.upBytes < p && downOff < p) return false;
    s.nextRestart++;
    return true;
  }

  grpc::Status handle(grpc::ServerContext* ctx, devcloud::DataStream* rw) {
    const std::string sessid = one(ctx, "session-id");
    const std::string router = one(ctx, "device-port");
    const std::uint64_t counterDown = std::stoull(one(ctx, "counter-down"));
    std::uint64_t downOff = 0;
    {
      std::lock_guard lock(mu);
      Session& s = sessions[sessid];
      if (s.upSeed == 0) {
        // The router picked its seeds from its own port; the cloud learns them the same way.
        s.upSeed = mix(std::stoull(router) * 2 + 1);
        s.downSeed = mix(std::stoull(router) * 2 + 2);
        std::mt19937_64 rng(s.downSeed);
        for (int i = 0; i < kRestartsPerSession; i++) s.restartAt.push_back(rng() % kBytes);
        std::sort(s.restartAt.begin(), s.restartAt.end());
        byRouter[router] = sessid;
      }
      if (counterDown < s.log.size()) s.log.resize(counterDown);  // the rest never arrived
      for (const Entry& e : s.log) {
        if (!e.restart) downOff = e.end;
      }
      ctx->AddInitialMetadata("counter-up", std::to_string(s.upMsgs));
      cv.notify_all();
    }
    rw->SendInitialMetadata();

    // Every downstream message is logged and written under write_mu, so that the log's order is
    // the order on the wire (a resend starts right after what the agent counted).
    std::mutex write_mu;
    std::atomic<bool> stop{false};
    std::atomic<bool> restarted{false};  // set under write_mu
    auto restart = [&] {
      std::lock_guard w(write_mu);
      if (restarted) return;
      restarted = true;
      {
        std::lock_guard lock(mu);
        sessions[sessid].log.push_back({true, 0});
      }
      restarts++;
      pb::DataResponse r;
      r.set_action(pb::DATA_ACTION_RESTART);
      (void)rw->Write(r);
    };

    std::thread writer([&] {
      std::mt19937_64 rng(downOff ^ counterDown);
      std::uint64_t seed;
      {
        std::lock_guard lock(mu);
        seed = sessions[sessid].downSeed;
      }
      while (!stop && downOff < kBytes) {
        pb::DataResponse r;
        int chunks = 1 + static_cast<int>(rng() % 3);
        std::uint64_t end = downOff;
        for (int i = 0; i < chunks && end < kBytes; i++) {
          std::size_t n = std::min<std::uint64_t>(1 + rng() % 65536, kBytes - end);
          std::string c(n, '\0');
          Fill(seed, end, c.data(), n);
          end += n;
          r.add_data(std::move(c));
        }
        bool restartNow;
        {
          std::lock_guard w(write_mu);
          if (restarted) break;
          {
            std::lock_guard lock(mu);
            Session& s = sessions[sessid];
            s.log.push_back({false, end});
            restartNow = due(s, end, restarted);
          }
          if (!rw->Write(r)) break;
        }
        downOff = end;
        if (restartNow) restart();
      }
    });

    pb::DataRequest req;
    while (rw->Read(&req)) {
      bool restartNow = false;
      {
        std::lock_guard lock(mu);
        Session& s = sessions[sessid];
        s.upMsgs++;
        for (const auto& c : req.data()) {
          if (!Matches(s.upSeed, s.upBytes, c)) s.corrupt = true;
          s.upBytes += c.size();
        }
        if (req.action() == pb::DATA_ACTION_KILL) s.killed = true;
        restartNow = due(s, 0, restarted);
        cv.notify_all();
      }
      if (restartNow) restart();
    }
    stop = true;
    ctx->TryCancel();  // unblocks a writer waiting for the agent to read
    writer.join();
    return grpc::Status::OK;
  }
};

TEST(ClientSoakTest, EveryByteOnceInOrderAcrossRandomRestarts) {
  TestCloud cloud;
  SoakCloud soak(cloud);
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("soak")});
  auto recs = std::make_shared<Records>();
  ClientConfig cfg;
  cfg.controlTiming.keepalive = 1h;
  std::unique_ptr<Client> cli;
  const std::uint16_t port =
      StartOnLoopback(cli, cfg, cloud.Target(), *metMan,
                      gear::logger::Logger(recs).Level(gear::logger::Level::kInfo));
  ASSERT_NE(port, 0);

  struct Router {
    int fd = -1;
    std::uint16_t localPort = 0;
    std::uint64_t got = 0;
    bool corrupt = false, ended = false;
  };
  std::vector<Router> routers(kSessions);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSessions; i++) {
    threads.emplace_back([&, i] {
      Router& r = routers[i];
      r.fd = terminator::testing::ConnectTCP(bgp::IP::From4({127, 0, 0, 1}), port);
      if (r.fd < 0) return;
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&a), &len);
      r.localPort = ntohs(a.sin_port);
      const std::uint64_t upSeed = mix(std::uint64_t{r.localPort} * 2 + 1);
      const std::uint64_t downSeed = mix(std::uint64_t{r.localPort} * 2 + 2);
      std::thread reader([&] {
        std::string buf(1 << 17, '\0');
        while (r.got < kBytes) {
          ssize_t n = ::recv(r.fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            r.ended = true;
            return;
          }
          if (!Matches(downSeed, r.got, std::string_view(buf.data(), n))) r.corrupt = true;
          r.got += static_cast<std::uint64_t>(n);
        }
      });
      std::mt19937_64 rng(upSeed);
      std::string buf;
      for (std::uint64_t off = 0; off < kBytes;) {
        std::size_t n = std::min<std::uint64_t>(1 + rng() % 200000, kBytes - off);
        buf.resize(n);
        Fill(upSeed, off, buf.data(), n);
        WriteAll(r.fd, buf);
        off += n;
      }
      reader.join();
      ::shutdown(r.fd, SHUT_WR);  // the session ends with a KILL
    });
  }
  for (auto& t : threads) t.join();

  // Every session ends: the router closed, the agent sent its KILL.
  EXPECT_TRUE(terminator::testing::Eventually([&] { return cli->SessionsForTest().empty(); }, 60s));
  const auto took = std::chrono::steady_clock::now() - start;
  cli->Stop();

  int killed = 0;
  std::lock_guard lock(soak.mu);
  for (const Router& r : routers) {
    SCOPED_TRACE(r.localPort);
    ASSERT_GE(r.fd, 0);
    EXPECT_FALSE(r.corrupt);
    auto it = soak.byRouter.find(std::to_string(r.localPort));
    ASSERT_NE(it, soak.byRouter.end());
    const auto& s = soak.sessions[it->second];
    EXPECT_FALSE(s.corrupt);
    EXPECT_TRUE(s.killed);
    if (r.got == kBytes && s.upBytes == kBytes) continue;
    // A session the counters could not reconcile may be killed, but only with a clean prefix.
    killed++;
    EXPECT_LT(r.got, kBytes);
  }
  for (const Router& r : routers) ::close(r.fd);
  const auto mismatchRecs = recs->With("counter-up does not match, killing session");
  const int mismatches = static_cast<int>(mismatchRecs.size());
  for (const auto& m : mismatchRecs) std::printf("%s\n", m.dump().c_str());
  std::printf(
      "soak: %d sessions x %llu MiB each way, %d restarts, %d killed (%d counter "
      "mismatches), %.1f s\n",
      kSessions, static_cast<unsigned long long>(kBytes >> 20), soak.restarts.load(), killed,
      mismatches, std::chrono::duration<double>(took).count());
  EXPECT_GE(soak.restarts.load(), 200);
  EXPECT_EQ(killed, 0);
}

// The development cloud echoes every session while it restarts streams after a random share of
// the messages it relays. Its resend window is the agent's stated in-flight bound, so no session
// may be killed for a resend it cannot make, and every router reads back exactly what it wrote.
class DevCloudEchoTest : public ::testing::TestWithParam<double> {};

TEST_P(DevCloudEchoTest, EverySessionByteExactAcrossRandomRestarts) {
  constexpr int kEchoSessions = 6;
  constexpr std::uint64_t kEchoBytes = std::max<std::uint64_t>(kBytes / 2, 8u << 20);
  constexpr std::uint64_t kSlowEvery = 4u << 20;
  devcloud::DevCloudOptions o;
  o.grpc_listen = "127.0.0.1:0";
  o.log = [](std::string_view) {};
  o.seed = 7;
  o.faults.restart_random = GetParam();
  devcloud::DevCloud cloud(o, devcloud::DeviceTable());  // echo for every router
  ASSERT_FALSE(cloud.Start());

  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("echo")});
  ClientConfig cfg;
  cfg.Email = "e@example.com";
  cfg.Token = "t";
  cfg.controlTiming.keepalive = 1h;
  cfg.dataTiming.pause = 100ms;
  std::unique_ptr<Client> cli;
  const std::uint16_t port = StartOnLoopback(cli, cfg, cloud.Target(), *metMan,
                                             gear::logger::Logger(std::make_shared<Records>()));
  ASSERT_NE(port, 0);

  struct Echoed {
    std::uint64_t got = 0;
    bool corrupt = false;
  };
  std::vector<Echoed> echoed(kEchoSessions);
  std::vector<std::thread> routers;
  for (int i = 0; i < kEchoSessions; i++) {
    routers.emplace_back([&, i] {
      int fd = terminator::testing::ConnectTCP(bgp::IP::From4({127, 0, 0, 1}), port);
      if (fd < 0) return;
      const std::uint64_t seed = mix(static_cast<std::uint64_t>(i) + 1);
      std::thread reader([&] {
        std::string buf(1 << 17, '\0');
        Echoed& e = echoed[i];
        while (e.got < kEchoBytes) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) return;
          if (!Matches(seed, e.got, std::string_view(buf.data(), n))) e.corrupt = true;
          const std::uint64_t before = e.got;
          e.got += static_cast<std::uint64_t>(n);
          // Every other router is slow now and then: the stream waits for it while the cloud
          // goes on sending, which fills what is in flight.
          if (i % 2 == 1 && before / kSlowEvery != e.got / kSlowEvery) {
            std::this_thread::sleep_for(100ms);
          }
        }
      });
      std::mt19937_64 rng(seed);
      std::string buf;
      for (std::uint64_t off = 0; off < kEchoBytes;) {
        std::size_t n = std::min<std::uint64_t>(1 + rng() % 200000, kEchoBytes - off);
        buf.resize(n);
        Fill(seed, off, buf.data(), n);
        WriteAll(fd, buf);
        off += n;
      }
      reader.join();
      ::close(fd);
    });
  }
  for (auto& t : routers) t.join();
  EXPECT_TRUE(terminator::testing::Eventually([&] { return cli->SessionsForTest().empty(); }, 30s));
  cli->Stop();

  for (int i = 0; i < kEchoSessions; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(echoed[i].got, kEchoBytes);
    EXPECT_FALSE(echoed[i].corrupt);
  }
  const auto data = cloud.Status()["data"];
  std::printf("echo at %.1f: %d sessions x %llu MiB, %s\n", GetParam(), kEchoSessions,
              static_cast<unsigned long long>(kEchoBytes >> 20), data.dump().c_str());
  EXPECT_EQ(data["window_overruns"], 0);
  EXPECT_EQ(data["kills_sent"], 0);
  EXPECT_EQ(data["kills_received"], kEchoSessions);
  EXPECT_GT(data["restarts_sent"].get<int>(), 0);
}

INSTANTIATE_TEST_SUITE_P(RestartShares, DevCloudEchoTest, ::testing::Values(0.1, 0.3));

}  // namespace
}  // namespace peerway::proxy
