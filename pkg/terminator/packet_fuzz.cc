// Drives the packet decoder and the knock rules with arbitrary captured bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/terminator/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peerway::terminator;
  std::span<const std::uint8_t> bytes(data, size);
  DecodedPacket p = DecodePacket(kLinkTypeLinuxSLL, bytes);
  PacketResult r = KnockFromPacket(p);
  if (r.verdict == PacketVerdict::kKnock) {
    // A knock always has both addresses and a family that matches the header it came from.
    if (!r.knock.SrcIP.IsValid() || !r.knock.DstIP.IsValid()) std::abort();
    if (r.knock.AFI == peerway::bgp::AFI_IP4 && !p.IPv4) std::abort();
    if (r.knock.AFI == peerway::bgp::AFI_IP6 && !p.IPv6) std::abort();
    nlohmann::ordered_json j = r.knock;
    (void)j.dump();
  }
  // Any other link type decodes to nothing.
  if (DecodePacket(1, bytes).SLL) std::abort();
  return 0;
}
