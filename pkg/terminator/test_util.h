#pragma once

// Client sockets and small waits for the terminator's kernel tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gear/logger/logger.h"
#include "pkg/terminator/listener.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator::testing {

// Connects to ip:port within `timeout`, signing with `key` when it is not empty, from the address
// `from` when one is given. Returns the connected descriptor, or -1 when the connection failed or
// did not complete in time.
inline int ConnectTCP(const bgp::IP& ip, std::uint16_t port, const std::string& key = "",
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                      const std::optional<bgp::IP>& from = std::nullopt) {
  sockaddr_storage sa{};
  socklen_t len = SockaddrFromIP(ip, port, &sa);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_storage local{};
    socklen_t llen = SockaddrFromIP(*from, 0, &local);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), llen) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (!key.empty()) {
    auto sig = buildTCPMD5Sig(bgp::AFIFromIP(ip), ip.Unmap(), key);
    if (!sig.ok() || ::setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, sig->data(), sig->size()) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t elen = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Polls cond every millisecond until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Keeps every record written through it.
class CapturingWriter : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace peerway::terminator::testing
