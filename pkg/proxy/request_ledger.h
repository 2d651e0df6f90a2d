#pragma once

// The requests of one session and their counting, kept apart from threads and I/O.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "gear/sync/context.h"
#include "pkg/proxy/data_flow.h"
#include "pkg/proxy/data_wire.h"

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

// What a session sends the cloud next and what it has sent: the pending request (`req`), the
// requests counted as delivered that the cloud may not have received yet (kept, oldest first),
// which of them must go out again, the number of requests counted as delivered (`counter_up`)
// and of responses received (`counter_down`), and the reconciliation of `counter_up` with the
// cloud's count when a stream opens.
//
// A write that gRPC reports done is only in the agent's socket: when the connection breaks, the
// cloud may lack any of the last requests counted. Nothing on the wire acknowledges a request
// until the next stream's "counter-up", so the ledger keeps counted requests until something
// proves that the cloud has them:
//   - the next stream's count: everything up to it arrived, everything after it goes out again;
//   - requests counted after it on the same stream adding up to `keepBytes`: HTTP/2 flow control
//     lets no more than the cloud's receive window through unread, so with a window below the
//     bound the older request was read (data_flow.h, kUpstreamKeepBytes);
//   - time, on a stream that stayed up (ReleaseCountedBefore): with a TCP user timeout on the
//     connection, bytes still unacknowledged after it would have broken the connection.
// The chunks of the requests are pooled buffers, which go back when a request is let go of (once
// gRPC has let go of them too).
//
// Owned by one session and driven from one place at a time; Up and Down may be read from any
// thread.
class RequestLedger {
 public:
  explicit RequestLedger(std::size_t keepBytes = kUpstreamKeepBytes) : keepBytes(keepBytes) {}
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  enum class Reconciled {
    kContinue,  // stream on: what is marked for sending again goes out first
    kLeave,     // the cloud already has everything up to the session's KILL: the session is over
    kMismatch,  // the counts cannot be brought together: a KILL is pending now, to go out next
  };
  // The cloud's count of requests (its "counter-up" header) against ours, as a stream opens.
  Reconciled Reconcile(std::uint64_t srv);

  // The request that must go out again before anything new (kept requests the cloud lacks, oldest
  // first, then the pending one), or nullptr when a new request may be begun.
  const DataRequest* Resend() const;
  // Starts a new pending request, to be filled with the router's reads or made a KILL. Only when
  // Resend gives nothing.
  DataRequest& Begin();
  // A write of `m` (given by Resend or Begin) ended: when `ok` it is counted (and kept), otherwise
  // it stays to be sent again. True when the request counted was a KILL.
  bool WriteDone(const DataRequest& m, bool ok);
  void Received() { counter_down++; }

  // Lets go of the requests counted on the current stream before `cutoff`. Only while the stream
  // they were counted on is up and the cutoff lies a TCP user timeout (and a margin) in the past.
  void ReleaseCountedBefore(gear::sync::TimePoint cutoff);
  // Lets go of every request counted on the current stream, proven or not: what the client cannot
  // afford to keep. A next stream whose count lacks them ends the session.
  void ReleaseCounted();
  // When the oldest request that ReleaseCountedBefore could let go of was counted.
  std::optional<gear::sync::TimePoint> OldestCounted() const;

  std::uint64_t Up() const { return counter_up.load(); }
  std::uint64_t Down() const { return counter_down.load(); }
  // What is kept: requests and their bytes (serialized size plus gRPC's prefix each).
  std::size_t KeptRequests() const { return kept.size(); }
  std::size_t KeptBytes() const { return keptBytes; }

  // Lets go of every request's chunks: the session is over.
  void Release();

 private:
  struct Sent {
    DataRequest req;
    std::size_t bytes = 0;
    gear::sync::TimePoint counted{};
  };
  // The number of the newest request kept (the count it was given), or of the last counted one
  // when nothing is kept.
  std::uint64_t highest() const { return keptFirst + kept.size() - 1; }
  // Kept requests counted on the current stream: kept[0, counted()) (the rest go out again).
  std::size_t counted() const { return static_cast<std::size_t>(counter_up - (keptFirst - 1)); }
  // Lets go of kept requests numbered up to n.
  void dropThrough(std::uint64_t n);
  void dropFront();
  void reqKill();

  const std::size_t keepBytes;
  std::atomic<std::uint64_t> counter_up{0};
  std::atomic<std::uint64_t> counter_down{0};

  std::deque<Sent> kept;
  std::uint64_t keptFirst = 1;   // the number of kept.front()
  std::size_t keptBytes = 0;     // of all kept
  std::size_t countedBytes = 0;  // of kept[0, counted())
  bool killCounted = false;      // the newest request counted is a KILL

  DataRequest req;
  bool reqPending = false;  // req is begun and not counted: it goes out before anything new
  bool reqWritten = false;  // ... and a write of it failed, so the cloud may have it
};

}  // namespace peerway::proxy
