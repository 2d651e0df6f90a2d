#pragma once

// A bound and listening TCP socket for incoming BGP sessions: one listen address, one address
// family (IPv6 listeners never take IPv4 peers). Besides accepting connections it installs and
// removes TCP-MD5 keys for single peer addresses on the listening socket, so that routers that
// sign their segments are accepted without static key configuration. Created by the
// multi-listener, shared between its accept loop, its watcher (which closes it) and the tasks that
// update keys: every member is safe from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "pkg/bgp/family.h"
#include "pkg/bgp/ip.h"
#include "pkg/terminator/door_knock.h"
#include "pkg/terminator/tcp_conn.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator {

// Size of the kernel's TCP-MD5 key record and the longest key it takes.
inline constexpr std::size_t kTCPMD5SigLen = 216;
inline constexpr std::size_t kTCPMD5MaxKeyLen = 80;

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Blocks until a connection arrives; ErrNetClosing once Close was called (a blocked call is
  // woken by it).
  gear::errors::Result<std::unique_ptr<TCPConn>> Accept();
  // Stops listening; the installed keys go with the socket. ErrNetClosing on a second call.
  gear::errors::Error Close();

  // Installs `password` as the key for knock.SrcIP, or removes the key when it is empty. Knocks
  // of another family or for another local address than this listener's are ignored (success).
  gear::errors::Error SetMD5Password(const DoorKnock& knock, std::string_view password);

  // Runs fn on the listening descriptor while it cannot be released; ErrNetClosing once closed.
  gear::errors::Error Control(const std::function<void(int fd)>& fn) const;

  bgp::AFI Family() const { return afi_; }
  // The bound address, unmapped from the IPv4-mapped form.
  const bgp::IP& Addr() const { return addr_; }
  // The bound port (the chosen one when the listen address had port 0).
  std::uint16_t Port() const { return port_; }
  const std::string& ListenAddr() const { return listen_addr_; }
  // The creator's logger with "listen-addr".
  const gear::logger::Logger& Log() const { return log_; }

 private:
  friend gear::errors::Result<std::shared_ptr<Listener>> NewListener(
      const gear::sync::Context& ctx, const gear::logger::Logger& log, std::string_view address);
  Listener(int fd, gear::logger::Logger log, std::string listen_addr, bgp::AFI afi, bgp::IP addr,
           std::uint16_t port);

  mutable SharedFd fd_;
  gear::logger::Logger log_;
  std::string listen_addr_;
  bgp::AFI afi_;
  bgp::IP addr_;
  std::uint16_t port_;
};

// Resolves `address` ("host:port", IPv6 hosts in brackets) and binds a listener to it with
// SO_REUSEADDR, SO_REUSEPORT and, for IPv6, IPV6_V6ONLY; the backlog is net.core.somaxconn. A
// listen address without a host is refused: one socket serving both families would need
// IPv4-mapped keys. The context bounds the resolution only.
gear::errors::Result<std::shared_ptr<Listener>> NewListener(const gear::sync::Context& ctx,
                                                            const gear::logger::Logger& log,
                                                            std::string_view address);

// The kernel's tcp_md5sig record for one peer: the peer's socket address (family in host order,
// port 0, the address), no prefix or interface matching, the key length in host order (the full
// password length, so the kernel refuses keys longer than 80 bytes) and up to 80 key bytes.
gear::errors::Result<std::array<std::uint8_t, kTCPMD5SigLen>> buildTCPMD5Sig(
    bgp::AFI afi, const bgp::IP& peer, std::string_view password);

}  // namespace peerway::terminator
