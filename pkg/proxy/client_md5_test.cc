// The just-in-time TCP-MD5 path end to end on loopback, in a private network namespace: a router
// signing with a key only the cloud knows gets in once its first SYN was seen.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/terminator/test_util.h"

namespace peerway::proxy {
namespace {

using devcloud::TestCloud;
using namespace std::chrono_literals;
using namespace testing;
using terminator::testing::ConnectTCP;
using terminator::testing::Eventually;

// Makes `cli` from `cfg` with MD5 support (knocks from SYNs captured on any interface), listening
// on the addresses in order, against the cloud, and starts it; returns once every listener is up.
void StartWithKnocks(std::unique_ptr<Client>& cli, ClientConfig cfg, const TestCloud& cloud,
                     gear::metrics::Manager& metMan, std::shared_ptr<Records> recs,
                     std::vector<std::string> listen) {
  const std::size_t listeners = listen.size();
  cfg.Listen = std::move(listen);
  cfg.DisableMD5Support = false;
  cfg.KnockInterface = "any";
  cfg.Target = cloud.Target();
  cfg.Insecure = true;
  cfg.controlTiming.keepalive = 1h;
  cli = std::make_unique<Client>(std::move(cfg));
  ASSERT_FALSE(
      cli->Start(gear::sync::Context::Background(), metMan, nullptr, gear::logger::Logger(recs)));
  ASSERT_TRUE(Eventually([&] {
    auto ml = cli->ListenerForTest();
    return ml && ml->Metrics().Listeners.Value() == static_cast<double>(listeners);
  }));
}

// The cloud knows every router, with the key "jit-secret", for 60 s.
void AnswerWithTheKey(TestCloud& cloud) {
  cloud.SetAnswer([](const pb::ControlRequest& req) {
    auto resp = devcloud::Accept(req, 60, 0);
    resp.set_tcp_md5("jit-secret");
    return resp;
  });
}

TEST(ClientMD5Test, KnockInstallsTheKeyAndTheRetransmittedSynGetsIn) {
  TestCloud cloud;
  DataSide data(cloud);
  AnswerWithTheKey(cloud);
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("md5")});
  auto recs = std::make_shared<Records>();
  std::unique_ptr<Client> cli;
  ASSERT_NO_FATAL_FAILURE(StartWithKnocks(cli, {}, cloud, *metMan, recs, {"127.0.0.1:1793"}));

  const bgp::IP loop = bgp::IP::From4({127, 0, 0, 1});
  // The first signed SYN is dropped (no key yet) and knocks; the retransmission gets in.
  int fd = ConnectTCP(loop, 1793, "jit-secret", 6000ms);
  ASSERT_GE(fd, 0);
  WriteAll(fd, "OPEN");
  std::string sessid = data.OnlySession();
  EXPECT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes == "OPEN"; }));

  auto updated = recs->With("Updated connection MD5 password");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["knock"]["SrcIP"], "127.0.0.1");
  EXPECT_EQ(updated[0]["knock"]["DstPort"], 1793);
  EXPECT_EQ(updated[0]["params"]["tcp_md5"], "UkVEQUNURUQ=");  // "REDACTED"
  // The session's own lookup was a cache hit: one request in all.
  EXPECT_EQ(cloud.Lookups().size(), 1u);
  {
    std::lock_guard lock(recs->mu);
    for (const auto& r : recs->recs) {
      EXPECT_EQ(r.dump().find("aml0LXNlY3JldA"), std::string::npos);  // base64 of the key
      EXPECT_EQ(r.dump().find("jit-secret"), std::string::npos);
    }
  }
  ::close(fd);
  cli->Stop();
}

// What the accept task does with the doorbell's knocks, driven by real signed and unsigned SYNs:
// a refused router gets no key, a failed lookup changes nothing, a second knock within the
// answer's life is served from the cache, and an answer without a key removes the router's key.
// Every knock that leaves the router without a key is counted.
TEST(ClientMD5Test, KnocksThroughTheDoorbell) {
  const bgp::IP loop = bgp::IP::From4({127, 0, 0, 1});
  const bgp::IP other = bgp::IP::From4({127, 0, 0, 2});
  enum class Answer { kBlock, kSilence, kKey };
  std::atomic<Answer> answer{Answer::kBlock};
  TestCloud cloud;
  DataSide data(cloud);
  cloud.SetAnswer([&](const pb::ControlRequest& req) -> std::optional<pb::ControlResponse> {
    if (req.device_ip() == "127.0.0.2") return devcloud::Accept(req, 0, 0);  // no key
    switch (answer.load()) {
      case Answer::kBlock: {
        auto resp = devcloud::Accept(req, 0, 0);
        resp.set_action(pb::CONTROL_ACTION_BLOCK_IP);
        return resp;
      }
      case Answer::kSilence:
        return std::nullopt;
      case Answer::kKey:
        break;
    }
    auto resp = devcloud::Accept(req, 60, 0);
    resp.set_tcp_md5("jit-secret");
    return resp;
  });
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("md5")});
  auto recs = std::make_shared<Records>();
  ClientConfig cfg;
  cfg.controlTiming.requestTimeout = 300ms;
  std::unique_ptr<Client> cli;
  ASSERT_NO_FATAL_FAILURE(StartWithKnocks(cli, cfg, cloud, *metMan, recs, {"127.0.0.1:1794"}));
  auto lookups = [&] { return cloud.Lookups().size(); };
  auto withoutKey = [&] { return cli->MetricsForTest().KnocksWithoutKeyTotal.Value(); };

  // Refused: no key, so the signed SYN and its retransmissions stay dropped.
  EXPECT_EQ(ConnectTCP(loop, 1794, "jit-secret", 1500ms), -1);
  auto dropped = recs->With("Server asked to drop connection");
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped[0]["knock"]["SrcIP"], "127.0.0.1");
  EXPECT_TRUE(recs->With("Updated connection MD5 password").empty());
  const auto refusedWithoutKey = withoutKey();
  EXPECT_GE(refusedWithoutKey, 1);

  // The cloud does not answer: the lookup fails and no key is set.
  answer = Answer::kSilence;
  EXPECT_EQ(ConnectTCP(loop, 1794, "jit-secret", 1500ms), -1);
  auto failed = recs->With("Could not fetch device params");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["l"], "warn");
  EXPECT_EQ(failed[0]["knock"]["DstPort"], 1794);
  EXPECT_TRUE(recs->With("Updated connection MD5 password").empty());
  EXPECT_TRUE(Eventually([&] { return withoutKey() > refusedWithoutKey; }));

  // Accepted: the first knock asks and installs the key; the session's lookup is a cache hit.
  answer = Answer::kKey;
  int fd = ConnectTCP(loop, 1794, "jit-secret", 6000ms);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().size() == 1; }));
  EXPECT_EQ(recs->With("Updated connection MD5 password").size(), 1u);
  const auto asked = lookups();
  // The session ends and takes the key with it; the router's next knock is served from the
  // cache, which sets the key again without a word.
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return cli->SessionsForTest().empty(); }, 5s));
  const auto keyedWithoutKey = withoutKey();
  fd = ConnectTCP(loop, 1794, "jit-secret", 6000ms);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(recs->With("Updated connection MD5 password").size(), 1u);
  EXPECT_EQ(lookups(), asked);
  EXPECT_EQ(withoutKey(), keyedWithoutKey);

  // A router with a key whose answer now carries none: its unsigned SYN is dropped and knocks,
  // the knock removes the key, and the retransmission gets in.
  terminator::DoorKnock knock{bgp::AFI_IP4, other, 0, loop, 1794};
  ASSERT_FALSE(cli->ListenerForTest()->SetMD5Password(knock, "old-secret"));
  int fd2 = ConnectTCP(loop, 1794, "", 6000ms, other);
  ASSERT_GE(fd2, 0);
  auto updated = recs->With("Updated connection MD5 password");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1]["knock"]["SrcIP"], "127.0.0.2");
  EXPECT_FALSE(updated[1]["params"].contains("tcp_md5"));
  EXPECT_GT(withoutKey(), keyedWithoutKey);
  ::close(fd2);
  ::close(fd);
  cli->Stop();
}

// Sets the namespace's per-socket option memory (which TCP-MD5 keys are charged to) for the
// life of the guard.
class OptionMemoryLimit {
 public:
  explicit OptionMemoryLimit(long bytes) {
    std::ifstream(kPath) >> saved_;
    Write(bytes);
  }
  ~OptionMemoryLimit() { Write(saved_); }

 private:
  static constexpr const char* kPath = "/proc/sys/net/core/optmem_max";
  static void Write(long bytes) { std::ofstream(kPath) << bytes << "\n"; }
  long saved_ = 0;
};

// Keys go to the listeners in listening order and stop at the first that refuses one: here the
// first listener has used up its option memory on other routers' keys, so the router knocking at
// the second listener gets no key there either, until the first can take it again.
TEST(ClientMD5Test, AKeyRefusedByTheFirstListenerIsNotSetOnTheNext) {
  TestCloud cloud;
  DataSide data(cloud);
  AnswerWithTheKey(cloud);
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("md5")});
  auto recs = std::make_shared<Records>();
  std::unique_ptr<Client> cli;
  ASSERT_NO_FATAL_FAILURE(
      StartWithKnocks(cli, {}, cloud, *metMan, recs, {"0.0.0.0:1795", "127.0.0.1:1796"}));
  const bgp::IP loop = bgp::IP::From4({127, 0, 0, 1});
  {
    // Only the wildcard listener takes keys for routers calling 127.0.0.2: fill it up.
    OptionMemoryLimit limit(4096);
    gear::errors::Error refused;
    for (std::uint8_t i = 1; i < 200 && !refused; i++) {
      terminator::DoorKnock other{bgp::AFI_IP4, bgp::IP::From4({10, 0, 0, i}), 0,
                                  bgp::IP::From4({127, 0, 0, 2}), 1795};
      refused = cli->ListenerForTest()->SetMD5Password(other, "filler");
    }
    ASSERT_TRUE(refused) << "the first listener never ran out of option memory";

    EXPECT_EQ(ConnectTCP(loop, 1796, "jit-secret", 1500ms), -1);
    auto failed = recs->With("Failed to update connection MD5 password");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0]["l"], "warn");
    EXPECT_TRUE(recs->With("Updated connection MD5 password").empty());
  }
  // With room again, the next knock (answered from the cache) reaches both listeners.
  int fd = ConnectTCP(loop, 1796, "jit-secret", 6000ms);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(cloud.Lookups().size(), 1u);
  if (fd >= 0) ::close(fd);
  cli->Stop();
}

}  // namespace
}  // namespace peerway::proxy
