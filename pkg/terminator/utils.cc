/*
 * Turns errno values into comparable errors, converts between IP addresses and socket addresses,
 * resolves "host:port" text and counts the users of a shared descriptor. Resolution splits the
 * text, settles the port first, and asks the system resolver only when the host is neither empty
 * nor a literal IP. For a shared descriptor, Acquire and the guard's destructor keep a user count
 * under one mutex, and whichever of Close and the last guard comes later releases the descriptor.
 */
#include "pkg/terminator/utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

namespace peerway::terminator {

namespace {

using gear::errors::Error;
using gear::errors::Errorf;

std::string describeErrno(int code) {
  const char* desc = strerrordesc_np(code);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", code);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// On success host and port are views into address, so they must not outlive it. Neither part is
// checked here, and both may be empty.
bool splitHostPort(std::string_view address, std::string_view* host, std::string_view* port,
                   Error* err) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      *err = Errorf("address {}: missing ']' in address", address);
      return false;
    }
    // For "[::1]:179" the bracket closes at 4 and the colon is at 5, giving host "::1" and port
    // "179".
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      *err = Errorf("address {}: missing port in address", address);
      return false;
    }
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
    return true;
  }
  // Splitting at the last colon turns "::1:179" into host "::1", whose own colons then cause the
  // rejection below: IPv6 hosts need brackets.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    *err = Errorf("address {}: missing port in address", address);
    return false;
  }
  *host = address.substr(0, colon);
  if (host->find(':') != std::string_view::npos) {
    *err = Errorf("address {}: too many colons in address", address);
    return false;
  }
  *port = address.substr(colon + 1);
  return true;
}

gear::errors::Result<std::uint16_t> lookupPort(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "70000" fails the range test, while a number too big for unsigned fails through ec.
    if (ec != std::errc() || value > 65535) return Errorf("address {}: invalid port", port);
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Errorf("lookup tcp/{}: unknown port", port);
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

Error Errno(int code) {
  static std::mutex mu;
  // Never deleted, so the map remains usable by calls made while the program exits.
  static auto* sentinels = new std::map<int, Error>();
  std::lock_guard lock(mu);
  auto [it, inserted] = sentinels->try_emplace(code);
  // Filled in while the lock is held, so no other thread can see the empty entry; later calls
  // return this same sentinel.
  if (inserted) it->second = gear::errors::Sentinel(describeErrno(code));
  return it->second;
}

Error SysError(std::string_view op, int code) { return gear::errors::Wrapf(Errno(code), "{}", op); }

std::optional<bgp::IP> addrFromStdIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return bgp::IP::From4({ip[0], ip[1], ip[2], ip[3]});
  if (ip.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), ip.data(), 16);
    return bgp::IP::From16(b).Unmap();
  }
  return std::nullopt;
}

std::optional<TCPAddr> TCPAddrFromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return TCPAddr{bgp::IP::From4(b), ntohs(in->sin_port)};
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // An index without an interface name is kept as decimal text, such as "7", which
      // SockaddrFromIP can turn back into a scope id.
      zone = if_indextoname(in6->sin6_scope_id, name) != nullptr
                 ? std::string(name)
                 : std::to_string(in6->sin6_scope_id);
    }
    return TCPAddr{bgp::IP::From16(b, std::move(zone)), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

socklen_t SockaddrFromIP(const bgp::IP& ip, std::uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    auto b = ip.As4();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  auto b = ip.As16();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  if (!ip.Zone().empty()) {
    unsigned index = if_nametoindex(ip.Zone().c_str());
    // No interface has this name, so the zone is read as a number; text that does not start with
    // one leaves the index at 0.
    if (index == 0) {
      std::from_chars(ip.Zone().data(), ip.Zone().data() + ip.Zone().size(), index);
    }
    in6->sin6_scope_id = index;
  }
  return sizeof(sockaddr_in6);
}

gear::errors::Result<TCPAddr> ResolveTCPAddr(const gear::sync::Context& ctx,
                                             std::string_view address) {
  if (auto err = ctx.Err()) return err;
  std::string_view host, port;
  Error err;
  if (!splitHostPort(address, &host, &port, &err)) return err;
  auto p = lookupPort(port);
  if (!p.ok()) return p.err();
  TCPAddr out{bgp::IP(), p.value()};
  if (host.empty()) return out;
  if (auto ip = bgp::IP::Parse(host); ip.has_value()) {
    out.ip = *ip;
    return out;
  }
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? describeErrno(errno) : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Errorf("lookup {}: {}", host, why);
  }
  std::optional<TCPAddr> first, first4;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    if (ai->ai_addrlen > sizeof ss) continue;
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    auto a = TCPAddrFromSockaddr(ss);
    if (!a.has_value()) continue;
    if (!first.has_value()) first = a;
    // For answers IPv6 A, IPv4 B, IPv4 C, first is A and first4 is B, so B is chosen.
    if (a->ip.Is4() && !first4.has_value()) first4 = a;
  }
  freeaddrinfo(res);
  // The lookup does not watch the context, so a cancellation during it is noticed here, after the
  // list has been freed.
  if (auto err = ctx.Err()) return err;
  auto chosen = first4.has_value() ? first4 : first;
  if (!chosen.has_value()) return Errorf("lookup {}: no such host", host);
  out.ip = chosen->ip;
  return out;
}

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

SharedFd::Use::~Use() {
  // A moved-from guard holds no borrow. Acquire destroys one while still holding mu_, as its
  // result is moved into the optional, so locking before this test would deadlock.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  if (--owner_->users_ == 0 && owner_->closed_ && owner_->fd_ >= 0) {
    ::close(owner_->fd_);
    owner_->fd_ = -1;
  }
}

std::optional<SharedFd::Use> SharedFd::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return std::nullopt;
  // While this count is above 0 fd_ does not change, which lets Use::fd() read it without the
  // lock.
  ++users_;
  return Use(this);
}

bool SharedFd::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SharedFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  if (fd_ < 0) return true;
  if (users_ == 0) {
    ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // descriptor.
    fd_ = -1;
  } else {
    // Wakes a blocked accept, read or write; the last user closes.
    ::shutdown(fd_, SHUT_RDWR);
  }
  return true;
}

}  // namespace peerway::terminator
