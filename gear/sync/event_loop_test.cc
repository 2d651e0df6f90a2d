#include "gear/sync/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/signal.h"

namespace gear::sync {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

TEST(EventLoopTest, RunsTheHandlerOnReadinessAndWhenWoken) {
  EventLoop loop("test-loop");
  SocketPair p;
  Chan<std::string> got(16);
  Chan<EventLoop::Ready> ready(64);
  EventLoop::Watch w;
  ASSERT_FALSE(loop.Add(
      p.a,
      [&](EventLoop::Ready r) {
        (void)ready.TrySend(r);
        char buf[64];
        ssize_t n;
        while ((n = ::read(p.a, buf, sizeof buf)) > 0) (void)got.TrySend(std::string(buf, n));
      },
      w));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Writable from the start: the first call comes without anything to read.
  auto first = ready.Recv(ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value->writable);

  ASSERT_EQ(::write(p.b, "keepalive", 9), 9);
  auto r = got.Recv(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "keepalive");

  while (ready.TryRecv()) {
  }
  w.Wake();
  auto woken = ready.Recv(ctx);
  ASSERT_TRUE(woken.ok());
  EXPECT_TRUE(woken.value->woken);
  EXPECT_FALSE(woken.value->readable);

  // After Remove nothing more runs: neither data nor a wake.
  w.Remove();
  w.Wake();
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ready.TryRecv());
  cancel();
}

TEST(EventLoopTest, RemoveWaitsForARunningHandlerAndWorksFromInsideIt) {
  EventLoop loop("test-loop");
  SocketPair p, q;
  Signal entered, release;
  std::atomic<bool> running{false};
  auto slowHandler = [&](EventLoop::Ready r) {
    if (!r.woken) return;
    running = true;
    entered.Fire();
    (void)release.WaitFor(10s);
    std::this_thread::sleep_for(20ms);
    running = false;
  };
  EventLoop::Watch slow;
  ASSERT_FALSE(loop.Add(p.a, slowHandler, slow));
  slow.Wake();
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread releaser([&] { release.Fire(); });
  slow.Remove();
  EXPECT_FALSE(running.load());
  releaser.join();

  // A handler that removes its own watch, as a connection does when it ends.
  EventLoop::Watch self;
  Signal removed;
  auto removeSelf = [&](EventLoop::Ready r) {
    if (!r.woken) return;
    self.Remove();
    removed.Fire();
  };
  ASSERT_FALSE(loop.Add(q.a, removeSelf, self));
  self.Wake();
  EXPECT_TRUE(removed.WaitFor(10s));
}

// What ran, in order, and on which thread.
struct Journal {
  std::mutex mu;
  std::vector<std::string> ran;
  bool offLoop = false;
  void Note(const EventLoop& loop, std::string what) {
    std::lock_guard lock(mu);
    if (!loop.OnLoopThread()) offLoop = true;
    ran.push_back(std::move(what));
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
};

TEST(EventLoopTest, RunsPostedFunctionsInOrderOnItsThread) {
  EventLoop loop("test-loop");
  Journal j;
  Signal done;
  for (int i = 0; i < 3; ++i) loop.Post([&, i] { j.Note(loop, "p" + std::to_string(i)); });
  // Posted from the loop's own thread: after what was posted before.
  loop.Post([&] {
    loop.Post([&] {
      j.Note(loop, "nested");
      done.Fire();
    });
    j.Note(loop, "outer");
  });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(j.Ran(), (std::vector<std::string>{"p0", "p1", "p2", "outer", "nested"}));
  EXPECT_FALSE(j.offLoop);
  EXPECT_FALSE(loop.OnLoopThread());
}

TEST(EventLoopTest, TimersFireWhenDueInOrderUnlessCancelled) {
  EventLoop loop("test-loop");
  Journal j;
  Signal done;
  const auto start = Clock::now();
  // The loop sleeps towards a far timer; each nearer one set later must cut that sleep short
  // (the far one would fire long after the wait below gives up).
  auto far = loop.After(60s, [&] { j.Note(loop, "60s"); });
  ASSERT_TRUE(far.Pending());
  std::this_thread::sleep_for(5ms);
  auto last = loop.After(120ms, [&] {
    j.Note(loop, "120ms");
    done.Fire();
  });
  auto tieA = loop.After(60ms, [&] { j.Note(loop, "60ms a"); });
  auto tieB = loop.After(60ms, [&] { j.Note(loop, "60ms b"); });
  auto first = loop.After(20ms, [&] { j.Note(loop, "20ms"); });
  auto dropped = loop.After(40ms, [&] { j.Note(loop, "cancelled"); });
  { auto discarded = loop.After(40ms, [&] { j.Note(loop, "destroyed"); }); }
  EXPECT_TRUE(dropped.Pending());
  EXPECT_TRUE(dropped.Cancel());
  EXPECT_FALSE(dropped.Pending());
  EXPECT_FALSE(dropped.Cancel());  // idempotent

  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_GE(Clock::now() - start, 120ms);
  EXPECT_EQ(j.Ran(), (std::vector<std::string>{"20ms", "60ms a", "60ms b", "120ms"}));
  EXPECT_FALSE(j.offLoop);
  // Cancelling after the function ran does nothing and says so.
  EXPECT_FALSE(first.Pending());
  EXPECT_FALSE(first.Cancel());
  EXPECT_FALSE(last.Cancel());
}

TEST(EventLoopTest, TimersCancelFromTheLoopAndFromTheirOwnFunction) {
  EventLoop loop("test-loop");
  Journal j;
  Signal done;
  EventLoop::Timer victim, self;
  loop.Post([&] {
    victim = loop.After(30ms, [&] { j.Note(loop, "victim"); });
    self = loop.After(10ms, [&] {
      // From the loop's thread: no waiting on anything, the other timer just does not run.
      j.Note(loop, victim.Cancel() ? "cancelled victim" : "victim ran");
      j.Note(loop, self.Cancel() ? "cancelled self" : "self running");
    });
  });
  auto end = loop.After(80ms, [&] { done.Fire(); });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(j.Ran(), (std::vector<std::string>{"cancelled victim", "self running"}));
}

TEST(EventLoopTest, CancelWaitsForARunningTimer) {
  EventLoop loop("test-loop");
  Signal entered, release;
  std::atomic<bool> running{false};
  auto t = loop.After(0ms, [&] {
    running = true;
    entered.Fire();
    (void)release.WaitFor(10s);
    std::this_thread::sleep_for(20ms);
    running = false;
  });
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread releaser([&] { release.Fire(); });
  EXPECT_FALSE(t.Cancel());
  EXPECT_FALSE(running.load());
  releaser.join();
}

}  // namespace
}  // namespace gear::sync
