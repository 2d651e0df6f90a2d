#pragma once

// The metrics waiting for one output: at most `limit` of them; adding beyond the limit drops the
// oldest. A batch taken for writing leaves the buffer and, when the write fails, is put back in
// front (the oldest again), so that memory stays bounded by the limit plus one batch in flight.
// Safe for concurrent use by the gathering threads and the flushing thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "telemetry/forwarder/metric.h"

namespace telemetry::forwarder {

class Buffer {
 public:
  explicit Buffer(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Returns the number of metrics waiting afterwards.
  std::size_t Add(std::vector<Metric>&& metrics);
  // Up to n of the oldest metrics.
  std::vector<Metric> Take(std::size_t n);
  // Puts a batch whose write failed back in front of the newer metrics.
  void Reject(std::vector<Metric>&& batch);

  std::size_t Len() const;
  std::size_t Limit() const { return limit_; }
  std::uint64_t Dropped() const;

 private:
  void TrimLocked();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<Metric> items_;   // guarded by mu_, oldest first
  std::uint64_t dropped_ = 0;  // guarded by mu_
};

}  // namespace telemetry::forwarder
