#pragma once

// One BGP TCP connection accepted from a router, as the multi-listener hands it to the session
// proxy: the connection itself, its family, local and peer address, a logger tagged with both,
// and the session's metric labels. Closing it also removes the router's TCP-MD5 key from the
// listeners, so that the router's next attempt goes through the key lookup again. Shared between
// the session's tasks (std::shared_ptr): reads, writes and Close may come from different threads.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "pkg/bgp/family.h"
#include "pkg/bgp/ip.h"
#include "pkg/terminator/tcp_conn.h"

namespace peerway::terminator {

class MultiListener;

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The multi-listener's logger with "local-addr" and "peer-addr".
  const gear::logger::Logger Log;
  // Family of the local address.
  const bgp::AFI AFI;
  // Both ends, unmapped from the IPv4-mapped form.
  const bgp::AddrPort Local;
  const bgp::AddrPort Peer;

  // The metric labels of the session: "afi", "peer_ip", "local_ip", then `extra` (which may
  // replace them).
  std::map<std::string, std::string> Labels(const std::map<std::string, std::string>& extra) const;

  // Closes the connection (waking blocked reads and writes) and removes the peer's key from the
  // listeners. Never fails. Only the first call does anything: a later one must not remove a key
  // that a newer knock from the same router has installed meanwhile.
  void Close();

  gear::errors::Result<std::size_t> Read(std::span<std::byte> buf) { return tcp_->Read(buf); }
  gear::errors::Result<std::size_t> Write(std::span<const std::byte> buf) {
    return tcp_->Write(buf);
  }
  gear::errors::Error CloseRead() { return tcp_->CloseRead(); }
  gear::errors::Error CloseWrite() { return tcp_->CloseWrite(); }
  gear::errors::Error SetDeadline(gear::sync::TimePoint t) { return tcp_->SetDeadline(t); }
  gear::errors::Error SetReadDeadline(gear::sync::TimePoint t) { return tcp_->SetReadDeadline(t); }
  gear::errors::Error SetWriteDeadline(gear::sync::TimePoint t) {
    return tcp_->SetWriteDeadline(t);
  }
  // The remaining socket operations (keep-alive, no-delay, buffers, linger, raw access).
  TCPConn& TCP() { return *tcp_; }

 private:
  friend gear::errors::Result<std::shared_ptr<Conn>> NewConn(const gear::logger::Logger& log,
                                                             std::weak_ptr<MultiListener> owner,
                                                             std::unique_ptr<TCPConn> tcp);
  Conn(gear::logger::Logger log, std::weak_ptr<MultiListener> owner, std::unique_ptr<TCPConn> tcp,
       bgp::AFI afi, bgp::AddrPort local, bgp::AddrPort peer);
  void resetMD5();

  std::weak_ptr<MultiListener> owner_;  // gone with its listeners (and their keys)
  std::unique_ptr<TCPConn> tcp_;
  std::atomic<bool> closed_{false};
};

// Wraps an accepted connection; fails when its addresses cannot be read as TCP addresses.
gear::errors::Result<std::shared_ptr<Conn>> NewConn(const gear::logger::Logger& log,
                                                    std::weak_ptr<MultiListener> owner,
                                                    std::unique_ptr<TCPConn> tcp);

}  // namespace peerway::terminator
