#include "gear/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace gear::sync {

void WaitGroup::Add(int n) {
  MutexLock l(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "gear::sync::WaitGroup: negative count %lld\n",
                 static_cast<long long>(count_));
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.NotifyAll();
}

void WaitGroup::Done() { Add(-1); }

std::int64_t WaitGroup::Count() const {
  MutexLock l(mu_);
  return count_;
}

void WaitGroup::Wake(void* self) {
  auto* wg = static_cast<WaitGroup*>(self);
  MutexLock l(wg->mu_);
  wg->cv_.NotifyAll();
}

void WaitGroup::Wait() const {
  MutexLock l(mu_);
  while (count_ != 0) cv_.Wait(mu_);
}

bool WaitGroup::Wait(const Context& ctx) const {
  {
    MutexLock l(mu_);
    if (count_ == 0) return true;
  }
  detail::WaitHook hook(ctx, &WaitGroup::Wake, const_cast<WaitGroup*>(this));  // outlives the lock
  MutexLock l(mu_);
  while (count_ != 0 && !ctx.Done()) cv_.Wait(mu_);
  return count_ == 0;
}

}  // namespace gear::sync
