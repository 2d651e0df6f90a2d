#pragma once

// Decoding of captured packets: the Linux cooked-capture header, IPv4, IPv6 and TCP headers, as
// far as the doorbell needs them. Everything here is a pure function over bytes that come from
// the network: every read is bounds-checked and any input decodes to some (possibly empty) result.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/terminator/door_knock.h"

namespace peerway::terminator {

// Link type of the cooked capture on the "any" device (DLT_LINUX_SLL).
inline constexpr int kLinkTypeLinuxSLL = 113;

// The 16-byte Linux cooked-capture header.
struct LinuxSLL {
  std::uint16_t PacketType = 0;  // 0: to this host, 1: broadcast, 2: multicast, 3: other host,
                                 // 4: sent by this host
  std::uint16_t AddrType = 0;
  std::uint16_t AddrLen = 0;
  std::array<std::uint8_t, 8> Addr{};
  std::uint16_t EtherType = 0;
};

struct IPv4Header {
  std::uint8_t IHL = 0;  // in 32-bit words
  std::uint16_t Length = 0;
  std::uint16_t FragOffset = 0;  // in 8-byte units
  std::uint8_t Protocol = 0;
  std::array<std::uint8_t, 4> Src{};
  std::array<std::uint8_t, 4> Dst{};
};

struct IPv6Header {
  std::uint16_t PayloadLength = 0;
  std::uint8_t NextHeader = 0;
  std::array<std::uint8_t, 16> Src{};
  std::array<std::uint8_t, 16> Dst{};
};

struct TCPHeader {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Ack = 0;
  std::uint8_t DataOffset = 0;  // in 32-bit words
  std::uint8_t Flags = 0;       // FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10, ...
  std::uint16_t Window = 0;
  // The options did not fit in the capture (ports and flags are complete).
  bool Truncated = false;
};

// The layers found in one captured packet; a layer that is absent or malformed is left out, and
// so are the layers inside it.
struct DecodedPacket {
  std::optional<LinuxSLL> SLL;
  std::optional<IPv4Header> IPv4;
  std::optional<IPv6Header> IPv6;
  std::optional<TCPHeader> TCP;
};

// Decodes by the capture's link type; only the cooked capture is decoded (other link types give
// an empty result). IPv6 extension headers and IPv4 fragments after the first carry no TCP layer.
DecodedPacket DecodePacket(int link_type, std::span<const std::uint8_t> data);

// What the doorbell makes of one decoded packet.
enum class PacketVerdict {
  kKnock,         // a knock was produced
  kMissingSLL,    // no cooked-capture header
  kNonHostSLL,    // cooked-capture packet type other than "to this host"
  kInvalidTCP,    // no decodable TCP header
  kInvalidIPHdr,  // neither a usable IPv4 nor IPv6 header
};

struct PacketResult {
  PacketVerdict verdict = PacketVerdict::kMissingSLL;
  DoorKnock knock;  // set for kKnock
};

// The checks of the doorbell in their order: cooked-capture header and its packet type, TCP
// ports, then the addresses of the IPv4 or else IPv6 header.
PacketResult KnockFromPacket(const DecodedPacket& packet);

}  // namespace peerway::terminator
