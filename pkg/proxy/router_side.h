#pragma once

// The router's end of a session: its TCP socket, served by the session's event loop without
// blocking. What the router sends is read into pooled buffers, each filled before it joins a
// bounded queue, which the session takes into requests with the buffer being filled; what the
// cloud sends is written as far as the socket takes it.

#include <grpcpp/support/slice.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/sync/event_loop.h"
#include "pkg/proxy/buffer_pool.h"
#include "pkg/proxy/data_wire.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator {
class Conn;
}

namespace peerway::proxy {

// Largest single TCP read, and the size at which a request stops taking further queued reads.
inline constexpr std::size_t kReadSize = 131072;
inline constexpr std::size_t kMaxRequestBytes = 1048576;
// Capacity of the upstream queue of a session, in full buffers of kReadSize (512 KiB): what was
// read from the router and waits to go out, beyond which reading waits and TCP holds the router.
inline constexpr std::size_t kDataQueueLen = 4;
// What the cloud sent and the router's socket has not taken yet, beyond which the session stops
// reading its stream: enough to keep the socket busy while the next message arrives.
inline constexpr std::size_t kMaxUnwrittenBytes = 4 * kMaxRequestBytes;

using ReadQueue = std::deque<BufferPool::Buffer>;

// Adds router reads to a request: those queued in `q`, without waiting, until it has taken
// kMaxRequestBytes or more. The buffers are handed over to the request's chunks, to go back to
// `pool`. The bytes taken.
std::size_t batchReads(ReadQueue& q, DataRequest& req, const std::shared_ptr<BufferPool>& pool);

// The counters the router side keeps for its session.
struct RouterCounters {
  gear::metrics::Counter& upstreamBytes;
  gear::metrics::Counter& downstreamBytes;
  gear::metrics::Counter& errors;
};

// The session's loop's thread only, from Start on.
class RouterSide {
 public:
  // What the session is told, on the loop.
  struct Events {
    std::function<void()> readsQueued;  // reads were queued, or the reading side ended
    std::function<void()> wrote;        // the socket took more of what is due (or writing ended)
  };

  RouterSide(terminator::Conn& conn, std::shared_ptr<BufferPool> pool, RouterCounters counters,
             const gear::logger::Logger& log);
  RouterSide(const RouterSide&) = delete;
  RouterSide& operator=(const RouterSide&) = delete;

  // The loop serves the socket from here on (the first reads may already be waiting). When it
  // cannot, the reading side ends at once.
  void Start(gear::sync::EventLoop& loop, Events events);
  // The session is over: the loop lets go of the socket, the buffers go back, nothing more is
  // written.
  void Stop();

  // ---- upstream ----
  bool HasReads() const { return !reads.empty() || filled > 0; }
  // The router's side ended: once everything read is taken, nothing more comes.
  bool ReadEnded() const { return readEnded; }
  // Takes what was read into `req`: the queued full buffers (see batchReads), then, while the
  // request is below kMaxRequestBytes, the area filled so far. Reading goes on if it waited for
  // room.
  void TakeReads(DataRequest& req);

  // ---- downstream ----
  // Makes the message's data due to the router (its pieces are taken out of it, not copied);
  // Write sends them.
  void Deliver(DataResponse& m);
  // Writes what is due as far as the socket takes it, gathered; on failure closes the connection
  // and drops what is due.
  void Write();
  std::size_t Due() const { return dueBytes; }
  bool Backlogged() const { return dueBytes > kMaxUnwrittenBytes; }
  bool WriteClosed() const { return writeClosed; }

 private:
  void onSocket(gear::sync::EventLoop::Ready ready);
  // Reads what the router sent into the queue, without waiting; stops while the queue is full
  // (until TakeReads makes room) and ends the reading side at the end of the connection. Without
  // readToEnd it stops at a short read.
  void readNow(bool readToEnd);
  void endReading(const gear::errors::Error& err);

  terminator::Conn& conn;
  const std::shared_ptr<BufferPool> pool;
  RouterCounters counters;
  const gear::logger::Logger& log;
  Events events;

  std::optional<terminator::SharedFd::Use> sock;  // keeps the descriptor valid while watched
  gear::sync::EventLoop::Watch watch;
  // Reading: into `area` until it holds kReadSize, then into the queue of full buffers.
  BufferPool::Buffer area;
  std::size_t want = 0;    // the area's size: one page at first, then kReadSize
  std::size_t filled = 0;  // bytes of the area read and not taken
  bool readEnded = false;
  ReadQueue reads;
  // Writing: the pieces due to the router (slices of what the cloud sent).
  std::deque<grpc::Slice> due;
  std::size_t dueOff = 0;    // bytes of the first piece written
  std::size_t dueBytes = 0;  // what is due in all
  bool writeClosed = false;  // nothing reaches the router any more
};

}  // namespace peerway::proxy
