#include "gear/sync/chan.h"

namespace gear::sync::detail {

void Waiter::Notify() {
  std::lock_guard l(mu_);
  notified_ = true;
  cv_.notify_one();
}

// Runs on the cancelling thread; taking mu_ orders it after the waiter's check of ctx.Done().
void Waiter::Wake(void* self) {
  auto* w = static_cast<Waiter*>(self);
  std::lock_guard l(w->mu_);
  w->cv_.notify_one();
}

bool Waiter::Wait(const Context& ctx) {
  WaitHook hook(ctx, &Waiter::Wake, this);  // outlives the lock below
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return notified_ || ctx.Done(); });
  bool notified = notified_;
  notified_ = false;
  return notified;
}

}  // namespace gear::sync::detail
