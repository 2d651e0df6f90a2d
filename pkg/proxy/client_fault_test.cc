// Faults injected through the development cloud while sessions run: control answers late, lost
// or refused, data streams ended before their headers, a KILL with chunks, and the whole cloud
// restarted under many sessions. Each ends in a bounded time: the session works again, or it ends
// and the router's connection closes. Timings are shortened; the production ones scale them.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/terminator/test_util.h"
#include "tools/devcloud/dev_cloud.h"

namespace peerway::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;
using terminator::testing::Eventually;

// What became of a router's connection once it wrote a probe.
enum class Outcome { kEchoed, kEnded, kHung, kCorrupt };

std::string Name(Outcome o) {
  switch (o) {
    case Outcome::kEchoed:
      return "echoed";
    case Outcome::kEnded:
      return "ended";
    case Outcome::kHung:
      return "hung";
    case Outcome::kCorrupt:
      return "corrupt";
  }
  return "?";
}

// Writes `probe` and waits up to `limit` for the echo or the end of the connection.
Outcome Probe(int fd, const std::string& probe, std::chrono::milliseconds limit) {
  WriteAll(fd, probe);
  const std::string got = ReadN(fd, probe.size(), limit);
  if (got == probe) return Outcome::kEchoed;
  if (probe.compare(0, got.size(), got) != 0) return Outcome::kCorrupt;
  return Ended(fd, 100ms) ? Outcome::kEnded : Outcome::kHung;
}

class FaultTest : public ::testing::Test {
 protected:
  // The cloud on `listen`, echoing every router; answers usable for `ttl` seconds.
  void StartCloud(const std::string& listen = "127.0.0.1:0", std::uint32_t ttl = 60) {
    devcloud::DevCloudOptions o;
    o.grpc_listen = listen;
    o.log = [](std::string_view) {};
    o.seed = 3;
    devcloud::DeviceEntry e;
    e.ttl_seconds = ttl;
    cloud = std::make_unique<devcloud::DevCloud>(o, devcloud::DeviceTable(e));
    ASSERT_FALSE(cloud->Start());
  }
  static ClientConfig Config() {
    ClientConfig c;
    c.Email = "e@example.com";
    c.Token = "t";
    c.controlTiming.keepalive = 1h;
    c.controlTiming.backoffUnit = 50ms;
    c.controlTiming.requestTimeout = 1s;
    c.controlTiming.lookupConnectWait = 1s;
    c.dataTiming.fetchRetry = 100ms;
    c.dataTiming.fetchDeadline = 3s;
    c.dataTiming.pause = 100ms;
    c.dataTiming.drain = 1s;
    return c;
  }
  // Makes the agent's client from cfg (as the test adjusted it) and starts it.
  void StartAgent() {
    port = StartOnLoopback(cli, cfg, cloud->Target(), *metMan, gear::logger::Logger(recs));
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (cli) cli->Stop();
    for (int fd : fds) ::close(fd);
  }
  // A router connecting from `from`, a loopback address.
  int Router(const bgp::IP& from = bgp::IP::From4({127, 0, 0, 1})) {
    int fd =
        terminator::testing::ConnectTCP(bgp::IP::From4({127, 0, 0, 1}), port, "", 3000ms, from);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  nlohmann::ordered_json Data() { return cloud->Status()["data"]; }

  std::unique_ptr<devcloud::DevCloud> cloud;
  std::unique_ptr<gear::metrics::Manager> metMan =
      gear::metrics::NewManager({gear::metrics::WithServiceName("fault")});
  std::shared_ptr<Records> recs = std::make_shared<Records>();
  ClientConfig cfg = Config();
  std::unique_ptr<Client> cli;  // made by StartAgent
  std::uint16_t port = 0;
  std::vector<int> fds;
};

// Every router is asked for afresh (answers are not reusable), so every session meets the fault.
// A late answer still serves the retried lookup; lost answers are retried until one arrives or
// the lookup deadline ends the session. Each case's router has an address of its own: an answer
// still late from an earlier case serves only that case's router.
TEST_F(FaultTest, LateOrLostControlAnswersBringTheSessionUpOrEndItInTime) {
  struct Case {
    const char* name;
    std::uint8_t router;  // the router's address is 127.0.0.<router>
    std::chrono::milliseconds delay;
    double drop;
    Outcome want;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      // Past the 1 s lookup timeout: the first lookup fails, the retry gets the late answer.
      {"late", 1, 1500ms, 0, Outcome::kEchoed, 4s},
      {"half lost", 2, 0ms, 0.5, Outcome::kEchoed, 4s},
      // Lookups for 3 s, the last one timing out 1 s later, then the router is let go.
      {"all lost", 3, 0ms, 1, Outcome::kEnded, 6s},
  };
  StartCloud("127.0.0.1:0", 0);
  StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devcloud::Faults f;
    f.control_delay = c.delay;
    f.control_drop = c.drop;
    cloud->SetFaults(f);
    const auto start = Clock::now();
    const Outcome got = Probe(Router(bgp::IP::From4({127, 0, 0, c.router})),
                              std::string("hello ") + c.name, c.within);
    EXPECT_EQ(Name(got), Name(c.want));
    EXPECT_LT(Clock::now() - start, c.within);
  }
  EXPECT_GE(cloud->Status()["control"]["dropped_answers"].get<int>(), 4);
}

// Refused credentials in the middle: the sessions' next streams are refused and the sessions end;
// the control stream, once ended, is refused on every retry; when the cloud takes the credentials
// again, the control stream and new sessions come back.
TEST_F(FaultTest, CredentialsRefusedMidSessionEndSessionsAndControlRecovers) {
  StartCloud();
  StartAgent();
  std::vector<int> routers;
  for (int i = 0; i < 3; i++) {
    routers.push_back(Router());
    ASSERT_EQ(Name(Probe(routers.back(), "before", 5s)), Name(Outcome::kEchoed));
  }
  devcloud::Faults f;
  f.refuse_credentials = true;
  cloud->SetFaults(f);
  EXPECT_EQ(cloud->Restart("127.0.0.1"), 3);
  for (int fd : routers) EXPECT_TRUE(Ended(fd, 5s));
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }, 5s));
  EXPECT_EQ(recs->With("Permission denied - CHECK YOUR CREDENTIALS").size(), 3u);

  EXPECT_EQ(cloud->EndControlStreams(), 1);
  EXPECT_TRUE(Eventually(
      [&] { return recs->With("Permission denied - CHECK YOUR CREDENTIALS").size() >= 5; }, 5s));
  EXPECT_EQ(Name(Probe(Router(), "while refused", 8s)), Name(Outcome::kEnded));

  cloud->SetFaults({});
  EXPECT_TRUE(Eventually([&] { return cloud->Status()["control"]["open"] == 1; }, 10s));
  EXPECT_EQ(Name(Probe(Router(), "after", 5s)), Name(Outcome::kEchoed));
}

// A data stream the cloud ends before its headers cannot carry the session: the session ends
// at once, whether it was running or just starting, and the next ones work once the cloud does.
TEST_F(FaultTest, DataStreamsEndedWithoutHeadersEndTheirSessions) {
  StartCloud();
  StartAgent();
  int running = Router();
  ASSERT_EQ(Name(Probe(running, "before", 5s)), Name(Outcome::kEchoed));
  devcloud::Faults f;
  f.drop_data_streams = true;
  cloud->SetFaults(f);
  EXPECT_EQ(cloud->Restart("127.0.0.1"), 1);
  EXPECT_TRUE(Ended(running, 5s));
  EXPECT_EQ(Name(Probe(Router(), "new", 5s)), Name(Outcome::kEnded));
  EXPECT_EQ(recs->With("Could not fetch server headers").size(), 2u);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }, 5s));

  cloud->SetFaults({});
  EXPECT_EQ(Name(Probe(Router(), "after", 5s)), Name(Outcome::kEchoed));
}

// The cloud's last words reach the router before its connection closes, and the router's next
// connection asks the cloud again.
TEST_F(FaultTest, KillWithChunksReachesTheRouterBeforeTheEnd) {
  StartCloud();
  StartAgent();
  int fd = Router();
  ASSERT_EQ(Name(Probe(fd, "before", 5s)), Name(Outcome::kEchoed));
  const int lookups = cloud->Status()["control"]["lookups"];
  const std::string notification(64, '\xff');
  EXPECT_EQ(cloud->Kill("127.0.0.1", notification), 1);
  EXPECT_EQ(ReadN(fd, notification.size(), 5s), notification);
  EXPECT_TRUE(Ended(fd, 5s));
  EXPECT_EQ(Name(Probe(Router(), "again", 5s)), Name(Outcome::kEchoed));
  EXPECT_EQ(cloud->Status()["control"]["lookups"], lookups + 1);
}

// The cloud goes down and comes back on the same address under many sessions. A session that had
// exchanged messages cannot be resumed by a cloud that forgot it: it is killed. A session with
// nothing exchanged yet resumes. None hangs, and the agent keeps exactly the resumed ones.
// An outage holds a session: its router's connection stays while the cloud is gone. A router that
// leaves meanwhile ends its session at once: nothing it sent can reach the cloud before it is
// back.
TEST_F(FaultTest, ARouterLeavingWhileTheCloudIsGoneEndsItsSessionAtOnce) {
  StartCloud();
  cfg.dataTiming.fetchDeadline = 60s;
  cfg.controlTiming.lookupConnectWait = 60s;
  StartAgent();
  int fd = Router();
  ASSERT_EQ(Name(Probe(fd, "before", 5s)), Name(Outcome::kEchoed));
  cloud.reset();  // gone for good
  ASSERT_TRUE(Eventually([&] {
    auto all = cli->SessionsForTest();
    return all.size() == 1 && !all[0]->StreamConnected();
  }));
  EXPECT_FALSE(Ended(fd, 2s));
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }, 2s));
  EXPECT_EQ(recs->With("Router gone while the cloud is out of reach, ending session").size(), 1u);
  EXPECT_TRUE(Ended(fd));
}

TEST_F(FaultTest, WholeCloudRestartedUnderManySessions) {
  constexpr int kSessions = 40;
  constexpr int kSilent = 10;  // the first ten exchange nothing before the restart
  StartCloud();
  // The cloud is back within the pause, so streams reopen on it rather than on a closed port.
  cfg.dataTiming.pause = 1500ms;
  StartAgent();
  const std::string addr = cloud->Target();
  std::vector<int> routers;
  for (int i = 0; i < kSessions; i++) routers.push_back(Router());
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = cli->SessionsForTest();
        int up = 0;
        for (const auto& s : all) up += s->StreamConnected() ? 1 : 0;
        return up == kSessions;
      },
      20s));
  for (int i = kSilent; i < kSessions; i++) {
    ASSERT_EQ(Name(Probe(routers[i], "before " + std::to_string(i), 5s)), Name(Outcome::kEchoed));
  }

  const auto start = Clock::now();
  cloud.reset();  // stops it
  StartCloud(addr);
  std::vector<Outcome> got(kSessions);
  std::vector<std::thread> probes;
  for (int i = 0; i < kSessions; i++) {
    probes.emplace_back([&, i] { got[i] = Probe(routers[i], "after " + std::to_string(i), 15s); });
  }
  for (auto& t : probes) t.join();
  const auto took = Clock::now() - start;

  int echoed = 0;
  for (int i = 0; i < kSessions; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Name(got[i]), Name(i < kSilent ? Outcome::kEchoed : Outcome::kEnded));
    echoed += got[i] == Outcome::kEchoed ? 1 : 0;
  }
  EXPECT_TRUE(
      Eventually([&] { return static_cast<int>(cli->SessionsForTest().size()) == echoed; }, 10s));
  EXPECT_EQ(Data()["kills_sent"], kSessions - kSilent);
  std::printf("cloud restart: %d sessions decided in %.1f s, %d resumed\n", kSessions,
              std::chrono::duration<double>(took).count(), echoed);
}

}  // namespace
}  // namespace peerway::proxy
