#include "pkg/terminator/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>
#include <vector>

#include "gear/sync/signal.h"
#include "gear/sync/thread.h"
#include "pkg/terminator/listener.h"
#include "pkg/terminator/test_util.h"

namespace peerway::terminator {
namespace {

using testing::CapturingWriter;
using testing::ConnectTCP;

struct Accepted {
  std::shared_ptr<Conn> conn;
  int client_fd = -1;
  std::uint16_t client_port = 0;
  ~Accepted() {
    if (client_fd >= 0) ::close(client_fd);
  }
};

// A Conn accepted on loopback, without an owning multi-listener.
void AcceptOne(const std::string& listen, const bgp::IP& ip, const gear::logger::Logger& log,
               Accepted* out) {
  auto l = NewListener(gear::sync::Context::Background(), gear::logger::Logger(), listen);
  ASSERT_TRUE(l.ok()) << l.err().Message();
  out->client_fd = ConnectTCP(ip, (*l)->Port());
  ASSERT_GE(out->client_fd, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(out->client_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out->client_port = TCPAddrFromSockaddr(ss)->port;
  auto tcp = (*l)->Accept();
  ASSERT_TRUE(tcp.ok());
  auto conn = NewConn(log, {}, std::move(tcp).value());
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  out->conn = conn.value();
}

TEST(ConnTest, IPv4AddressesLogFieldsAndLabels) {
  auto w = std::make_shared<CapturingWriter>();
  Accepted a;
  AcceptOne("127.0.0.1:0", bgp::IP::From4({127, 0, 0, 1}), gear::logger::Logger(w), &a);
  ASSERT_TRUE(a.conn);
  const Conn& c = *a.conn;
  EXPECT_EQ(c.AFI, bgp::AFI_IP4);
  EXPECT_EQ(c.Peer, (bgp::AddrPort{bgp::IP::From4({127, 0, 0, 1}), a.client_port}));
  EXPECT_EQ(c.Local.ip, bgp::IP::From4({127, 0, 0, 1}));

  c.Log.Info().Msg("hello");
  ASSERT_EQ(w->Lines().size(), 1u);
  auto rec = nlohmann::json::parse(w->Lines()[0]);
  EXPECT_EQ(rec["local-addr"], c.Local.String());
  EXPECT_EQ(rec["peer-addr"], "127.0.0.1:" + std::to_string(a.client_port));

  std::map<std::string, std::string> want{
      {"afi", "ipv4"}, {"peer_ip", "127.0.0.1"}, {"local_ip", "127.0.0.1"}, {"sessid", "7"}};
  EXPECT_EQ(c.Labels({{"sessid", "7"}}), want);
  EXPECT_EQ(c.Labels({{"afi", "x"}}).at("afi"), "x");
}

TEST(ConnTest, IPv6TextsAreBracketedOnlyInLogs) {
  auto w = std::make_shared<CapturingWriter>();
  Accepted a;
  AcceptOne("[::1]:0", bgp::IP::Parse("::1").value(), gear::logger::Logger(w), &a);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(a.conn->AFI, bgp::AFI_IP6);
  a.conn->Log.Info().Msg("hello");
  auto rec = nlohmann::json::parse(w->Lines().at(0));
  EXPECT_EQ(rec["peer-addr"], "[::1]:" + std::to_string(a.client_port));
  EXPECT_EQ(a.conn->Labels({}).at("peer_ip"), "::1");
  EXPECT_EQ(a.conn->Labels({}).at("local_ip"), "::1");
}

TEST(ConnTest, DataFlowsAndCloseWakesABlockedRead) {
  Accepted a;
  AcceptOne("127.0.0.1:0", bgp::IP::From4({127, 0, 0, 1}), gear::logger::Logger(), &a);
  ASSERT_TRUE(a.conn);
  const char hello[] = "open";
  ASSERT_EQ(::write(a.client_fd, hello, 4), 4);
  std::byte buf[16];
  auto n = a.conn->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(a.conn->Write(std::as_bytes(std::span(hello, 4))).ok());

  gear::errors::Error read_err;
  std::thread reader([&] { read_err = a.conn->Read(buf).err(); });
  // Close never fails, also without any key installed and without an owner; the blocked read
  // ends (before or after it started to wait).
  a.conn->Close();
  reader.join();
  EXPECT_TRUE(gear::errors::Is(read_err, ErrNetClosing)) << read_err.Message();
  a.conn->Close();
  EXPECT_TRUE(
      gear::errors::Is(a.conn->Write(std::as_bytes(std::span(hello, 4))).err(), ErrNetClosing));
  // The peer gets what was written, then the end of the stream.
  char got[8];
  EXPECT_EQ(::recv(a.client_fd, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(::read(a.client_fd, got, 1), 0);
}

// How many descriptors this process holds.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ConnTest, CallsWithoutWaitingAndABorrowedDescriptor) {
  const int fds_before = OpenFds();
  Accepted a;
  AcceptOne("127.0.0.1:0", bgp::IP::From4({127, 0, 0, 1}), gear::logger::Logger(), &a);
  ASSERT_TRUE(a.conn);
  TCPConn& tcp = a.conn->TCP();
  std::byte buf[16];
  auto none = tcp.ReadNow(buf);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  ASSERT_EQ(::write(a.client_fd, "open", 4), 4);
  std::optional<std::size_t> got;
  for (int i = 0; i < 100 && !got; ++i) {  // loopback delivers at once; allow for a slow machine
    auto r = tcp.ReadNow(buf);
    ASSERT_TRUE(r.ok());
    if (*r > 0)
      got = *r;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, 4u);

  // Writes stop where the socket is full instead of waiting for the peer.
  ASSERT_FALSE(tcp.SetWriteBuffer(4096));
  std::vector<std::byte> big(1 << 22);
  auto w = tcp.WriteNow(big);
  ASSERT_TRUE(w.ok());
  EXPECT_GT(*w, 0u);
  EXPECT_LT(*w, big.size());
  // Served without waiting, the connection holds its socket alone (beside the client's end).
  EXPECT_EQ(OpenFds(), fds_before + 2);

  // A borrowed descriptor outlives Close: still a socket (shut down), released with the guard.
  auto use = tcp.Borrow();
  ASSERT_TRUE(use);
  const int fd = use->fd();
  a.conn->Close();
  EXPECT_TRUE(gear::errors::Is(tcp.ReadNow(buf).err(), ErrNetClosing));
  EXPECT_FALSE(tcp.Borrow());
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  use.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// The parts from byte `off` of their concatenation on, as spans.
std::vector<std::span<const std::byte>> From(const std::vector<std::vector<std::byte>>& parts,
                                             std::size_t off) {
  std::vector<std::span<const std::byte>> out;
  for (const auto& p : parts) {
    const std::size_t skip = std::min(off, p.size());
    out.emplace_back(p.data() + skip, p.size() - skip);
    off -= skip;
  }
  return out;
}

TEST(ConnTest, GatherWriteWithoutWaiting) {
  Accepted a;
  AcceptOne("127.0.0.1:0", bgp::IP::From4({127, 0, 0, 1}), gear::logger::Logger(), &a);
  ASSERT_TRUE(a.conn);
  TCPConn& tcp = a.conn->TCP();

  // One call takes at most IOV_MAX buffers, not counting empty ones.
  std::vector<std::vector<std::byte>> tiny(IOV_MAX + 10, std::vector<std::byte>(3, std::byte{7}));
  tiny[5].clear();
  auto w = tcp.WriteNow(From(tiny, 0));
  ASSERT_TRUE(w.ok()) << w.err().Message();
  EXPECT_EQ(*w, std::size_t{IOV_MAX} * 3);
  std::vector<char> sink(*w);
  ASSERT_EQ(::recv(a.client_fd, sink.data(), sink.size(), MSG_WAITALL),
            static_cast<ssize_t>(sink.size()));

  // A full socket takes part of them; what arrives is every byte of the buffers, in order.
  ASSERT_FALSE(tcp.SetWriteBuffer(4096));
  std::vector<std::vector<std::byte>> parts;
  std::vector<std::byte> want;
  for (std::size_t size :
       {std::size_t{256} << 10, std::size_t{0}, std::size_t{5}, std::size_t{768} << 10}) {
    auto& p = parts.emplace_back(size);
    for (auto& b : p) {
      b = static_cast<std::byte>(want.size() % 251);
      want.push_back(b);
    }
  }
  w = tcp.WriteNow(From(parts, 0));
  ASSERT_TRUE(w.ok());
  EXPECT_GT(*w, 0u);
  EXPECT_LT(*w, want.size());
  std::vector<std::byte> got(want.size());
  ssize_t received = 0;
  std::thread reader([&] { received = ::recv(a.client_fd, got.data(), got.size(), MSG_WAITALL); });
  std::size_t done = *w;
  for (int calls = 0; done < want.size() && calls < 100000; ++calls) {
    auto more = tcp.WriteNow(From(parts, done));
    ASSERT_TRUE(more.ok());
    done += *more;
    if (*more == 0) {  // full: wait (bounded) until the reader made room
      auto use = tcp.Borrow();
      pollfd p{use->fd(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
  reader.join();
  EXPECT_EQ(done, want.size());
  ASSERT_EQ(received, static_cast<ssize_t>(want.size()));
  EXPECT_TRUE(got == want);

  // Nothing to write writes nothing; a closed connection says so.
  w = tcp.WriteNow(From(parts, want.size()));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 0u);
  a.conn->Close();
  EXPECT_TRUE(gear::errors::Is(tcp.WriteNow(From(parts, 0)).err(), ErrNetClosing));
}

TEST(ConnTest, ReadDeadline) {
  Accepted a;
  AcceptOne("127.0.0.1:0", bgp::IP::From4({127, 0, 0, 1}), gear::logger::Logger(), &a);
  ASSERT_TRUE(a.conn);
  ASSERT_FALSE(a.conn->SetReadDeadline(gear::sync::Clock::now() + std::chrono::milliseconds(20)));
  std::byte buf[4];
  EXPECT_TRUE(gear::errors::Is(a.conn->Read(buf).err(), ErrDeadlineExceeded));
  ASSERT_FALSE(a.conn->SetReadDeadline({}));

  // A read blocked without a deadline sleeps until something happens; a deadline set from
  // another thread meanwhile still ends it.
  gear::errors::Error blocked;
  gear::sync::Signal returned;
  gear::sync::Thread reader = gear::sync::Go("reader", [&] {
    blocked = a.conn->Read(buf).err();
    returned.Fire();
  });
  EXPECT_FALSE(returned.WaitFor(std::chrono::milliseconds(200)));
  ASSERT_FALSE(a.conn->SetReadDeadline(gear::sync::Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(returned.WaitFor(std::chrono::seconds(5)));
  reader.Join();
  EXPECT_TRUE(gear::errors::Is(blocked, ErrDeadlineExceeded)) << blocked.Message();

  ASSERT_FALSE(a.conn->SetReadDeadline({}));
  ::shutdown(a.client_fd, SHUT_WR);
  EXPECT_TRUE(gear::errors::Is(a.conn->Read(buf).err(), gear::errors::kEOF));
}

}  // namespace
}  // namespace peerway::terminator
