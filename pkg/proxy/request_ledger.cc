#include "pkg/proxy/request_ledger.h"

#include <utility>

namespace peerway::proxy {

RequestLedger::Reconciled RequestLedger::Reconcile(std::uint64_t srv) {
  const std::uint64_t L = counter_up;
  const bool pendingKill = reqReady && req.action() == pb::DATA_ACTION_KILL;
  if (srv == L + 1) {
    counter_up = L + 1;
    if (lastRetry) {
      // What arrived is the re-sent last request; the pending one still has to go.
      lastRetry = false;
      return Reconciled::kContinue;
    }
    reqRetry = false;
    return pendingKill ? Reconciled::kLeave : Reconciled::kContinue;
  }
  if (srv == L) return pendingKill ? Reconciled::kLeave : Reconciled::kContinue;
  if (L == srv + 1 && reqReady && !lastRetry) {
    if (!reqRetry) {
      // The pending request is the last counted one: it goes again.
      counter_up = L - 1;
      reqRetry = true;
      return Reconciled::kContinue;
    }
    if (lastReady) {
      // The pending request was never counted and the last counted one did not arrive either:
      // both go again, oldest first.
      counter_up = L - 1;
      lastRetry = true;
      return Reconciled::kContinue;
    }
  }
  reqKill();
  return Reconciled::kMismatch;
}

const DataRequest* RequestLedger::Resend() const {
  if (lastRetry) return &lastReq;
  if (reqRetry) return &req;
  return nullptr;
}

DataRequest& RequestLedger::Begin() {
  reqClear();
  reqReady = true;
  return req;
}

bool RequestLedger::WriteDone(const DataRequest& m, bool ok) {
  const bool wasLast = &m == &lastReq;
  if (!ok) {
    if (!wasLast) reqRetry = true;
    return false;
  }
  counter_up++;
  if (wasLast) {
    lastRetry = false;
    return false;
  }
  reqRetry = false;
  return req.action() == pb::DATA_ACTION_KILL;
}

void RequestLedger::Release() {
  req.Clear();
  lastReq.Clear();
}

// Called only when req is counted (or was never ready): it becomes the last counted request and
// the one kept before it is let go.
void RequestLedger::reqClear() {
  std::swap(lastReq, req);
  lastReady = reqReady;
  lastRetry = false;
  req.Clear();
  reqReady = false;
  reqRetry = false;
}

void RequestLedger::reqKill() {
  req.Clear();
  req.set_action(pb::DATA_ACTION_KILL);
  reqReady = true;
  reqRetry = true;
  lastRetry = false;
}

}  // namespace peerway::proxy
