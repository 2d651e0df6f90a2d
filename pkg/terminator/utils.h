#pragma once

// Small helpers of the terminator: errors of system calls, address conversions, the resolution
// of listen addresses, and descriptors shared between a blocked user and a closer.

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "pkg/bgp/ip.h"

namespace peerway::terminator {

// The sentinel error of one errno value (text: the lower-case system description), so that
// callers can test a wrapped system call error with gear::errors::Is(err, Errno(EINVAL)).
gear::errors::Error Errno(int code);
// "<op>: <description>", wrapping Errno(code).
gear::errors::Error SysError(std::string_view op, int code);

// 4 bytes give an IPv4 address; 16 bytes an IPv6 address, unmapped when IPv4-mapped; any other
// length gives nothing.
std::optional<bgp::IP> addrFromStdIP(std::span<const std::uint8_t> ip);

// The TCP address of an IPv4 or IPv6 socket address (the IPv6 zone from its scope id); nothing for
// other families.
struct TCPAddr {
  bgp::IP ip;  // absent when the text had no host
  std::uint16_t port = 0;
};
std::optional<TCPAddr> TCPAddrFromSockaddr(const sockaddr_storage& sa);

// Fills a socket address for ip and port (scope id from the zone); returns its length.
socklen_t SockaddrFromIP(const bgp::IP& ip, std::uint16_t port, sockaddr_storage* out);

// Resolves "host:port" (IPv6 hosts in brackets): a literal IP is taken as it is, a host name goes
// through the system resolver and yields one address (the first IPv4 one, else the first), an
// empty host yields no IP; the port may be a number or a TCP service name. The context bounds
// nothing inside the resolver (it has its own timeouts) but a cancelled one fails at once.
gear::errors::Result<TCPAddr> ResolveTCPAddr(const gear::sync::Context& ctx,
                                             std::string_view address);

// A socket descriptor used by blocking calls on some threads and closed by another. Closing wakes
// blocked users with shutdown(2) and leaves close(2) to the last user, so a descriptor number is
// never released while a call may still use it (the kernel would hand the number to the next
// socket). Thread-safe.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd();

  // Borrows the descriptor for the lifetime of the guard.
  class Use {
   public:
    Use(Use&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use();
    int fd() const { return owner_->fd_; }

   private:
    friend class SharedFd;
    explicit Use(SharedFd* owner) : owner_(owner) {}
    SharedFd* owner_;
  };

  // A borrowed descriptor, or nothing once Close was called.
  std::optional<Use> Acquire();
  // True after the first Close.
  bool Closed() const;
  // The first call closes (at once when nobody uses the descriptor, else it shuts the socket
  // down and the last user closes it) and returns true; later calls return false.
  bool Close();

 private:
  mutable std::mutex mu_;
  int fd_;               // -1 once closed by close(2)
  int users_ = 0;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace peerway::terminator
