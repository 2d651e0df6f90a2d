#include "pkg/proxy/router_side.h"

#include <cerrno>
#include <span>
#include <utility>

#include "pkg/terminator/conn.h"
#include "pkg/terminator/tcp_conn.h"

namespace peerway::proxy {

namespace errors = gear::errors;

namespace {

std::span<std::byte> bytesOf(std::string& s) {
  return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}

// A partly filled area holding at least this much is handed over whole; less is copied into a
// buffer of its own size (freed, not pooled), so that what a request holds (and a session keeps
// for resends) does not pin full-size buffers for a few bytes.
constexpr std::size_t kHandOver = kReadSize / 4;
constexpr std::size_t kFirstReadSize = 4096;
// One loop serves many sessions: after this many reads in a row the others go first.
constexpr int kReadsPerTurn = 16;
// Pieces given to one gathered write.
constexpr std::size_t kWritePieces = 64;

}  // namespace

std::size_t batchReads(ReadQueue& q, DataRequest& req, const std::shared_ptr<BufferPool>& pool) {
  std::size_t total = 0;
  while (total < kMaxRequestBytes && !q.empty()) {
    total += q.front().size();
    req.add_data(std::move(q.front()), pool);
    q.pop_front();
  }
  return total;
}

RouterSide::RouterSide(terminator::Conn& conn, std::shared_ptr<BufferPool> pool,
                       RouterCounters counters, const gear::logger::Logger& log)
    : conn(conn), pool(std::move(pool)), counters(counters), log(log) {}

void RouterSide::Start(gear::sync::EventLoop& loop, Events ev) {
  events = std::move(ev);
  area = pool->Get();
  want = kFirstReadSize;
  errors::Error err = terminator::ErrNetClosing;
  if (auto fd = conn.TCP().Borrow()) {
    sock.emplace(std::move(*fd));
    err = loop.Add(
        sock->fd(), [this](gear::sync::EventLoop::Ready r) { onSocket(r); }, watch);
  }
  if (err) endReading(err);
}

void RouterSide::Stop() {
  watch.Remove();
  sock.reset();
  writeClosed = true;
  LetGo(due);
  dueBytes = 0;
  pool->Put(std::move(area));
  filled = 0;
  for (auto& b : reads) pool->Put(std::move(b));
  reads.clear();
}

void RouterSide::TakeReads(DataRequest& req) {
  const bool wasFull = reads.size() >= kDataQueueLen;
  const std::size_t taken = batchReads(reads, req, pool);
  if (taken < kMaxRequestBytes && filled > 0) {
    if (filled >= kHandOver) {
      req.add_data(std::move(area), pool, filled);
      area = pool->Get();
    } else {
      req.add_data(BufferPool::Buffer(area.data(), filled), nullptr);
    }
    filled = 0;
  }
  if (wasFull && !readEnded) watch.Wake();  // room again: reading goes on
}

void RouterSide::onSocket(gear::sync::EventLoop::Ready ready) {
  // After a plain edge a short read took all there was; otherwise read until a read finds nothing.
  if (ready.readable || ready.woken) readNow(ready.woken || ready.hangup);
  if ((ready.writable || ready.woken) && !due.empty()) {
    Write();
    events.wrote();
  }
}

void RouterSide::readNow(bool readToEnd) {
  if (readEnded) return;
  bool queued = false;
  int n_reads = 0;
  while (reads.size() < kDataQueueLen) {
    if (++n_reads > kReadsPerTurn) {
      watch.Wake();
      break;
    }
    // Reads fill the area, which is queued once full: while the session is busy sending, the
    // reads in between join into full buffers. The area starts at one page and grows to
    // kReadSize once filled: growing a string zero-fills it, so an idle session (keepalives only)
    // keeps one page resident, not 128 KiB. Buffers keep their size when handed over, so that a
    // pooled one is not zero-filled again.
    if (filled == want) want = kReadSize;
    if (area.size() < want) area.resize(want);
    const std::size_t room = want - filled;
    auto r = conn.TCP().ReadNow(bytesOf(area).subspan(filled, room));
    if (!r.ok()) {
      endReading(r.err());
      queued = true;
      break;
    }
    const std::size_t n = *r;
    if (n == 0) break;  // nothing more until the socket says so
    // A read that did not fill the room took all there was, but for a close or urgent data behind
    // it: what arrives later makes the socket report again, so there is no need for a read that
    // finds nothing.
    const bool drained = !readToEnd && n < room;
    counters.upstreamBytes.Add(static_cast<double>(n));
    filled += n;
    if (filled == kReadSize) {
      reads.push_back(std::move(area));
      area = pool->Get();
      filled = 0;
    }
    queued = true;
    if (drained) break;
  }
  if (queued) events.readsQueued();
}

void RouterSide::endReading(const errors::Error& err) {
  if (!err || errors::Is(err, errors::kEOF)) {
    log.Debug().Msg("TCP connection end");
  } else if (errors::Is(err, terminator::ErrNetClosing)) {
    log.Debug().Msg("TCP read closing");
  } else if (errors::Is(err, terminator::Errno(EPIPE)) ||
             errors::Is(err, terminator::Errno(ECONNRESET))) {
    log.Debug().Msg("TCP client disconnected");
  } else {
    log.Info().Err(err).Msg("TCP read error");
  }
  readEnded = true;  // the session turns this into a KILL once the queue is empty
  conn.Close();
}

void RouterSide::Deliver(DataResponse& m) {
  dueBytes += m.data_bytes();
  for (grpc::Slice& piece : m.TakePieces()) due.push_back(std::move(piece));
}

void RouterSide::Write() {
  std::span<const std::byte> bufs[kWritePieces];
  while (!due.empty()) {
    std::size_t n = 0;
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < due.size() && n < kWritePieces; i++, n++) {
      const grpc::Slice& piece = due[i];
      bufs[n] = {reinterpret_cast<const std::byte*>(piece.begin()), piece.size()};
      if (n == 0) bufs[0] = bufs[0].subspan(dueOff);
      gathered += bufs[n].size();
    }
    auto w = conn.TCP().WriteNow(std::span<const std::span<const std::byte>>(bufs, n));
    if (!w.ok()) {
      counters.errors.Inc();
      log.Info().Err(w.err()).Msg("TCP write error");
      writeClosed = true;
      conn.Close();
      break;
    }
    counters.downstreamBytes.Add(static_cast<double>(*w));
    dueBytes -= *w;
    std::size_t left = *w;
    while (left > 0) {
      const std::size_t rest = due.front().size() - dueOff;
      if (left < rest) {
        dueOff += left;
        break;
      }
      left -= rest;
      BeforeLettingGo(due.front());
      due.pop_front();  // lets go of the received buffer
      dueOff = 0;
    }
    if (*w < gathered) return;  // the socket is full
  }
  LetGo(due);
  dueOff = 0;
  dueBytes = 0;
}

}  // namespace peerway::proxy
