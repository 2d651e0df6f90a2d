#include "gear/sync/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace gear::sync
