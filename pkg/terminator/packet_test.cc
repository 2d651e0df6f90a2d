/*
 * Feeds hand-built frames through DecodePacket and KnockFromPacket and checks the verdict, and for
 * good packets the knock itself. Small builders each return one layer as bytes, and cat joins them
 * in wire order. The length, protocol and fragment fields are parameters that nobody checks
 * against the real data, so a test can make the headers contradict what follows them.
 */
#include "pkg/terminator/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace peerway::terminator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the 16 bytes of the cooked header: packet type, address type 1, address length 6, a
// six-byte address padded to eight, then the EtherType. Only the low byte of pkttype is written,
// so it must stay below 256.
Bytes sll(std::uint16_t pkttype, std::uint16_t ethertype) {
  return {0,
          static_cast<std::uint8_t>(pkttype),
          0,
          1,
          0,
          6,
          1,
          2,
          3,
          4,
          5,
          6,
          0,
          0,
          static_cast<std::uint8_t>(ethertype >> 8),
          static_cast<std::uint8_t>(ethertype)};
}

// Builds a 20-byte header without options: 0x45 is version 4 with an IHL of 5 words. The checksum
// stays zero because the decoder does not read it. total_len includes this header, so 60 stands
// for 20 bytes here plus the 40 of tcpSyn.
Bytes ipv4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint8_t proto,
           std::uint16_t total_len, std::uint16_t frag = 0) {
  return {0x45,
          0,
          static_cast<std::uint8_t>(total_len >> 8),
          static_cast<std::uint8_t>(total_len),
          0,
          0,
          static_cast<std::uint8_t>(frag >> 8),
          static_cast<std::uint8_t>(frag),
          64,
          proto,
          0,
          0,
          src[0],
          src[1],
          src[2],
          src[3],
          dst[0],
          dst[1],
          dst[2],
          dst[3]};
}

// Builds the fixed 40-byte header. Unlike the IPv4 total length, payload_len leaves the header
// out, so a bare tcpSyn needs 40 and not 60.
Bytes ipv6(const bgp::IP& src, const bgp::IP& dst, std::uint8_t next, std::uint16_t payload_len) {
  Bytes b = {0x60,
             0,
             0,
             0,
             static_cast<std::uint8_t>(payload_len >> 8),
             static_cast<std::uint8_t>(payload_len),
             next,
             64};
  auto s = src.As16(), d = dst.As16();
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// A SYN with a 20-byte options area (data offset 10), as Linux sends it.
Bytes tcpSyn(std::uint16_t sport, std::uint16_t dport) {
  // The sequence number is 1, 0xa0 holds the data offset of 10 in its upper half, 0x02 is the SYN
  // flag, and the window is 0xffff.
  Bytes b = {static_cast<std::uint8_t>(sport >> 8),
             static_cast<std::uint8_t>(sport),
             static_cast<std::uint8_t>(dport >> 8),
             static_cast<std::uint8_t>(dport),
             0,
             0,
             0,
             1,
             0,
             0,
             0,
             0,
             0xa0,
             0x02,
             0xff,
             0xff,
             0,
             0,
             0,
             0};
  // Segment size 1460, SACK permitted, timestamps, one padding byte and window scale 7: 4 + 2 + 10
  // + 1 + 3 = 20 bytes.
  Bytes opts = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These match the literal addresses given to ipv4 in the tests; change both together.
const bgp::IP kRouter4 = bgp::IP::From4({192, 0, 2, 7});
const bgp::IP kLocal4 = bgp::IP::From4({192, 0, 2, 1});
const bgp::IP kRouter6 = bgp::IP::Parse("2001:db8::7").value();
const bgp::IP kLocal6 = bgp::IP::Parse("2001:db8::1").value();

TEST(PacketTest, KnocksFromSyns) {
  auto p4 = cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 60), tcpSyn(51000, 179)});
  auto r = KnockFromPacket(DecodePacket(kLinkTypeLinuxSLL, p4));
  ASSERT_EQ(r.verdict, PacketVerdict::kKnock);
  EXPECT_EQ(r.knock, (DoorKnock{bgp::AFI_IP4, kRouter4, 51000, kLocal4, 179}));
  // Compared as text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(
      nlohmann::ordered_json(r.knock).dump(),
      R"({"AFI":"ipv4","SrcIP":"192.0.2.7","SrcPort":51000,"DstIP":"192.0.2.1","DstPort":179})");

  // 16 + 40 + 40 bytes: exactly the capture length.
  auto p6 = cat({sll(0, 0x86dd), ipv6(kRouter6, kLocal6, 6, 40), tcpSyn(40000, 179)});
  ASSERT_EQ(p6.size(), 96u);
  r = KnockFromPacket(DecodePacket(kLinkTypeLinuxSLL, p6));
  ASSERT_EQ(r.verdict, PacketVerdict::kKnock);
  EXPECT_EQ(r.knock, (DoorKnock{bgp::AFI_IP6, kRouter6, 40000, kLocal6, 179}));

  // Options cut off by the capture length still leave ports and flags.
  auto cut = Bytes(p6.begin(), p6.begin() + 16 + 40 + 20);
  auto d = DecodePacket(kLinkTypeLinuxSLL, cut);
  ASSERT_TRUE(d.TCP);
  // The IPv6 header still promises 40 bytes of payload but 20 were captured, so the data offset of
  // 10 points past the end.
  EXPECT_TRUE(d.TCP->Truncated);
  EXPECT_EQ(d.TCP->Flags, 0x02);
  EXPECT_EQ(KnockFromPacket(d).verdict, PacketVerdict::kKnock);
}

TEST(PacketTest, PacketsThatGiveNoKnock) {
  auto tcp = tcpSyn(51000, 179);
  // A valid header shared by the cases that break some other layer.
  auto v4 = ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 60);
  struct Case {
    std::string name;
    int link_type;
    Bytes data;
    PacketVerdict want;
  };
  // Each entry spoils one thing, so the verdict shows which check caught it. The link type case
  // carries a good packet and fails on the type alone. ARP matches neither IP EtherType, so no TCP
  // layer is found. A total length of 19 is below the 20-byte header, while 30 leaves 10 bytes for
  // TCP, too few for its fixed part. The fragment offset 0x0010 is 16 units, or 128 bytes into the
  // datagram. Next header 0 is an IPv6 extension header, which the decoder does not step over to
  // reach the TCP bytes behind it.
  const Case kCases[] = {
      {"ethernet link type", 1, cat({sll(0, 0x0800), v4, tcp}), PacketVerdict::kMissingSLL},
      {"short cooked header", kLinkTypeLinuxSLL, Bytes(10, 0), PacketVerdict::kMissingSLL},
      {"empty", kLinkTypeLinuxSLL, {}, PacketVerdict::kMissingSLL},
      {"to another host", kLinkTypeLinuxSLL, cat({sll(3, 0x0800), v4, tcp}),
       PacketVerdict::kNonHostSLL},
      {"sent by this host", kLinkTypeLinuxSLL, cat({sll(4, 0x0800), v4, tcp}),
       PacketVerdict::kNonHostSLL},
      {"ARP", kLinkTypeLinuxSLL, cat({sll(0, 0x0806), Bytes(28, 0)}), PacketVerdict::kInvalidTCP},
      {"UDP", kLinkTypeLinuxSLL,
       cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 17, 60), tcp}),
       PacketVerdict::kInvalidTCP},
      {"short TCP header", kLinkTypeLinuxSLL,
       cat({sll(0, 0x0800), v4, Bytes(tcp.begin(), tcp.begin() + 19)}), PacketVerdict::kInvalidTCP},
      {"TCP data offset below 5", kLinkTypeLinuxSLL,
       [&] {
         auto bad = tcp;
         // Byte 12 of the TCP header: a data offset of 4 words means 16 bytes, less than the fixed
         // 20.
         bad[12] = 0x40;
         return cat({sll(0, 0x0800), v4, bad});
       }(),
       PacketVerdict::kInvalidTCP},
      {"IPv4 total length shorter than its header", kLinkTypeLinuxSLL,
       cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 19), tcp}),
       PacketVerdict::kInvalidTCP},
      {"IPv4 total length leaves no TCP header", kLinkTypeLinuxSLL,
       cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 30), tcp}),
       PacketVerdict::kInvalidTCP},
      {"IPv4 IHL past the capture", kLinkTypeLinuxSLL,
       [&] {
         auto bad = cat({sll(0, 0x0800), v4});
         // Index 16 is the first byte after the cooked header. An IHL of 15 asks for 60 bytes
         // where only 20 follow.
         bad[16] = 0x4f;
         return bad;
       }(),
       PacketVerdict::kInvalidTCP},
      {"IPv4 later fragment", kLinkTypeLinuxSLL,
       cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 60, 0x0010), tcp}),
       PacketVerdict::kInvalidTCP},
      {"IPv6 extension header", kLinkTypeLinuxSLL,
       cat({sll(0, 0x86dd), ipv6(kRouter6, kLocal6, 0, 48), Bytes(8, 0), tcp}),
       PacketVerdict::kInvalidTCP},
      {"IPv6 version field wrong", kLinkTypeLinuxSLL,
       [&] {
         auto bad = cat({sll(0, 0x86dd), ipv6(kRouter6, kLocal6, 6, 40), tcp});
         // Version 4 under the IPv6 EtherType: the EtherType picks the decoder, which then rejects
         // the version.
         bad[16] = 0x40;
         return bad;
       }(),
       PacketVerdict::kInvalidTCP},
  };
  for (const auto& c : kCases) {
    auto r = KnockFromPacket(DecodePacket(c.link_type, c.data));
    EXPECT_EQ(r.verdict, c.want) << c.name;
  }
}

TEST(PacketTest, TCPWithoutIPHeaderIsAnInvalidIPHeader) {
  // Built by hand, since DecodePacket sets TCP only together with an IP header. The default packet
  // type 0 passes the host check, so the missing addresses decide the verdict.
  DecodedPacket p;
  p.SLL = LinuxSLL{};
  p.TCP = TCPHeader{};
  EXPECT_EQ(KnockFromPacket(p).verdict, PacketVerdict::kInvalidIPHdr);
}

TEST(PacketTest, ZeroIPv4TotalLengthTakesTheCapture) {
  // With a total length of 0 the decoder uses all 60 captured bytes after the cooked header, which
  // leaves the full 40 for TCP.
  auto p = cat({sll(0, 0x0800), ipv4({192, 0, 2, 7}, {192, 0, 2, 1}, 6, 0), tcpSyn(1, 2)});
  EXPECT_EQ(KnockFromPacket(DecodePacket(kLinkTypeLinuxSLL, p)).verdict, PacketVerdict::kKnock);
}

}  // namespace
}  // namespace peerway::terminator
