#pragma once

// Counts running tasks so that their owner can wait for all of them to end.

#include <cstdint>

#include "gear/sync/context.h"
#include "gear/sync/mutex.h"

namespace gear::sync {

class WaitGroup {
 public:
  void Add(int n = 1);
  // A count below zero is a programming fault and aborts.
  void Done();
  std::int64_t Count() const;
  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero or ctx ends; true when zero.
  bool Wait(const Context& ctx) const;

 private:
  static void Wake(void* self);  // ctx cancellation wake-up for Wait(ctx)
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::int64_t count_ GEAR_GUARDED_BY(mu_) = 0;
};

}  // namespace gear::sync
