/*
 * Keeps metrics in a deque, oldest first, under one mutex: new ones join at the back, batches
 * leave from the front, and rejected ones return there.
 */
#include "telemetry/forwarder/buffer.h"

#include <algorithm>
#include <iterator>

namespace telemetry::forwarder {

// The caller must hold mu_. Add and Reject call this after inserting, so the limit is exceeded
// only while the lock is held.
void Buffer::TrimLocked() {
  while (items_.size() > limit_) {
    items_.pop_front();
    ++dropped_;
  }
}

std::size_t Buffer::Add(std::vector<Metric>&& metrics) {
  std::lock_guard lock(mu_);
  for (Metric& m : metrics) items_.push_back(std::move(m));
  TrimLocked();
  return items_.size();
}

std::vector<Metric> Buffer::Take(std::size_t n) {
  std::lock_guard lock(mu_);
  n = std::min(n, items_.size());
  std::vector<Metric> out(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.begin() + static_cast<long>(n)));
  items_.erase(items_.begin(), items_.begin() + static_cast<long>(n));
  return out;
}

void Buffer::Reject(std::vector<Metric>&& batch) {
  std::lock_guard lock(mu_);
  // With a limit of 3, two metrics waiting and two put back, the first of the returned two is
  // dropped.
  items_.insert(items_.begin(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  TrimLocked();
}

std::size_t Buffer::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::uint64_t Buffer::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace telemetry::forwarder
