/*
 * Keeps returned buffers for reuse, last in first out, and frees one that would push the idle
 * total past the bound.
 */
#include "pkg/proxy/buffer_pool.h"

#include <utility>

namespace peerway::proxy {

BufferPool::Buffer BufferPool::Get() {
  gear::sync::MutexLock lock(mu_);
  if (idle_.empty()) return {};
  Buffer b = std::move(idle_.back());
  idle_.pop_back();
  idleBytes_ -= b.capacity();
  return b;
}

void BufferPool::Put(Buffer b) {
  if (b.capacity() == 0) return;
  gear::sync::MutexLock lock(mu_);
  // Capacity is counted, not size, as that is the memory kept.
  if (idleBytes_ + b.capacity() > kMaxIdleBytes) return;  // released here
  idleBytes_ += b.capacity();
  idle_.push_back(std::move(b));
}

std::size_t BufferPool::IdleForTest() const {
  gear::sync::MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace peerway::proxy
