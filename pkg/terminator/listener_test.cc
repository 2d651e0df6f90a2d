/*
 * Runs real listeners on loopback and judges them mostly by what a client sees: whether a connect
 * completes with a given key, family or address. Most tests bind to port 0 and read the chosen
 * port back, so they need no fixed port. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around SetMD5Password or Close means success. The key tests need a kernel with
 * TCP-MD5 support.
 */
#include "pkg/terminator/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/terminator/test_util.h"

namespace peerway::terminator {
namespace {

using testing::ConnectTCP;

const bgp::IP kLoop4 = bgp::IP::From4({127, 0, 0, 1});
const bgp::IP kLoop6 = bgp::IP::Parse("::1").value();

// A failure is recorded without ending the test and gives nullptr, which is why callers assert the
// result before using it.
std::shared_ptr<Listener> MustListen(const std::string& addr) {
  auto l = NewListener(gear::sync::Context::Background(), gear::logger::Logger(), addr);
  EXPECT_TRUE(l.ok()) << l.err().Message();
  return l.ok() ? l.value() : nullptr;
}

// Accepts one connection on another thread so that the client's handshake can complete.
bool Connects(Listener& l, const bgp::IP& ip, const std::string& key,
              std::chrono::milliseconds timeout) {
  int fd = ConnectTCP(ip, l.Port(), key, timeout);
  // A failed connect leaves nothing to accept, so going on to Accept would block.
  if (fd < 0) return false;
  ::close(fd);
  auto c = l.Accept();  // the handshake is done, so this does not block
  return c.ok();
}

TEST(ListenerTest, KeyedPeerConnectsAndKeylessPeerCannot) {
  auto l = MustListen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The ports can stay 0: SetMD5Password looks at the family, the source address and the
  // destination address.
  DoorKnock knock{bgp::AFI_IP4, kLoop4, 0, kLoop4, 0};
  ASSERT_FALSE(l->SetMD5Password(knock, "s3cret-key"));

  EXPECT_TRUE(Connects(*l, kLoop4, "s3cret-key", std::chrono::milliseconds(3000)));
  // The kernel drops unsigned SYNs for a peer with a key: the connect never completes.
  EXPECT_FALSE(Connects(*l, kLoop4, "", std::chrono::milliseconds(300)));
  // A dropped SYN gets no answer, so failure shows as a timeout; 300 ms keeps that short, while
  // connects that should work get 3000 ms.
  EXPECT_FALSE(Connects(*l, kLoop4, "wrong-key", std::chrono::milliseconds(300)));

  // An empty password removes the key, after which the unsigned connect that failed above
  // succeeds.
  ASSERT_FALSE(l->SetMD5Password(knock, ""));
  EXPECT_TRUE(Connects(*l, kLoop4, "", std::chrono::milliseconds(3000)));
}

TEST(ListenerTest, KeyRemovalAndKeyLengths) {
  auto l = MustListen("127.0.0.1:0");
  ASSERT_TRUE(l);
  DoorKnock knock{bgp::AFI_IP4, bgp::IP::From4({192, 0, 2, 7}), 0, kLoop4, 0};
  // Removing a key that was never installed is what every close does: success.
  EXPECT_FALSE(l->SetMD5Password(knock, ""));
  EXPECT_FALSE(l->SetMD5Password(knock, std::string(80, 'k')));
  EXPECT_FALSE(l->SetMD5Password(knock, std::string(80, 'j')));  // replaces it
  // The record holds 80 key bytes but states a length of 81, so the kernel refuses it with EINVAL
  // and no shortened key is installed.
  auto err = l->SetMD5Password(knock, std::string(81, 'k'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(gear::errors::Is(err, Errno(EINVAL))) << err.Message();
  EXPECT_EQ(err.Message(), "setsockopt: invalid argument");
  EXPECT_FALSE(l->SetMD5Password(knock, ""));
  // The kernel reports ENOENT for the missing key, which SetMD5Password turns into success for an
  // empty password.
  EXPECT_FALSE(l->SetMD5Password(knock, ""));  // and again, now missing

  ASSERT_FALSE(l->Close());
  // The closed descriptor is noticed before any socket call, so the error is ErrNetClosing.
  EXPECT_TRUE(gear::errors::Is(l->SetMD5Password(knock, "k"), ErrNetClosing));
}

TEST(ListenerTest, KnocksForOtherListenersAreIgnored) {
  auto specific = MustListen("127.0.0.1:0");
  auto any4 = MustListen("0.0.0.0:0");
  auto v6 = MustListen("[::1]:0");
  ASSERT_TRUE(specific && any4 && v6);
  // An 81-byte key fails wherever it is really applied, so success means "ignored".
  const std::string bad(81, 'k');
  DoorKnock other_dst{bgp::AFI_IP4, bgp::IP::From4({192, 0, 2, 7}), 0,
                      bgp::IP::From4({127, 0, 0, 2}), 0};
  DoorKnock v6_knock{bgp::AFI_IP6, kLoop6, 0, kLoop6, 0};
  EXPECT_FALSE(specific->SetMD5Password(other_dst, bad));
  EXPECT_FALSE(specific->SetMD5Password(v6_knock, bad));
  EXPECT_TRUE(any4->SetMD5Password(other_dst, bad));  // bound to 0.0.0.0: takes any IPv4 dst
  EXPECT_FALSE(v6->SetMD5Password(other_dst, bad));
  EXPECT_TRUE(v6->SetMD5Password(v6_knock, bad));
}

TEST(ListenerTest, IPv6ListenersAreIPv6Only) {
  // The wildcard [::] is the telling case: without IPV6_V6ONLY it could take IPv4 peers as well.
  for (std::string addr : {"[::1]:0", "[::]:0"}) {
    auto l = MustListen(addr);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Family(), bgp::AFI_IP6);
    int v6only = 0;
    socklen_t len = sizeof v6only;
    // Control lends the listening descriptor, so the option is read from the real socket.
    ASSERT_FALSE(
        l->Control([&](int fd) { ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len); }));
    EXPECT_EQ(v6only, 1) << addr;
    EXPECT_EQ(ConnectTCP(kLoop4, l->Port(), "", std::chrono::milliseconds(500)), -1) << addr;
    EXPECT_TRUE(Connects(*l, kLoop6, "", std::chrono::milliseconds(3000))) << addr;
  }
}

TEST(ListenerTest, AddressesAndErrors) {
  // The mapped form is unmapped before binding, so the result is an ordinary IPv4 listener.
  auto mapped = MustListen("[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Family(), bgp::AFI_IP4);
  EXPECT_EQ(mapped->Addr(), kLoop4);
  auto named = MustListen("localhost:0");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Addr(), kLoop4);  // IPv4 preferred
  EXPECT_EQ(named->ListenAddr(), "localhost:0");

  struct Case {
    std::string addr;
    std::string want;
  };
  // In turn: no host, no port, and an address that is not on this machine. The last gets as far as
  // bind, so its text carries the network, the address and the failing call.
  const Case kCases[] = {
      {":179", "dual-stack binding not supported. Specify an explicit listen address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"192.0.2.1:0", "listen tcp4 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : kCases) {
    auto l = NewListener(gear::sync::Context::Background(), gear::logger::Logger(), c.addr);
    ASSERT_FALSE(l.ok()) << c.addr;
    EXPECT_EQ(l.err().Message(), c.want);
  }
  // A context cancelled beforehand fails the resolution step, even though the host is a literal
  // address.
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  cancel();
  EXPECT_FALSE(NewListener(ctx, gear::logger::Logger(), "127.0.0.1:0").ok());
}

TEST(ListenerTest, ReusePortLetsTwoListenersShareAnAddress) {
  auto a = MustListen("127.0.0.1:0");
  ASSERT_TRUE(a);
  // Binds to the very port the first listener got; without SO_REUSEPORT on both sockets this bind
  // would fail as already in use.
  auto b = MustListen("127.0.0.1:" + std::to_string(a->Port()));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Port(), b->Port());
}

TEST(ListenerTest, CloseWakesABlockedAccept) {
  auto l = MustListen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Written by the thread and read after join, which orders the two accesses.
  gear::errors::Error accept_err;
  std::thread t([&] { accept_err = l->Accept().err(); });
  // Closing before the thread blocks is fine too: both paths must end the same way.
  ASSERT_FALSE(l->Close());
  t.join();
  EXPECT_TRUE(gear::errors::Is(accept_err, ErrNetClosing)) << accept_err.Message();
  // The first Close has already succeeded, so the second reports ErrNetClosing.
  EXPECT_TRUE(gear::errors::Is(l->Close(), ErrNetClosing));
}

}  // namespace
}  // namespace peerway::terminator
