#include "gear/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace gear::sync {

void WaitGroup::Add(int n) {
  std::lock_guard l(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "gear::sync::WaitGroup: negative count %lld\n",
                 static_cast<long long>(count_));
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

std::int64_t WaitGroup::Count() const {
  std::lock_guard l(mu_);
  return count_;
}

void WaitGroup::Wake(void* self) {
  auto* wg = static_cast<WaitGroup*>(self);
  std::lock_guard l(wg->mu_);
  wg->cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) const {
  {
    std::lock_guard l(mu_);
    if (count_ == 0) return true;
  }
  detail::WaitHook hook(ctx, &WaitGroup::Wake, const_cast<WaitGroup*>(this));  // outlives the lock
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return count_ == 0 || ctx.Done(); });
  return count_ == 0;
}

}  // namespace gear::sync
