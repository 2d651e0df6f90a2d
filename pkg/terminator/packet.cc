/*
 * Turns a captured frame into the layers it holds, then judges whether they make a knock.
 * DecodePacket reads the cooked header and picks the IPv4 or IPv6 decoder by EtherType; that
 * decoder trims the data to the length in the IP header and hands the rest to decodeTCP. Failures
 * are not reported as errors: a layer is just left unset, and KnockFromPacket derives its verdict
 * from which ones are there.
 */
#include "pkg/terminator/packet.h"

#include <cstring>

#include "pkg/terminator/utils.h"

namespace peerway::terminator {

namespace {

constexpr std::size_t kSLLLen = 16;
constexpr std::size_t kIPv4MinLen = 20;
constexpr std::size_t kIPv6Len = 40;
constexpr std::size_t kTCPMinLen = 20;
constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86dd;
constexpr std::uint8_t kProtoTCP = 6;

// Network byte order: 0x00 0xb3 gives 179. The caller must have checked that off + 1 is inside d.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t off) {
  return static_cast<std::uint16_t>(d[off] << 8 | d[off + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t off) {
  // Widened before shifting, as a byte of 0x80 or more shifted left by 24 would not fit in an int.
  return static_cast<std::uint32_t>(d[off]) << 24 | static_cast<std::uint32_t>(d[off + 1]) << 16 |
         static_cast<std::uint32_t>(d[off + 2]) << 8 | d[off + 3];
}

std::optional<TCPHeader> decodeTCP(std::span<const std::uint8_t> d) {
  if (d.size() < kTCPMinLen) return std::nullopt;
  TCPHeader h;
  h.SrcPort = be16(d, 0);
  h.DstPort = be16(d, 2);
  h.Seq = be32(d, 4);
  h.Ack = be32(d, 8);
  h.DataOffset = d[12] >> 4;
  h.Flags = d[13];
  h.Window = be16(d, 14);
  if (h.DataOffset < 5) return std::nullopt;
  // With a data offset of 10 the header takes 40 bytes; if d holds only 20, the fixed fields are
  // still whole and the header is kept.
  h.Truncated = static_cast<std::size_t>(h.DataOffset) * 4 > d.size();
  return h;
}

void decodeIPv4(std::span<const std::uint8_t> d, DecodedPacket* out) {
  if (d.size() < kIPv4MinLen || d[0] >> 4 != 4) return;
  IPv4Header h;
  h.IHL = d[0] & 0x0f;
  h.Length = be16(d, 2);
  // The mask drops the three flag bits, so a packet with only "don't fragment" set (0x4000) has
  // offset 0.
  h.FragOffset = be16(d, 6) & 0x1fff;
  h.Protocol = d[9];
  std::memcpy(h.Src.data(), d.data() + 12, 4);
  std::memcpy(h.Dst.data(), d.data() + 16, 4);
  std::size_t header_len = static_cast<std::size_t>(h.IHL) * 4;
  if (h.IHL < 5 || header_len > d.size()) return;
  // A zero total length is what segmentation offload leaves in captured packets: take what was
  // captured.
  std::size_t end = d.size();
  if (h.Length != 0) {
    // Without this check end could fall below header_len, and the subtraction for the TCP part
    // would wrap around.
    if (h.Length < header_len) return;
    // Bytes after the IP packet, such as link-layer padding, must not be read as TCP.
    end = std::min<std::size_t>(end, h.Length);
  }
  out->IPv4 = h;
  // A later fragment has payload where the ports would be.
  if (h.Protocol == kProtoTCP && h.FragOffset == 0) {
    out->TCP = decodeTCP(d.subspan(header_len, end - header_len));
  }
}

void decodeIPv6(std::span<const std::uint8_t> d, DecodedPacket* out) {
  if (d.size() < kIPv6Len || d[0] >> 4 != 6) return;
  IPv6Header h;
  h.PayloadLength = be16(d, 4);
  h.NextHeader = d[6];
  std::memcpy(h.Src.data(), d.data() + 8, 16);
  std::memcpy(h.Dst.data(), d.data() + 24, 16);
  out->IPv6 = h;
  std::size_t end = d.size();
  // The payload length leaves out the fixed header: 40 means the packet ends at byte 80. Zero
  // takes all that was captured, and end is at least 40 either way.
  if (h.PayloadLength != 0) end = std::min<std::size_t>(end, kIPv6Len + h.PayloadLength);
  if (h.NextHeader == kProtoTCP) out->TCP = decodeTCP(d.subspan(kIPv6Len, end - kIPv6Len));
}

}  // namespace

DecodedPacket DecodePacket(int link_type, std::span<const std::uint8_t> data) {
  DecodedPacket out;
  if (link_type != kLinkTypeLinuxSLL || data.size() < kSLLLen) return out;
  LinuxSLL sll;
  sll.PacketType = be16(data, 0);
  sll.AddrType = be16(data, 2);
  sll.AddrLen = be16(data, 4);
  std::memcpy(sll.Addr.data(), data.data() + 6, 8);
  sll.EtherType = be16(data, 14);
  out.SLL = sll;
  auto payload = data.subspan(kSLLLen);
  if (sll.EtherType == kEtherTypeIPv4) {
    decodeIPv4(payload, &out);
  } else if (sll.EtherType == kEtherTypeIPv6) {
    decodeIPv6(payload, &out);
  }
  return out;
}

PacketResult KnockFromPacket(const DecodedPacket& packet) {
  PacketResult r;
  // checkSLL
  if (!packet.SLL) {
    r.verdict = PacketVerdict::kMissingSLL;
    return r;
  }
  if (packet.SLL->PacketType != 0) {
    r.verdict = PacketVerdict::kNonHostSLL;
    return r;
  }
  // parseTCP
  if (!packet.TCP) {
    r.verdict = PacketVerdict::kInvalidTCP;
    return r;
  }
  r.knock.SrcPort = packet.TCP->SrcPort;
  r.knock.DstPort = packet.TCP->DstPort;
  // parseIPv4, else parseIPv6
  if (packet.IPv4) {
    auto src = addrFromStdIP(packet.IPv4->Src);
    auto dst = addrFromStdIP(packet.IPv4->Dst);
    if (src && dst) {
      r.knock.AFI = bgp::AFI_IP4;
      r.knock.SrcIP = *src;
      r.knock.DstIP = *dst;
      r.verdict = PacketVerdict::kKnock;
      return r;
    }
  }
  if (packet.IPv6) {
    auto src = addrFromStdIP(packet.IPv6->Src);
    auto dst = addrFromStdIP(packet.IPv6->Dst);
    if (src && dst) {
      r.knock.AFI = bgp::AFI_IP6;
      r.knock.SrcIP = *src;
      r.knock.DstIP = *dst;
      r.verdict = PacketVerdict::kKnock;
      return r;
    }
  }
  // The ports were filled in above; clear them so that a rejected packet carries no half-set
  // knock.
  r.knock = DoorKnock{};
  r.verdict = PacketVerdict::kInvalidIPHdr;
  return r;
}

}  // namespace peerway::terminator
