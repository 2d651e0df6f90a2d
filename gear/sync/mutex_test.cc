#include "gear/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace gear::sync {
namespace {

using namespace std::chrono_literals;

// One value handed from a producer thread to a waiting consumer; the accesses are checked by the
// analysis when compiled with clang.
class Slot {
 public:
  void Put(int v) GEAR_EXCLUDES(mu_) {
    MutexLock l(mu_);
    value_ = v;
    ready_.NotifyOne();
  }
  int Take() GEAR_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (value_ == 0) ready_.Wait(mu_);
    return value_;
  }
  // False when nothing came before the deadline; the lock is held again either way.
  bool TakeUntil(CondVar::TimePoint deadline, bool& held_on_return) GEAR_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (value_ == 0) {
      if (!ready_.WaitUntil(mu_, deadline)) break;
    }
    held_on_return = !TryLockElsewhere();
    return value_ != 0;
  }
  // Whether another thread can take the lock right now.
  bool TryLockElsewhere() {
    bool taken = false;
    std::thread([&] {
      if (mu_.TryLock()) {
        taken = true;
        mu_.Unlock();
      }
    }).join();
    return taken;
  }
  Mutex& mu() GEAR_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  Mutex mu_;
  CondVar ready_;
  int value_ GEAR_GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, WaitGivesTheLockUpAndHoldsItAgainOnReturn) {
  Slot slot;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);  // let the consumer block first (either order must work)
    slot.Put(7);
  });
  EXPECT_EQ(slot.Take(), 7);
  producer.join();
}

TEST(MutexTest, WaitUntilReturnsFalseAtTheDeadlineWithTheLockHeld) {
  Slot slot;
  bool held = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.TakeUntil(start + 30ms, held));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(held);
  EXPECT_TRUE(slot.TryLockElsewhere());  // and released with the scope
}

TEST(MutexTest, ScopedLockCanBeGivenUpAndTakenAgain) {
  Slot slot;
  MutexLock l(slot.mu());
  EXPECT_FALSE(slot.TryLockElsewhere());
  l.Unlock();
  EXPECT_TRUE(slot.TryLockElsewhere());
  l.Lock();
  EXPECT_FALSE(slot.TryLockElsewhere());
}

}  // namespace
}  // namespace gear::sync
