/*
 * Exercises signals, wait groups, named threads, the striped counter and task groups with real
 * threads. Several tests hold tasks on a Signal or a context, release them, and read the results
 * only after joining or waiting. Waits that are meant to time out last a few milliseconds. Two
 * death tests check that a misuse aborts with its message on standard error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "gear/sync/signal.h"
#include "gear/sync/striped_counter.h"
#include "gear/sync/task_group.h"
#include "gear/sync/thread.h"
#include "gear/sync/wait_group.h"

namespace gear::sync {
namespace {

using namespace std::chrono_literals;

// Limits waits that a Fire should end much sooner, so that a lost wake-up cannot block them
// forever.
constexpr Duration kBound = 10s;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SignalTest, FireReleasesEveryWaiterAndStaysFired) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    // Even i waits on a context and odd i with a time limit, four of each. Fire may run before
    // some of them have blocked; they must return true in either order.
    waiters.emplace_back([&, i] {
      bool ok = i % 2 == 0 ? s.Wait(Context::Background()) : s.WaitFor(kBound);
      if (ok) ++released;
    });
  }
  s.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 8);
  s.Fire();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.Wait(Context::Background()));
}

TEST(SignalTest, WaitEndsWithTheContext) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(s.Wait(ctx)); });
  cancel();
  t.join();
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(s.Wait(timed));
  cancel_timed();
  // A fired signal wins over an ended context.
  s.Fire();
  EXPECT_TRUE(s.Wait(ctx));
}

TEST(WaitGroupTest, WaitsForEveryCountedThread) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  Signal go;
  for (int i = 0; i < 16; ++i) {
    GoCounted(wg, "counted", [&] {
      go.Wait(Context::Background());
      ++ran;
    });
  }
  // Exact without a race: GoCounted adds to the count before it starts the thread, and no task can
  // end before go fires.
  EXPECT_EQ(wg.Count(), 16);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(wg.Wait(ctx));  // still blocked on go
  cancel();
  go.Fire();
  wg.Wait();
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(wg.Wait(ctx));  // zero wins over an ended context
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative count");
}

TEST(ThreadTest, NamesAreCutToFifteenCharacters) {
  struct Case {
    std::string name, want;
  };
  // The last name has 21 characters: "session-" takes 8 of the 15 and "192.0.2" the other 7.
  const Case kCases[] = {
      {"short", "short"},
      {"exactly15chars!", "exactly15chars!"},
      {"session-192.0.2.1-179", "session-192.0.2"},
  };
  for (const Case& c : kCases) {
    std::string got;
    // Join on the returned handle orders the write of got before the read below.
    Go(c.name, [&] { got = CurrentThreadName(); }).Join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ThreadTest, DestructionAndMoveAssignmentJoin) {
  std::atomic<int> done{0};
  {
    Thread t = Go("first", [&] { ++done; });
    t = Go("second", [&] { ++done; });  // joins "first"
    // "first" has surely ended, but "second" may have run already, so done is 1 or 2 here.
    EXPECT_GE(done.load(), 1);
  }
  EXPECT_EQ(done.load(), 2);
  Thread empty;
  EXPECT_FALSE(empty.Joinable());
  empty.Join();
}

TEST(ThreadDeathTest, EscapingExceptionAbortsWithTheThreadName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Go("doomed-task", [] { throw std::runtime_error("disk on fire"); }).Join(),
               "thread \"doomed-task\": uncaught exception: disk on fire");
}

TEST(StripedCounterTest, EveryAddFromManyThreadsIsCountedOnce) {
  StripedCounter c;
  constexpr int kThreads = 24;  // more threads than slots: some share one
  constexpr std::uint64_t kAdds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&c, i] {
      for (std::uint64_t n = 0; n < kAdds; ++n) c.Add(i % 2 == 0 ? 1 : 3);
    });
  }
  for (auto& t : threads) t.join();
  // 12 threads add 1 and 12 add 3, each 20000 times: 12 * 20000 * 4 = 960000. The joins above
  // order every relaxed add before this Load.
  EXPECT_EQ(c.Load(), kThreads / 2 * kAdds * (1 + 3));
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  const errors::Error first = errors::New("first failure");
  TaskGroup g(Context::Background());
  Signal others_started;
  std::atomic<int> started{0}, saw_cancel{0};
  for (int i = 0; i < 3; ++i) {
    g.Go("waiter", [&](const Context& ctx) -> errors::Error {
      // The increment is atomic, so exactly one task sees 3 and fires; the failer thus fails only
      // when all three waiters are running.
      if (++started == 3) others_started.Fire();
      ctx.Wait();
      ++saw_cancel;
      return errors::Wrapf(ctx.Err(), "waiter");  // later errors are not the group's
    });
  }
  g.Go("failer", [&](const Context&) -> errors::Error {
    others_started.WaitFor(kBound);
    return first;
  });
  errors::Error err = g.Wait();
  // The waiters return errors too, but only after the cancellation, which the group triggers once
  // it has stored the failer's error.
  EXPECT_EQ(err, first);
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_TRUE(g.ctx().Done());
}

TEST(TaskGroupTest, AllSucceedingGivesNoErrorAfterEveryTaskEnded) {
  TaskGroup g(Context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    g.Go("worker", [&](const Context& ctx) -> errors::Error {
      EXPECT_EQ(CurrentThreadName(), "worker");
      ctx.WaitFor(1ms);
      ++ended;
      return {};
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(ended.load(), 8);
  EXPECT_TRUE(g.ctx().Done());  // cancelled after Wait
}

TEST(TaskGroupTest, TasksStartedByTasksAreWaitedFor) {
  TaskGroup g(Context::Background());
  std::atomic<int> ended{0};
  const errors::Error nested = errors::New("nested");
  g.Go("parent-task", [&](const Context&) -> errors::Error {
    for (int i = 0; i < 50; ++i) {
      // The parent stays in the group's running list until it returns, so Wait cannot find the
      // list empty while children are still being started. i is copied because the loop moves on
      // before the child reads it.
      g.Go("child-task", [&, i](const Context& ctx) -> errors::Error {
        ctx.WaitFor(100us);
        ++ended;
        // Only the last child fails, so its error is the first one whatever order the children end
        // in. The cancellation it causes may shorten the others' waits, but they still count
        // themselves.
        return i == 49 ? nested : errors::Error();
      });
    }
    return {};
  });
  EXPECT_EQ(g.Wait(), nested);
  EXPECT_EQ(ended.load(), 50);
}

TEST(TaskGroupTest, ParentCancellationAndDestructionStopTheTasks) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  {
    TaskGroup g(parent);
    g.Go("a", [&](const Context& ctx) -> errors::Error {
      ctx.Wait();
      ++ended;
      return ctx.Err();
    });
    cancel_parent();
    EXPECT_EQ(g.Wait(), errors::kCanceled);
  }
  {
    TaskGroup g(Context::Background());
    // No Wait is called on this group. The task refers to ended, which is declared outside the
    // block and so outlives the join in the destructor.
    g.Go("b", [&](const Context& ctx) -> errors::Error {
      ctx.Wait();
      ++ended;
      return {};
    });
  }  // the destructor cancels and joins
  EXPECT_EQ(ended.load(), 2);
}

TEST(TaskGroupTest, LongLivedGroupJoinsEndedThreadsAsItGoes) {
  TaskGroup g(Context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 500; ++i) {
    // Each Go also joins the threads that have ended by then, so Wait need not find all 500 left
    // over. The checks below cover only that every task ran.
    g.Go("short", [&](const Context&) -> errors::Error {
      ++ended;
      return {};
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(ended.load(), 500);
}

}  // namespace
}  // namespace gear::sync
