#pragma once

// One observed connection attempt: who (the router's address and port) knocked on which door (the
// local address and listen port), and in which address family. Knocks come from the doorbell's
// packet capture and also address TCP-MD5 key updates on the listeners. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "pkg/bgp/family.h"
#include "pkg/bgp/ip.h"

namespace peerway::terminator {

struct DoorKnock {
  bgp::AFI AFI;
  bgp::IP SrcIP;  // the router
  std::uint16_t SrcPort = 0;
  bgp::IP DstIP;  // the local address
  std::uint16_t DstPort = 0;

  bgp::AddrPort SrcAddr() const { return {SrcIP, SrcPort}; }
  bgp::AddrPort DstAddr() const { return {DstIP, DstPort}; }

  friend bool operator==(const DoorKnock& a, const DoorKnock& b) = default;
};

// {"AFI":"ipv4","SrcIP":"192.0.2.7","SrcPort":51000,"DstIP":"192.0.2.1","DstPort":179}; an
// absent address is the empty text.
void to_json(nlohmann::ordered_json& j, const DoorKnock& k);
void to_json(nlohmann::json& j, const DoorKnock& k);

}  // namespace peerway::terminator
