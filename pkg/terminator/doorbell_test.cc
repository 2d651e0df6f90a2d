/*
 * Checks the doorbell in two ways: with real loopback connects that a live capture sees behind a
 * multi-listener, and with hand-made packets written to a capture file and replayed through the
 * same filter, reader and loop. The live tests wait for the listener before they connect, so the
 * SYN meets both a capture and a socket. Packets are read and counted on other threads, so the
 * replay tests wait for a log record or a counter value before they compare metrics. Live capture
 * needs a host that permits it; replay needs a writable temporary directory.
 */
#include "pkg/terminator/doorbell.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <filesystem>

#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "pkg/terminator/multi_listener.h"
#include "pkg/terminator/test_util.h"

namespace peerway::terminator {
namespace {

using namespace std::chrono_literals;
using testing::CapturingWriter;
using testing::ConnectTCP;
using testing::Eventually;

const bgp::IP kLoop4 = bgp::IP::From4({127, 0, 0, 1});

// A new manager per test keeps the metrics of one doorbell apart from those of the next.
std::unique_ptr<gear::metrics::Manager> QuietManager() {
  return gear::metrics::NewManager({gear::metrics::WithLogger(gear::logger::Logger())});
}

// A failed receive, such as one ended by the timeout, becomes nullopt, so a test can assert that
// no knock came as easily as that one did.
std::optional<DoorKnock> NextKnock(gear::sync::Chan<DoorKnock>& ch, std::chrono::milliseconds d) {
  auto [ctx, cancel] = gear::sync::WithTimeout(gear::sync::Context::Background(), d);
  auto r = ch.Recv(ctx);
  cancel();
  if (!r.ok()) return std::nullopt;
  return *r.value;
}

// The kernel picks the client's port during connect, so the source port expected in a knock has to
// be read back from the socket.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return TCPAddrFromSockaddr(ss)->port;
}

// A cooked-capture IPv4 TCP SYN from 192.0.2.7:51000 to 192.0.2.1:179.
std::vector<std::uint8_t> CookedSyn(std::uint16_t pkttype) {
  // The headers take 16 + 20 + 20 = 56 bytes, below the 96 of PCAP_SNAPLEN. The cast keeps the low
  // byte of pkttype, so values up to 255 arrive unchanged.
  std::vector<std::uint8_t> p = {
      0, static_cast<std::uint8_t>(pkttype), 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00,
      // IPv4
      0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 7, 192, 0, 2, 1,
      // TCP, SYN
      0xc7, 0x38, 0, 179, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0};
  return p;
}

// Writes packets with the given link type to a capture file.
std::string WriteCapture(const std::string& name, int link_type,
                         const std::vector<std::vector<std::uint8_t>>& packets) {
  auto path = (std::filesystem::temp_directory_path() / name).string();
  // A dead handle has no device behind it; it supplies the link type and snapshot length for the
  // file header.
  pcap_t* dead = pcap_open_dead(link_type, PCAP_SNAPLEN);
  pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
  for (const auto& p : packets) {
    pcap_pkthdr hdr{};
    // Equal lengths mark the packet as captured whole, not cut at the snapshot length.
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(p.size());
    pcap_dump(reinterpret_cast<u_char*>(dump), &hdr, p.data());
  }
  // Closing the dumper flushes the file, which must happen before the path goes to a reader.
  pcap_dump_close(dump);
  pcap_close(dead);
  return path;
}

TEST(DoorbellTest, RealSynOnLoopbackGivesExactlyTheExpectedKnock) {
  auto mgr = QuietManager();
  auto ml = NewMultiListener(gear::logger::Logger(), *mgr,
                             MultiListenerConfig{{"127.0.0.1:1790"}, false, ""});
  ASSERT_TRUE(ml.ok()) << ml.err().Message();
  auto knocks = (*ml)->KnockChan();
  ASSERT_TRUE(knocks);
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  std::atomic<bool> done{false};
  // The init capture gives the thread its own copy of the context; done is shared and therefore
  // atomic.
  auto run = gear::sync::Go("ml-run", [&, ctx = ctx] {
    (void)(*ml)->Run(ctx);
    done = true;
  });
  // Connecting before the socket listens would be refused, so wait for the listener count to reach
  // 1.
  ASSERT_TRUE(Eventually([&] { return (*ml)->Metrics().Listeners.Value() == 1; }));

  int fd = ConnectTCP(kLoop4, 1790);
  ASSERT_GE(fd, 0);
  auto knock = NextKnock(*knocks, 3000ms);
  ASSERT_TRUE(knock);
  EXPECT_EQ(*knock, (DoorKnock{bgp::AFI_IP4, kLoop4, LocalPort(fd), kLoop4, 1790}));
  // The SYN-ACK and the ACKs do not pass the filter.
  EXPECT_FALSE(NextKnock(*knocks, 200ms));
  const auto& m = (*ml)->DoorbellForTest()->Metrics();
  // One packet for a whole handshake: the counter sees what has passed the filter, not all traffic
  // on the port.
  EXPECT_EQ(m.PktsTotal.Value(), 1);
  EXPECT_EQ(m.KnockPktsTotal.Value(), 1);
  ::close(fd);

  // Closing everything ends every thread within a second.
  auto start = std::chrono::steady_clock::now();
  // Cancel and Close both come before Join, because Run has to be told to end before its thread
  // can be joined.
  cancel();
  (*ml)->Close();
  run.Join();
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DoorbellTest, KeyInstalledOnKnockLetsTheRetransmittedSynIn) {
  auto mgr = QuietManager();
  auto ml = NewMultiListener(gear::logger::Logger(), *mgr,
                             MultiListenerConfig{{"127.0.0.1:1791"}, false, "any"});
  ASSERT_TRUE(ml.ok()) << ml.err().Message();
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto run = gear::sync::Go("ml-run", [&, ctx = ctx] { (void)(*ml)->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return (*ml)->Metrics().Listeners.Value() == 1; }));
  // The knock handler of the session proxy, reduced to installing the key.
  auto handler = gear::sync::Go("knocks", [&, ctx = ctx] {
    // One receive is enough: the capture sees the first SYN even though TCP drops it for want of a
    // key.
    auto r = (*ml)->KnockChan()->Recv(ctx);
    if (r.ok()) (void)(*ml)->SetMD5Password(*r.value, "jit-key");
  });
  // The first signed SYN is dropped (no key yet); the retransmission a second later passes.
  int fd = ConnectTCP(kLoop4, 1791, "jit-key", 4000ms);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // If no knock came, the handler is still blocked in Recv; cancelling the context lets both joins
  // return.
  cancel();
  handler.Join();
  run.Join();
  (*ml)->Close();
}

TEST(DoorbellTest, CaptureFileCountsEveryKindOfPacketAndEndsTheLoop) {
  auto mgr = QuietManager();
  auto w = std::make_shared<CapturingWriter>();
  auto tcp_less = CookedSyn(0);
  // Keeps 46 of the 56 bytes: the cooked and IP headers stay whole, but the TCP header stops after
  // 10 of its 20 bytes.
  tcp_less.resize(16 + 20 + 10);
  auto path = WriteCapture("doorbell_mixed.pcap", kLinkTypeLinuxSLL,
                           {CookedSyn(3), CookedSyn(0), tcp_less, CookedSyn(4)});
  // An empty listen list gives the empty filter: every packet reaches the counters.
  auto d = Doorbell::NewFromFileForTest(gear::logger::Logger(w), *mgr, {"", {}}, path);
  ASSERT_TRUE(d.ok()) << d.err().Message();
  auto knock = NextKnock(*(*d)->KnockChan(), 3000ms);
  ASSERT_TRUE(knock);
  EXPECT_EQ(*knock, (DoorKnock{bgp::AFI_IP4, bgp::IP::From4({192, 0, 2, 7}), 51000,
                               bgp::IP::From4({192, 0, 2, 1}), 179}));
  // The end of the file ends the capture loop with an error record.
  ASSERT_TRUE(Eventually([&] { return w->Contains("Packet capture ended"); }));
  const auto& m = (*d)->Metrics();
  // Types 3 and 4 count as packets for other hosts, the shortened one as invalid TCP, and the
  // intact type 0 packet gives the knock: 2 + 1 + 1 = 4.
  EXPECT_EQ(m.PktsTotal.Value(), 4);
  EXPECT_EQ(m.NonHostSllPktsTotal.Value(), 2);
  EXPECT_EQ(m.InvalidTcpPktsTotal.Value(), 1);
  EXPECT_EQ(m.KnockPktsTotal.Value(), 1);
  EXPECT_EQ(m.MissingSllPktsTotal.Value(), 0);
  EXPECT_TRUE(w->Contains("Connection sniffer online"));
  (*d)->Close();
  EXPECT_TRUE(w->Contains("Connection sniffer shut down"));
  std::filesystem::remove(path);
}

TEST(DoorbellTest, FilterFromListenAddressesAppliesToCapturedPackets) {
  auto mgr = QuietManager();
  auto path = WriteCapture("doorbell_filtered.pcap", kLinkTypeLinuxSLL,
                           {CookedSyn(0), CookedSyn(0), CookedSyn(0)});
  auto w = std::make_shared<CapturingWriter>();
  auto d =
      Doorbell::NewFromFileForTest(gear::logger::Logger(w), *mgr, {"", {"192.0.2.9:179"}}, path);
  ASSERT_TRUE(d.ok()) << d.err().Message();
  // The packet counter is also zero before anything is read. Once the end of the file is reported,
  // zero means that the filter rejected all three SYNs.
  ASSERT_TRUE(Eventually([&] { return w->Contains("Packet capture ended"); }));
  EXPECT_EQ((*d)->Metrics().PktsTotal.Value(), 0);  // SYNs to 192.0.2.1 do not match
  (*d)->Close();
  std::filesystem::remove(path);
}

TEST(DoorbellTest, CloseDropsTheKnockWaitingForRoom) {
  auto mgr = QuietManager();
  // 150 is more than the 100 queue places plus the one knock in hand, so the loop blocks before
  // the end of the file.
  std::vector<std::vector<std::uint8_t>> syns(150, CookedSyn(0));
  auto path = WriteCapture("doorbell_flood.pcap", kLinkTypeLinuxSLL, syns);
  auto d = Doorbell::NewFromFileForTest(gear::logger::Logger(), *mgr, {"", {}}, path);
  ASSERT_TRUE(d.ok()) << d.err().Message();
  // Nobody takes knocks: 100 fill the queue, the 101st waits.
  ASSERT_TRUE(Eventually([&] { return (*d)->Metrics().KnockPktsTotal.Value() == 101; }));
  auto start = std::chrono::steady_clock::now();
  (*d)->Close();
  // The loop is blocked on a full queue here, so a quick Close shows that the waiting send is
  // woken and not left for a consumer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The 101st knock is the one dropped; the 49 SYNs behind it never became knocks, so they are not
  // counted. The 100 knocks already queued stay readable after Close.
  EXPECT_EQ((*d)->Metrics().DroppedKnocksTotal.Value(), 1);
  EXPECT_EQ((*d)->KnockChan()->Len(), kKnockQueueLen);
  std::filesystem::remove(path);
}

TEST(DoorbellTest, EthernetCaptureHasNoCookedHeaders) {
  auto mgr = QuietManager();
  // The same SYN bytes behind a 14-byte Ethernet header instead of the cooked one.
  auto frame = CookedSyn(0);
  // Dropping two of the 16 cooked bytes moves the protocol field from offset 14 to 12, where
  // Ethernet keeps its type, so the frame is still well-formed IPv4.
  frame.erase(frame.begin(), frame.begin() + 2);
  auto path = WriteCapture("doorbell_ethernet.pcap", DLT_EN10MB, {frame, frame});
  auto w = std::make_shared<CapturingWriter>();
  auto d = Doorbell::NewFromFileForTest(gear::logger::Logger(w), *mgr, {"", {}}, path);
  ASSERT_TRUE(d.ok()) << d.err().Message();
  ASSERT_TRUE(Eventually([&] { return w->Contains("Packet capture ended"); }));
  EXPECT_EQ((*d)->Metrics().MissingSllPktsTotal.Value(), 2);
  // The SYN itself is intact, yet without a cooked header it gives no knock.
  EXPECT_EQ((*d)->Metrics().KnockPktsTotal.Value(), 0);
  EXPECT_EQ((*d)->KnockChan()->Len(), 0u);
  (*d)->Close();
  std::filesystem::remove(path);
}

TEST(DoorbellTest, OpenErrors) {
  auto mgr = QuietManager();
  auto d = NewDoorbell(gear::logger::Logger(), *mgr, {"no-such-dev0", {}});
  ASSERT_FALSE(d.ok());
  // rfind with position 0 is a prefix check; the rest of the text comes from the capture library
  // and may differ between hosts.
  EXPECT_EQ(d.err().Message().rfind("couldn't open pcap on interface no-such-dev0: ", 0), 0u)
      << d.err().Message();
  d = NewDoorbell(gear::logger::Logger(), *mgr, {"", {"nonsense"}});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err().Message(), "malformed listen address: nonsense");

  // The same bad address through the multi-listener: its creation fails as a whole, and the
  // doorbell's message is kept behind the added prefix.
  auto ml =
      NewMultiListener(gear::logger::Logger(), *mgr, MultiListenerConfig{{"nonsense"}, false, ""});
  ASSERT_FALSE(ml.ok());
  EXPECT_EQ(ml.err().Message(),
            "failed to start JIT MD5 configuration helper: malformed listen address: nonsense");
}

}  // namespace
}  // namespace peerway::terminator
