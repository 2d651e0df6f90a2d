#include "gear/sync/chan.h"

namespace gear::sync::detail {

void Waiter::Notify() {
  MutexLock l(mu_);
  notified_ = true;
  cv_.NotifyOne();
}

// Runs on the cancelling thread; taking mu_ orders it after the waiter's check of ctx.Done().
void Waiter::Wake(void* self) {
  auto* w = static_cast<Waiter*>(self);
  MutexLock l(w->mu_);
  w->cv_.NotifyOne();
}

bool Waiter::Wait(const Context& ctx) {
  WaitHook hook(ctx, &Waiter::Wake, this);  // outlives the lock below
  MutexLock l(mu_);
  while (!notified_ && !ctx.Done()) cv_.Wait(mu_);
  bool notified = notified_;
  notified_ = false;
  return notified;
}

}  // namespace gear::sync::detail
