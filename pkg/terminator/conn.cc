/*
 * Turns an accepted socket into a Conn and tears it down again. NewConn reads both socket
 * addresses, derives the family from the local one and tags the logger before it builds the
 * object. Close shuts the socket and then asks the owning multi-listener, if it still exists, to
 * drop the peer's key.
 */
#include "pkg/terminator/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "pkg/terminator/multi_listener.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator {

using gear::errors::Errorf;

namespace {

// The address of a socket as a TCP address whose IP went through addrFromStdIP.
struct parsedAddr {
  bool tcp = false;
  std::optional<bgp::AddrPort> addr;
};

// Leaves tcp false for a family other than IPv4 and IPv6, and leaves addr empty when the IP itself
// is not accepted, so that NewConn can report the two cases differently. Address bytes are copied
// in network order; only the port is swapped, so the bytes 0x00 0xB3 become 179.
parsedAddr parseSockaddr(const sockaddr_storage& ss) {
  parsedAddr out;
  if (ss.ss_family == AF_INET) {
    out.tcp = true;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    if (auto ip = addrFromStdIP(b)) out.addr = bgp::AddrPort{*ip, ntohs(in->sin_port)};
  } else if (ss.ss_family == AF_INET6) {
    out.tcp = true;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    if (auto ip = addrFromStdIP(b)) out.addr = bgp::AddrPort{*ip, ntohs(in6->sin6_port)};
  }
  return out;
}

}  // namespace

Conn::Conn(gear::logger::Logger log, std::weak_ptr<MultiListener> owner,
           std::unique_ptr<TCPConn> tcp, bgp::AFI afi, bgp::AddrPort local, bgp::AddrPort peer)
    : Log(std::move(log)),
      AFI(afi),
      Local(std::move(local)),
      Peer(std::move(peer)),
      owner_(std::move(owner)),
      tcp_(std::move(tcp)) {}

gear::errors::Result<std::shared_ptr<Conn>> NewConn(const gear::logger::Logger& log,
                                                    std::weak_ptr<MultiListener> owner,
                                                    std::unique_ptr<TCPConn> tcp) {
  // parseIPs
  auto local_sa = tcp->LocalSockaddr();
  if (!local_sa.ok()) return gear::errors::Wrapf(local_sa.err(), "local addr");
  auto local = parseSockaddr(*local_sa);
  if (!local.tcp) return Errorf("local addr: not a TCP addr");
  if (!local.addr) return Errorf("couldn't parse local addr");
  auto peer_sa = tcp->RemoteSockaddr();
  if (!peer_sa.ok()) return gear::errors::Wrapf(peer_sa.err(), "peer addr");
  auto peer = parseSockaddr(*peer_sa);
  if (!peer.tcp) return Errorf("peer addr: not a TCP addr");
  if (!peer.addr) return Errorf("couldn't parse remote addr");
  bgp::AFI afi = bgp::AFIFromIP(local.addr->ip);

  auto clog = log.With()
                  .Str("local-addr", local.addr->String())
                  .Str("peer-addr", peer.addr->String())
                  .Logger();
  // The constructor is private, so std::make_shared could not call it; this function is a friend.
  return std::shared_ptr<Conn>(
      new Conn(std::move(clog), std::move(owner), std::move(tcp), afi, *local.addr, *peer.addr));
}

std::map<std::string, std::string> Conn::Labels(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> labels{
      {"afi", AFI.String()},
      {"peer_ip", Peer.ip.String()},
      {"local_ip", Local.ip.String()},
  };
  // Assignment, not insert: insert would keep the built-in value when a key occurs twice.
  for (const auto& [k, v] : extra) labels[k] = v;
  return labels;
}

void Conn::Close() {
  // The exchange lets exactly one of several concurrent callers through.
  if (closed_.exchange(true)) return;
  Log.Debug().Msg("Connection shutting down");
  (void)tcp_->Close();
  resetMD5();
}

void Conn::resetMD5() {
  Log.Debug().Msg("Resetting MD5 password");
  // Same direction as an observed knock: the router is the source, our end the destination. The
  // ports stay 0, and the empty password stands for removal.
  DoorKnock knock{AFI, Peer.ip, 0, Local.ip, 0};
  // Nobody reports this error: a key left behind only means the router skips the lookup once.
  if (auto owner = owner_.lock()) (void)owner->SetMD5Password(knock, "");
}

}  // namespace peerway::terminator
