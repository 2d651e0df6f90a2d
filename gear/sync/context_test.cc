/*
 * Checks how cancellation and deadlines travel through a tree of contexts: from a parent down to
 * its descendants, not upwards, with the first error kept for good. The early tests mostly pin
 * down errors, deadlines and callback order without contention. The later ones race cancel against
 * Reset, dropped children, new registrations and the timer, and assert only what must hold
 * whichever side wins. Worker threads are joined before the round or test ends because they refer
 * to its locals.
 */
#include "gear/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/signal.h"

namespace gear::sync {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything that should happen "soon": only reached when the code under test is
// broken, so a failing test fails instead of hanging.
constexpr Duration kBound = 10s;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  // WaitFor reports whether the context ended, so running out of time gives false.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(Context().Done());
  bool ran = false;
  CancelRegistration reg = bg.OnCancel([&] { ran = true; });
  reg.Reset();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesEveryDescendantAndNoAncestor) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(errors::Is(leaf.Err(), errors::kCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_mid();  // idempotent
  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(errors::Is(root.Err(), errors::kCanceled));
  // The error of an ended context never changes.
  EXPECT_EQ(leaf.Err(), errors::kCanceled);
}

TEST(ContextTest, ChildOfEndedParentIsDoneAtOnceWithParentsError) {
  // A negative timeout puts the deadline in the past, so the parent has ended before WithTimeout
  // returns and the test needs no sleep.
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(parent.Done());
  EXPECT_EQ(parent.Err(), errors::kDeadlineExceeded);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), errors::kDeadlineExceeded);
  // The hour plays no part here: the error set on the first context has to come down through two
  // levels unchanged.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), errors::kDeadlineExceeded);
  cancel();
  cancel_child();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineExceeded) {
  TimePoint start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // At least, not equal: start was read before WithTimeout took its own reading of the clock.
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  EXPECT_FALSE(ctx.Done());
  // A plain bool is enough because Reset below waits for the callback before the value is read.
  bool fired = false;
  CancelRegistration reg = ctx.OnCancel([&] { fired = true; });
  ctx.Wait();
  EXPECT_GE(Clock::now(), start + 30ms);
  EXPECT_EQ(ctx.Err(), errors::kDeadlineExceeded);
  reg.Reset();  // waits for the timer thread's callback if it is still running
  EXPECT_TRUE(fired);
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ctx.Err(), errors::kDeadlineExceeded);
}

TEST(ContextTest, ParentsEarlierDeadlineGovernsTheChild) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The child asked for an hour but reports the parent's 30ms deadline, the earlier of the two.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(kBound));
  EXPECT_EQ(child.Err(), errors::kDeadlineExceeded);
  // No cancel has been called yet, so the child can only have ended through the deadline; by then
  // the parent must count as ended too.
  EXPECT_TRUE(parent.Done());
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, ChildsEarlierDeadlineLeavesParentRunning) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 20ms);
  EXPECT_LT(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(kBound));
  EXPECT_EQ(child.Err(), errors::kDeadlineExceeded);
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  // The parent's cancellation comes after the child's own deadline and must not replace the error
  // already set.
  EXPECT_EQ(child.Err(), errors::kDeadlineExceeded);
  cancel_child();
}

TEST(ContextTest, DeadlinesFireInTimeOrderWhateverTheCreationOrder) {
  // One timer serves every context: a later-armed earlier deadline must not wait for the first.
  auto [late, cancel_late] = WithTimeout(Context::Background(), 1h);
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(soon.WaitFor(kBound));
  EXPECT_FALSE(late.Done());
  cancel_late();
  cancel_soon();
  EXPECT_EQ(late.Err(), errors::kCanceled);
}

TEST(ContextTest, HugeTimeoutsDoNotOverflow) {
  // Adding the largest duration to the current time would overflow a time point, so the sum has to
  // be limited. A wrapped deadline would lie in the past and end the context at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([&] { cancel(); });
  // The same limit is needed for a wait: a wrapped end time would make this return false without
  // waiting for the cancel.
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(-1s));
}

TEST(ContextTest, WaitForSleepsUntilTimeOrCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TimePoint start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now(), start + 20ms);
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() + 1ms));

  Signal waiting;
  std::thread sleeper([&, ctx = ctx] {
    // Fired before the wait begins, so the cancel may come just before the sleep or during it.
    // WaitFor must return true in both cases, long before the hour is over.
    waiting.Fire();
    EXPECT_TRUE(ctx.WaitFor(1h));
  });
  ASSERT_TRUE(waiting.WaitFor(kBound));
  cancel();
  sleeper.join();
}

TEST(ContextTest, CallbacksRunOnceInRegistrationOrder) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> order;
  std::vector<CancelRegistration> regs;
  for (int i = 0; i < 5; ++i) regs.push_back(ctx.OnCancel([&order, i] { order.push_back(i); }));
  regs[2].Reset();  // unregistered: never runs
  // The callbacks run inside this call, on this thread, which is why order can be read afterwards
  // without a lock.
  cancel();
  cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

TEST(ContextTest, CallbackRegisteredAfterCancellationRunsAtOnceOnThisThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A default id equals that of no running thread, so the comparison below fails if the callback
  // did not run as well as if it ran on another thread.
  std::thread::id ran_on;
  CancelRegistration reg = ctx.OnCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, RegistrationDestroyedInsideItsOwnCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  // Held by pointer so that the callback can destroy the registration itself. Its destructor must
  // notice that it is on the thread running the callback; waiting there would mean waiting for
  // itself.
  auto reg = std::make_unique<CancelRegistration>();
  int after_reset = 0;
  *reg = ctx.OnCancel([&] {
    reg.reset();     // frees the registration while its callback runs
    cancel_child();  // unlinks the child while the parent runs its hooks
    ++after_reset;
  });
  cancel();
  EXPECT_EQ(after_reset, 1);
  EXPECT_EQ(reg, nullptr);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, RegistrationDestroyedWhileCallbackRunsElsewhereWaitsForIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal started, release;
  std::atomic<bool> finished{false};
  // The callback stops between the two signals, which holds the cancellation open while another
  // thread resets the registration. As finished is set last, seeing it true after Reset proves
  // that Reset waited.
  CancelRegistration reg = ctx.OnCancel([&] {
    started.Fire();
    release.WaitFor(kBound);
    finished = true;
  });
  // On a thread of its own, since cancel does not return while the callback is blocked.
  std::thread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.WaitFor(kBound));
  std::atomic<bool> saw_finished{false};
  Signal reset_done;
  std::thread destroyer([&] {
    reg.Reset();
    saw_finished = finished.load();
    reset_done.Fire();
  });
  // Give the destroyer the chance to return early if it does not wait.
  EXPECT_FALSE(reset_done.WaitFor(50ms));
  release.Fire();
  destroyer.join();
  canceller.join();
  EXPECT_TRUE(saw_finished);
}

// Starts fn on a new thread and returns once that thread is running, so that what the caller
// does next races with fn closely.
std::thread StartRacing(std::function<void()> fn) {
  // The new thread uses this local by reference, which is sound because the loop below does not
  // let the function return before the store, the thread's last use of it.
  std::atomic<bool> running{false};
  std::thread t([&running, fn = std::move(fn)] {
    running = true;
    fn();
  });
  while (!running.load()) std::this_thread::yield();
  return t;
}

// Under ASan these races turn a missing wait into a use-after-free.
TEST(ContextTest, CallbackNeverOutlivesItsRegistration) {
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Freed right after Reset, while the canceller may still be inside cancel. Only the wait in
    // Reset keeps the callback from touching freed memory.
    auto state = std::make_unique<std::atomic<int>>(0);
    CancelRegistration reg = ctx.OnCancel([p = state.get()] {
      // The long loop gives Reset a chance to land in the middle of the callback; a count between
      // 0 and 2000 would show that it did not wait.
      for (int k = 0; k < 2000; ++k) p->fetch_add(1, std::memory_order_relaxed);
    });
    std::thread canceller = StartRacing([cancel = cancel] { cancel(); });
    reg.Reset();
    int seen = state->load();  // the callback either ran completely or never will
    state.reset();
    canceller.join();
    EXPECT_TRUE(seen == 0 || seen == 2000) << seen;
  }
}

TEST(ContextTest, ChildDroppedWhileParentCancelsIsSafe) {
  for (int i = 0; i < 1000; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    // Owns both the context and its cancel function, so that reset drops the two handles together.
    auto child = std::make_unique<std::pair<Context, CancelFunc>>(WithTimeout(parent, 1h));
    // Hangs below the child that is about to be dropped: the parent's cancellation must still
    // reach it through that child.
    auto grandchild = WithCancel(child->first);
    std::thread canceller = StartRacing([cancel = cancel] { cancel(); });
    child.reset();  // dropped without cancel, racing with the parent's cancellation
    canceller.join();
    EXPECT_TRUE(grandchild.first.Done());
  }
}

TEST(ContextTest, ConcurrentRegistrationsAndCancelRunEachCallbackExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    constexpr int kThreads = 4, kPerThread = 200;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. The registrations must live until the count is checked, as destroying one
    // early would unregister its callback.
    std::vector<std::vector<CancelRegistration>> regs(kThreads);
    std::vector<std::vector<Context>> children(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, ctx = ctx] {
        for (int i = 0; i < kPerThread; ++i) {
          regs[t].push_back(ctx.OnCancel([&] { runs.fetch_add(1); }));
          auto [child, cancel_child] = WithCancel(ctx);
          if (i % 2 == 0) cancel_child();
          children[t].push_back(child);
        }
      });
    }
    // Called while the workers may still be registering. A callback is run either by this cancel
    // or at once by OnCancel, so each round must count 4 * 200 = 800 runs.
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), kThreads * kPerThread);
    for (auto& list : children) {
      for (auto& child : list) EXPECT_TRUE(child.Done());
    }
  }
}

TEST(ContextTest, ThousandsOfChildrenComeAndGo) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  constexpr int kChildren = 20000;
  std::vector<std::pair<Context, CancelFunc>> kept;
  for (int i = 0; i < kChildren; ++i) {
    auto child = WithTimeout(parent, 1h);
    // Of the 20000 children, 6667 are kept, 6667 are cancelled and 6666 are dropped. Only the kept
    // ones may still react to the parent.
    if (i % 3 == 0) {
      kept.push_back(std::move(child));
    } else if (i % 3 == 1) {
      child.second();  // cancelled: unlinked from the parent at once
    }                  // else dropped without cancel: unlinked when its last reference goes
  }
  std::atomic<int> ended{0};
  std::vector<CancelRegistration> regs;
  for (auto& [child, cancel] : kept) regs.push_back(child.OnCancel([&] { ++ended; }));
  cancel_parent();
  EXPECT_EQ(ended.load(), static_cast<int>(kept.size()));
  for (auto& [child, cancel] : kept) EXPECT_EQ(child.Err(), errors::kCanceled);
}

TEST(ContextTest, CancelRacingWithDeadlineSettlesOnOneError) {
  for (int i = 0; i < 200; ++i) {
    // The timeouts run from 0 to 49 microseconds, four times over, so that the deadline falls
    // before, during or after the cancel.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 50));
    std::thread t([cancel = cancel] { cancel(); });
    ctx.Wait();
    // Read while the other thread may still be cancelling; the second reading, after the join,
    // must give the same error.
    errors::Error first = ctx.Err();
    t.join();
    EXPECT_TRUE(first == errors::kCanceled || first == errors::kDeadlineExceeded);
    EXPECT_EQ(ctx.Err(), first);
  }
}

}  // namespace
}  // namespace gear::sync
