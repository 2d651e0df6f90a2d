#pragma once

// The requests of one session and their counting, kept apart from threads and I/O.

#include <atomic>
#include <cstdint>

#include "pkg/proxy/data_wire.h"

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

// What a session sends the cloud next and what was counted: the pending request (`req`), the last
// counted one kept until the next is counted (`lastReq`), which of them must go out again, the
// number of requests counted as delivered (`counter_up`) and of responses received
// (`counter_down`), and the reconciliation of `counter_up` with the cloud's count when a stream
// opens. The chunks of the requests are pooled buffers, which go back when a request is cleared
// (once gRPC has let go of them too).
//
// Owned by one session and driven from one place at a time; Up and Down may be read from any
// thread.
class RequestLedger {
 public:
  RequestLedger() = default;
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  enum class Reconciled {
    kContinue,  // stream on: what is marked for sending again goes out first
    kLeave,     // the cloud already has the pending KILL: the session is over
    kMismatch,  // the counts cannot be brought together: a KILL is pending now, to go out next
  };
  // The cloud's count of requests (its "counter-up" header) against ours, as a stream opens.
  Reconciled Reconcile(std::uint64_t srv);

  // The request that must go out again before anything new (the last counted one first, then the
  // pending one), or nullptr when a new request may be begun.
  const DataRequest* Resend() const;
  // Starts a new pending request, to be filled with the router's reads or made a KILL; the one
  // pending so far (counted) becomes the last counted request. Only when Resend gives nothing.
  DataRequest& Begin();
  // A write of `m` (given by Resend or Begin) ended: when `ok` it is counted, otherwise it stays
  // to be sent again. True when the request counted was a KILL.
  bool WriteDone(const DataRequest& m, bool ok);
  void Received() { counter_down++; }

  std::uint64_t Up() const { return counter_up.load(); }
  std::uint64_t Down() const { return counter_down.load(); }

  // Lets go of every request's chunks: the session is over.
  void Release();

 private:
  void reqClear();
  void reqKill();
  std::atomic<std::uint64_t> counter_up{0};
  std::atomic<std::uint64_t> counter_down{0};
  DataRequest req;
  bool reqReady = false;
  bool reqRetry = false;  // req is not counted and goes out before anything new
  // When the cloud reports that the last counted request never arrived while a newer one is
  // pending, both go out again, oldest first.
  DataRequest lastReq;
  bool lastReady = false;
  bool lastRetry = false;  // lastReq is not counted (any more) and goes out before req
};

}  // namespace peerway::proxy
