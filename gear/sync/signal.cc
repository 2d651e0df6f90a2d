/*
 * Waiters sleep on cv_ and re-read fired_ under mu_, so a Fire between the check and the sleep is
 * not lost, and the end of a context only wakes them to look again.
 */
#include "gear/sync/signal.h"

namespace gear::sync {

void Signal::Fire() {
  MutexLock l(mu_);
  fired_ = true;
  cv_.NotifyAll();
}

bool Signal::Fired() const {
  MutexLock l(mu_);
  return fired_;
}

void Signal::Wake(void* self) {
  auto* s = static_cast<const Signal*>(self);
  MutexLock l(s->mu_);
  s->cv_.NotifyAll();
}

bool Signal::Wait(const Context& ctx) const {
  {
    MutexLock l(mu_);
    if (fired_) return true;
  }
  detail::WaitHook hook(ctx, &Signal::Wake, const_cast<Signal*>(this));  // outlives the lock
  MutexLock l(mu_);
  while (!fired_ && !ctx.Done()) cv_.Wait(mu_);
  return fired_;
}

bool Signal::WaitFor(Duration d) const {
  MutexLock l(mu_);
  TimePoint now = Clock::now();
  if (d >= TimePoint::max() - now) {  // "forever" must not overflow the deadline
    while (!fired_) cv_.Wait(mu_);
    return true;
  }
  const TimePoint deadline = now + d;
  while (!fired_) {
    // A Fire that lands together with the deadline still counts, hence fired_ and not false.
    if (!cv_.WaitUntil(mu_, deadline)) return fired_;
  }
  return true;
}

}  // namespace gear::sync
