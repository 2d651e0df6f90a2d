#pragma once

// Growable byte buffers for the router's reads, shared by all sessions of a client.

#include <cstddef>
#include <string>
#include <vector>

#include "gear/sync/mutex.h"

namespace peerway::proxy {

// A buffer travels from the router's socket into a request's chunk list (moved, never copied) and
// comes back when the request is cleared. Idle buffers are kept up to a byte bound and released
// beyond it. Owned by the client; safe from any thread.
class BufferPool {
 public:
  using Buffer = std::string;

  // An idle buffer (contents unspecified), or an empty new one when none is idle.
  Buffer Get();
  void Put(Buffer b);

  std::size_t IdleForTest() const;

 private:
  static constexpr std::size_t kMaxIdleBytes = 32u << 20;

  mutable gear::sync::Mutex mu_;
  std::vector<Buffer> idle_ GEAR_GUARDED_BY(mu_);
  std::size_t idleBytes_ GEAR_GUARDED_BY(mu_) = 0;  // capacity held by idle_
};

}  // namespace peerway::proxy
