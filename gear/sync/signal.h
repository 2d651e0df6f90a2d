#pragma once

// One-shot broadcast: many tasks wait until one fires it. A fired signal stays fired and is never
// reused; make a new one for the next event. Safe from any thread.

#include "gear/sync/context.h"
#include "gear/sync/mutex.h"

namespace gear::sync {

class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Blocks until fired or ctx ends; true when fired.
  bool Wait(const Context& ctx) const;
  // Blocks until fired or `d` has passed; true when fired.
  bool WaitFor(Duration d) const;

 private:
  static void Wake(void* self);  // ctx cancellation wake-up for Wait(ctx)
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GEAR_GUARDED_BY(mu_) = false;
};

}  // namespace gear::sync
