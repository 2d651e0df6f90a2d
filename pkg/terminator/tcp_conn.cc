/*
 * Moves bytes over a connected TCP socket under deadlines kept in user space. Blocking calls sleep
 * only in waitReady's poll and transfer with MSG_DONTWAIT, so the transfer itself cannot outlast a
 * deadline. Calls that touch the socket first borrow it from fd_; while a borrow lives, Close only
 * shuts the socket down, which ends the poll and lets the woken call report ErrNetClosing.
 * Deadlines and the waiter count share mu_, so that a deadline change can reach waits already
 * under way.
 */
#include "pkg/terminator/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace peerway::terminator {

using gear::errors::Error;
using gear::errors::Result;
using gear::sync::Clock;
using gear::sync::TimePoint;

const Error ErrNetClosing = gear::errors::Sentinel("use of closed network connection");
const Error ErrDeadlineExceeded = gear::errors::Sentinel("i/o timeout");

TCPConn::TCPConn(int fd) : fd_(fd) {}

TCPConn::~TCPConn() {
  // Left until here because calls woken by Close may still be polling this descriptor; the socket
  // itself belongs to fd_.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Error TCPConn::waitReady(int fd, short events, bool reading) {
  for (;;) {
    TimePoint deadline;
    int wake_fd = -1;
    {
      std::lock_guard lock(mu_);
      deadline = reading ? read_deadline_ : write_deadline_;
      // Made by the first wait: a connection served without blocking (the proxy's event loops
      // read and write with ReadNow and WriteNow) holds no descriptor but its socket.
      if (!wake_fd_made_) {
        // EFD_SEMAPHORE makes each read take one token instead of all; EFD_NONBLOCK keeps a waiter
        // from blocking when another took the token first.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        wake_fd_made_ = true;
      }
      wake_fd = wake_fd_;
      // Counted under the lock that read the deadline: a change made before was already read, and
      // one made after sees this waiter.
      ++waiters_;
    }
    int timeout = -1;
    if (deadline != TimePoint{}) {
      // Rounded up: 0.4 ms left becomes 1, while rounding down would give 0, skip the poll and
      // spin until the deadline. A wait cut to INT_MAX simply goes round the loop again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    nfds_t n = 2;
    if (wake_fd < 0) {
      // No wake-up descriptor (creating it failed): look at the deadline every 100 ms instead.
      n = 1;
      // -1 (no deadline) and 2500 both become 100; 0 stays 0.
      timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    }
    int rc = 0;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // A deadline already passed skips the poll and leaves rc at 0, so the call times out even if
    // the socket is ready.
    if (timeout != 0) rc = ::poll(p, n, timeout);
    {
      std::lock_guard lock(mu_);
      --waiters_;
    }
    if (rc < 0 && errno != EINTR) return SysError("poll", errno);
    if (rc > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t token = 0;  // takes one token: the deadline is read again at the top
      (void)!::read(wake_fd, &token, sizeof token);
    }
    // Errors and hang-ups count as ready too: the recv or send that follows reports what happened.
    if (rc > 0 && p[0].revents != 0) return {};
    if (fd_.Closed()) return ErrNetClosing;
    if (rc == 0 && deadline != TimePoint{} && Clock::now() >= deadline) {
      return ErrDeadlineExceeded;
    }
  }
}

void TCPConn::wakeWaiters() {
  // With nobody waiting no token is needed, since the next wait reads the new deadline itself.
  if (waiters_ == 0 || wake_fd_ < 0) return;
  std::uint64_t tokens = static_cast<std::uint64_t>(waiters_);
  (void)!::write(wake_fd_, &tokens, sizeof tokens);
}

Result<std::size_t> TCPConn::Read(std::span<std::byte> buf) { return read(buf, true); }
Result<std::size_t> TCPConn::ReadNow(std::span<std::byte> buf) { return read(buf, false); }
Result<std::size_t> TCPConn::Write(std::span<const std::byte> buf) { return write(buf, true); }
Result<std::size_t> TCPConn::WriteNow(std::span<const std::byte> buf) { return write(buf, false); }

Result<std::size_t> TCPConn::WriteNow(std::span<const std::span<const std::byte>> bufs) {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  iovec iov[IOV_MAX];
  std::size_t n = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (n == IOV_MAX) break;
    iov[n++] = {const_cast<std::byte*>(b.data()), b.size()};
  }
  if (n == 0) return std::size_t{0};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t w = ::sendmsg(use->fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (fd_.Closed()) return ErrNetClosing;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return SysError("write", errno);
  }
}

Result<std::size_t> TCPConn::read(std::span<std::byte> buf, bool wait) {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  for (;;) {
    if (wait) {
      if (auto err = waitReady(use->fd(), POLLIN, true)) return err;
    }
    ssize_t n = ::recv(use->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // Tested before n == 0: the shutdown done by Close also makes recv return 0, which would
    // otherwise pass for the end of the stream.
    if (fd_.Closed()) return ErrNetClosing;
    if (n == 0) return buf.empty() ? Result<std::size_t>(std::size_t{0}) : gear::errors::kEOF;
    if (errno == EINTR || (errno == EAGAIN && wait)) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return SysError("read", errno);
  }
}

Result<std::size_t> TCPConn::write(std::span<const std::byte> buf, bool wait) {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  std::size_t done = 0;
  // If the socket takes 6 of 10 bytes, the next send starts at offset 6 with 4 left; on EAGAIN
  // there, Write waits again and WriteNow returns 6. An empty buffer gives 0 without waiting.
  while (done < buf.size()) {
    if (wait) {
      if (auto err = waitReady(use->fd(), POLLOUT, false)) return err;
    }
    ssize_t n =
        ::send(use->fd(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (fd_.Closed()) return ErrNetClosing;
    if (errno == EINTR || (errno == EAGAIN && wait)) continue;
    if (errno == EAGAIN) break;
    return SysError("write", errno);
  }
  return done;
}

Error TCPConn::Close() { return fd_.Close() ? Error() : ErrNetClosing; }

// fd_ does not count as closed after this, so a read that finds nothing queued returns kEOF, not
// ErrNetClosing.
Error TCPConn::CloseRead() {
  return Control([](int fd) { ::shutdown(fd, SHUT_RD); });
}

Error TCPConn::CloseWrite() {
  return Control([](int fd) { ::shutdown(fd, SHUT_WR); });
}

Error TCPConn::SetDeadline(TimePoint t) {
  if (fd_.Closed()) return ErrNetClosing;
  std::lock_guard lock(mu_);
  read_deadline_ = write_deadline_ = t;
  wakeWaiters();
  return {};
}

Error TCPConn::SetReadDeadline(TimePoint t) {
  if (fd_.Closed()) return ErrNetClosing;
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  // Wakes writers as well, as both share one eventfd; a writer finds its deadline unchanged and
  // polls again.
  wakeWaiters();
  return {};
}

Error TCPConn::SetWriteDeadline(TimePoint t) {
  if (fd_.Closed()) return ErrNetClosing;
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  wakeWaiters();
  return {};
}

Error TCPConn::setsockoptInt(int level, int name, int value, const char* what) {
  Error result;
  auto err = Control([&](int fd) {
    // errno is captured before the borrow ends, because releasing it may close the socket and
    // overwrite errno.
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) result = SysError(what, errno);
  });
  return err ? err : result;
}

Error TCPConn::SetKeepAlive(bool on) {
  return setsockoptInt(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "setsockopt");
}

Error TCPConn::SetKeepAlivePeriod(std::chrono::seconds period) {
  // Linux refuses 0 for these options, hence at least 1. A period of 30 means a first probe after
  // 30 idle seconds, then one every 30 while unanswered.
  int secs = static_cast<int>(std::max<long long>(1, period.count()));
  if (auto err = setsockoptInt(IPPROTO_TCP, TCP_KEEPIDLE, secs, "setsockopt")) return err;
  return setsockoptInt(IPPROTO_TCP, TCP_KEEPINTVL, secs, "setsockopt");
}

Error TCPConn::SetNoDelay(bool on) {
  return setsockoptInt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt");
}

Error TCPConn::SetReadBuffer(int bytes) {
  return setsockoptInt(SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt");
}

Error TCPConn::SetWriteBuffer(int bytes) {
  return setsockoptInt(SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt");
}

Error TCPConn::SetLinger(int seconds) {
  Error result;
  auto err = Control([&](int fd) {
    // -1 gives {0, 0}, 0 gives {1, 0} and 5 gives {1, 5}.
    linger l{seconds >= 0 ? 1 : 0, std::max(seconds, 0)};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      result = SysError("setsockopt", errno);
    }
  });
  return err ? err : result;
}

Result<sockaddr_storage> TCPConn::LocalSockaddr() const {
  sockaddr_storage ss{};
  Error result;
  auto err = Control([&](int fd) {
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      result = SysError("getsockname", errno);
    }
  });
  if (err) return err;
  if (result) return result;
  return ss;
}

Result<sockaddr_storage> TCPConn::RemoteSockaddr() const {
  sockaddr_storage ss{};
  Error result;
  auto err = Control([&](int fd) {
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      result = SysError("getpeername", errno);
    }
  });
  if (err) return err;
  if (result) return result;
  return ss;
}

Error TCPConn::Control(const std::function<void(int fd)>& fn) const {
  auto use = fd_.Acquire();
  if (!use) return ErrNetClosing;
  // No lock is held here, so fn may call other methods, even Close, which then leaves the
  // descriptor open until the borrow ends.
  fn(use->fd());
  return {};
}

}  // namespace peerway::terminator
