// The just-in-time TCP-MD5 path end to end on loopback, in a private network namespace: a router
// signing with a key only the cloud knows gets in once its first SYN was seen.

#include <gtest/gtest.h>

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

TEST(ClientMD5Test, KnockInstallsTheKeyAndTheRetransmittedSynGetsIn) {
  TestCloud cloud;
  DataSide data(cloud);
  cloud.SetAnswer([](const pb::ControlRequest& req) {
    auto resp = devcloud::Accept(req, 60, 0);
    resp.set_tcp_md5("jit-secret");
    return resp;
  });
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("md5")});
  auto recs = std::make_shared<Records>();
  Client cli;
  cli.Listen = {"127.0.0.1:1793"};
  cli.DisableMD5Support = false;
  cli.KnockInterface = "any";
  cli.Target = cloud.Target();
  cli.Insecure = true;
  cli.controlTiming.keepalive = 1h;
  ASSERT_FALSE(
      cli.Start(gear::sync::Context::Background(), *metMan, nullptr, gear::logger::Logger(recs)));
  ASSERT_TRUE(Eventually([&] {
    auto ml = cli.ListenerForTest();
    return ml && ml->Metrics().Listeners.Value() == 1;
  }));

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
  cli.Stop();
}

}  // namespace
}  // namespace peerway::proxy
