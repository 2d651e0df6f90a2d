#include "gear/sync/signal.h"

namespace gear::sync {

void Signal::Fire() {
  std::lock_guard l(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

void Signal::Wake(void* self) {
  auto* s = static_cast<const Signal*>(self);
  std::lock_guard l(s->mu_);
  s->cv_.notify_all();
}

bool Signal::Wait(const Context& ctx) const {
  {
    std::lock_guard l(mu_);
    if (fired_) return true;
  }
  detail::WaitHook hook(ctx, &Signal::Wake, const_cast<Signal*>(this));  // outlives the lock
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

bool Signal::WaitFor(Duration d) const {
  std::unique_lock l(mu_);
  TimePoint now = Clock::now();
  if (d >= TimePoint::max() - now) {  // "forever" must not overflow the deadline
    cv_.wait(l, [&] { return fired_; });
    return true;
  }
  return cv_.wait_until(l, now + d, [&] { return fired_; });
}

}  // namespace gear::sync
