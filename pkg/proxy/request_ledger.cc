#include "pkg/proxy/request_ledger.h"

#include <utility>

namespace peerway::proxy {

RequestLedger::Reconciled RequestLedger::Reconcile(std::uint64_t srv) {
  const std::uint64_t h = highest();
  const bool pendingKill = reqPending && req.action() == pb::DATA_ACTION_KILL;
  if (srv == h + 1) {
    // The cloud has everything kept and the pending request too (a write that failed after all).
    dropThrough(h);
    counter_up = srv;
    keptFirst = srv + 1;
    countedBytes = 0;
    if (reqPending) {
      req.Clear();
      reqPending = false;
      reqWritten = false;
    }
    return pendingKill || killCounted ? Reconciled::kLeave : Reconciled::kContinue;
  }
  if (srv + 1 >= keptFirst && srv <= h) {
    // The cloud has everything up to srv; what it lacks goes out again, oldest first, before the
    // pending request (which it cannot have either).
    dropThrough(srv);
    counter_up = srv;
    countedBytes = 0;
    reqWritten = false;
    if (srv == h) return pendingKill || killCounted ? Reconciled::kLeave : Reconciled::kContinue;
    killCounted = false;  // a kept KILL goes out again, and ends the session when counted
    return Reconciled::kContinue;
  }
  reqKill();
  return Reconciled::kMismatch;
}

const DataRequest* RequestLedger::Resend() const {
  if (counted() < kept.size()) return &kept[counted()].req;
  if (reqPending) return &req;
  return nullptr;
}

DataRequest& RequestLedger::Begin() {
  req.Clear();
  reqPending = true;
  reqWritten = false;
  return req;
}

bool RequestLedger::WriteDone(const DataRequest& m, bool ok) {
  const bool pending = &m == &req;
  if (!ok) {
    if (pending) reqWritten = true;
    return false;
  }
  const bool kill = m.action() == pb::DATA_ACTION_KILL;
  const gear::sync::TimePoint now = gear::sync::Clock::now();
  if (pending) {
    const std::size_t bytes = req.ByteSizeLong() + kMessagePrefixBytes;
    kept.push_back(Sent{std::move(req), bytes, now});
    keptBytes += bytes;
    req.Clear();
    reqPending = false;
    reqWritten = false;
  } else {
    kept[counted()].counted = now;  // a kept request sent again: counted on this stream now
  }
  counter_up++;
  countedBytes += kept[counted() - 1].bytes;
  killCounted = kill;
  // What was counted before keepBytes of newer requests has been read by the cloud.
  while (counted() >= 1 && countedBytes - kept.front().bytes >= keepBytes) dropFront();
  return kill;
}

void RequestLedger::ReleaseCountedBefore(gear::sync::TimePoint cutoff) {
  while (counted() >= 1 && kept.front().counted < cutoff) dropFront();
}

void RequestLedger::ReleaseCounted() {
  while (counted() >= 1) dropFront();
}

std::optional<gear::sync::TimePoint> RequestLedger::OldestCounted() const {
  if (counted() == 0) return std::nullopt;
  return kept.front().counted;
}

void RequestLedger::Release() {
  kept.clear();
  keptFirst = counter_up + 1;
  keptBytes = 0;
  countedBytes = 0;
  req.Clear();
  reqPending = false;
  reqWritten = false;
}

void RequestLedger::dropThrough(std::uint64_t n) {
  while (!kept.empty() && keptFirst <= n) dropFront();
}

void RequestLedger::dropFront() {
  const std::size_t bytes = kept.front().bytes;
  keptBytes -= bytes;
  if (counted() >= 1) countedBytes -= bytes;
  kept.pop_front();  // its buffers go back (once gRPC has let go of them)
  keptFirst++;
}

// The session ends with a KILL as its next request; nothing kept goes out again.
void RequestLedger::reqKill() {
  dropThrough(highest());
  keptFirst = counter_up + 1;
  countedBytes = 0;
  killCounted = false;
  req.Clear();
  req.set_action(pb::DATA_ACTION_KILL);
  reqPending = true;
  reqWritten = false;
}

}  // namespace peerway::proxy
