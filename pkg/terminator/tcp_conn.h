#pragma once

// An accepted TCP connection: blocking reads and writes with optional deadlines, half-close,
// socket settings and addresses. One thread may read while another writes; Close may come from
// any thread at any time: it wakes blocked calls, which then fail with ErrNetClosing, and the
// descriptor is released when the last of them has returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator {

// "use of closed network connection": a call on (or woken by) a closed connection or listener.
extern const gear::errors::Error ErrNetClosing;
// "i/o timeout": a read or write deadline passed.
extern const gear::errors::Error ErrDeadlineExceeded;

class TCPConn {
 public:
  // Takes over a connected TCP socket.
  explicit TCPConn(int fd);
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;
  virtual ~TCPConn();

  // Up to buf.size() bytes; kEOF (with 0) at the end of the stream.
  gear::errors::Result<std::size_t> Read(std::span<std::byte> buf);
  // All of buf, or an error with the count written so far lost.
  gear::errors::Result<std::size_t> Write(std::span<const std::byte> buf);
  // Without waiting, for callers told of readiness by an event loop: what can be read now, 0 when
  // nothing can (buf not empty); kEOF at the end of the stream.
  gear::errors::Result<std::size_t> ReadNow(std::span<std::byte> buf);
  // Without waiting: what could be written now, from 0 to buf.size() bytes.
  gear::errors::Result<std::size_t> WriteNow(std::span<const std::byte> buf);
  // Without waiting, gathered: as much of the buffers, in order, as the socket takes now (0 when
  // it takes nothing), in one system call. That call carries at most IOV_MAX buffers (empty ones
  // are skipped and not counted): the caller goes on with the rest.
  gear::errors::Result<std::size_t> WriteNow(std::span<const std::span<const std::byte>> bufs);
  // Borrows the descriptor for as long as the guard lives: Close then only shuts the socket down
  // and the descriptor stays valid (an event loop's registration needs it until removed).
  // Nothing once closed.
  std::optional<SharedFd::Use> Borrow() const { return fd_.Acquire(); }
  // Idempotent in effect; a second call returns ErrNetClosing.
  gear::errors::Error Close();
  gear::errors::Error CloseRead();
  gear::errors::Error CloseWrite();

  // Deadlines apply to calls in progress and later; a default TimePoint clears them.
  gear::errors::Error SetDeadline(gear::sync::TimePoint t);
  gear::errors::Error SetReadDeadline(gear::sync::TimePoint t);
  gear::errors::Error SetWriteDeadline(gear::sync::TimePoint t);

  gear::errors::Error SetKeepAlive(bool on);
  gear::errors::Error SetKeepAlivePeriod(std::chrono::seconds period);
  gear::errors::Error SetNoDelay(bool on);
  gear::errors::Error SetReadBuffer(int bytes);
  gear::errors::Error SetWriteBuffer(int bytes);
  // Negative: the system default (graceful close in the background); 0: reset on close;
  // n > 0: Close waits up to n seconds for unsent data.
  gear::errors::Error SetLinger(int seconds);

  // The raw socket addresses (getsockname, getpeername).
  gear::errors::Result<sockaddr_storage> LocalSockaddr() const;
  gear::errors::Result<sockaddr_storage> RemoteSockaddr() const;

  // Runs fn on the descriptor while it cannot be released; ErrNetClosing once closed.
  gear::errors::Error Control(const std::function<void(int fd)>& fn) const;

 private:
  gear::errors::Error setsockoptInt(int level, int name, int value, const char* what);
  // Read and Write, waiting for readiness or (ReadNow, WriteNow) not.
  gear::errors::Result<std::size_t> read(std::span<std::byte> buf, bool wait);
  gear::errors::Result<std::size_t> write(std::span<const std::byte> buf, bool wait);
  // Waits until the descriptor is ready for `events` or the deadline passes. Without a deadline
  // the wait sleeps until readiness, Close (shutdown wakes it) or a deadline change.
  gear::errors::Error waitReady(int fd, short events, bool reading);
  // Called with mu_ held after a deadline changed: wakes every waiter to look at it again.
  void wakeWaiters();

  mutable SharedFd fd_;
  mutable std::mutex mu_;
  gear::sync::TimePoint read_deadline_{};   // guarded by mu_
  gear::sync::TimePoint write_deadline_{};  // guarded by mu_
  int waiters_ = 0;                         // guarded by mu_: calls inside waitReady's poll
  // A semaphore eventfd: one token per waiter to wake when a deadline changes. Made by the first
  // blocking wait (guarded by mu_ until then, and never changed after); -1 when making it failed.
  int wake_fd_ = -1;
  bool wake_fd_made_ = false;  // guarded by mu_
};

}  // namespace peerway::terminator
