/*
 * Turns a "host:port" string into a listening TCP socket and hands out the connections that arrive
 * on it. NewListener resolves the address, chooses the family, then sets options, binds, listens
 * and reads back the port; a Listener exists once all of that has worked. From then on Accept and
 * Control acquire the descriptor from fd_ for as long as they use it, and report ErrNetClosing
 * when it is closed.
 */
#include "pkg/terminator/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>

namespace peerway::terminator {

using gear::errors::Error;
using gear::errors::Errorf;
using gear::errors::Result;
using gear::errors::Wrapf;

namespace {

constexpr int kDefaultBacklog = 128;

// Read anew for each listener. A missing file, an unreadable number or a value of 0 gives 128; a
// value above INT_MAX is clamped before the cast.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long long n = 0;
  if (!(in >> n) || n <= 0) return kDefaultBacklog;
  return static_cast<int>(std::min<long long>(n, INT_MAX));
}

}  // namespace

Listener::Listener(int fd, gear::logger::Logger log, std::string listen_addr, bgp::AFI afi,
                   bgp::IP addr, std::uint16_t port)
    : fd_(fd),
      log_(std::move(log)),
      listen_addr_(std::move(listen_addr)),
      afi_(afi),
      addr_(std::move(addr)),
      port_(port) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> NewListener(const gear::sync::Context& ctx,
                                              const gear::logger::Logger& log,
                                              std::string_view address) {
  auto llog = log.With().Str("listen-addr", address).Logger();
  auto resolved = ResolveTCPAddr(ctx, address);
  if (!resolved.ok()) return resolved.err();
  // An address without a host, such as ":179", ends here.
  if (!resolved->ip.IsValid()) {
    return Errorf("dual-stack binding not supported. Specify an explicit listen address");
  }
  auto bytes = resolved->ip.As16();
  auto ip = resolved->ip.Is4() ? addrFromStdIP(resolved->ip.As4()) : addrFromStdIP(bytes);
  if (!ip.has_value()) return Errorf("listen address incorrect or missing: {}", address);
  bgp::AFI afi = bgp::AFIFromIP(*ip);
  // net serves the error texts, domain the socket call.
  const char* net = nullptr;
  int domain = 0;
  if (afi == bgp::AFI_IP4) {
    net = "tcp4";
    domain = AF_INET;
  } else if (afi == bgp::AFI_IP6) {
    net = "tcp6";
    domain = AF_INET6;
  } else {
    return Errorf("invalid AFI: {}", afi);
  }
  // Bind the unmapped address in its own family (an IPv4-mapped listen address is an IPv4
  // listener), keeping the zone of a link-local IPv6 address.
  bgp::IP bind_ip = afi == bgp::AFI_IP4 ? *ip : resolved->ip;
  sockaddr_storage sa{};
  socklen_t sa_len = SockaddrFromIP(bind_ip, resolved->port, &sa);
  std::string where = bgp::AddrPort{bind_ip, resolved->port}.String();
  // The error code is passed by value because close may overwrite errno. An fd of -1 means there
  // is nothing to close.
  auto fail = [&](const char* op, int code, int fd) {
    if (fd >= 0) ::close(fd);
    return Wrapf(SysError(op, code), "listen {} {}", net, where);
  };

  int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail("socket", errno, -1);
  // These options must precede bind: SO_REUSEPORT decides whether a second socket may share the
  // port, and IPV6_V6ONLY cannot be changed afterwards.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      (domain == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)) {
    return fail("setsockopt", errno, fd);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    int code = errno;
    // A privileged port (179 by default) is the one thing here that needs a privilege.
    if (code == EACCES)
      return Wrapf(fail("bind", code, fd), "missing capability CAP_NET_BIND_SERVICE");
    return fail("bind", code, fd);
  }
  if (::listen(fd, listenBacklog()) != 0) return fail("listen", errno, fd);
  // With port 0 the kernel has chosen a port, which can be learned only from the socket.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return fail("getsockname", errno, fd);
  }
  auto local = TCPAddrFromSockaddr(bound);
  std::uint16_t port = local.has_value() ? local->port : resolved->port;
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Listener>(
      new Listener(fd, std::move(llog), std::string(address), afi, *ip, port));
}

Result<std::unique_ptr<TCPConn>> Listener::Accept() {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  for (;;) {
    int fd = ::accept4(use->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Close may have run while the connection arrived; it is dropped so that no session starts
      // on a closed listener.
      if (fd_.Closed()) {
        ::close(fd);
        return ErrNetClosing;
      }
      return std::make_unique<TCPConn>(fd);
    }
    int code = errno;
    // Tested before the code is examined, because a wake-up by Close can surface as an ordinary
    // accept error.
    if (fd_.Closed()) return ErrNetClosing;
    // A connection that was reset while queued, or a signal: take the next one.
    if (code == EINTR || code == ECONNABORTED) continue;
    return SysError("accept", code);
  }
}

Error Listener::Close() { return fd_.Close() ? Error() : ErrNetClosing; }

Error Listener::Control(const std::function<void(int fd)>& fn) const {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  // fn has no return value, so callers carry their own errors out through captures, as
  // SetMD5Password does.
  fn(use->fd());
  return {};
}

}  // namespace peerway::terminator
