#pragma once

// Readiness of many descriptors served by one thread, so that the side of a connection that waits
// most of the time (an idle BGP session) costs no thread of its own. Descriptors are watched
// edge-triggered for reading and writing at once: the handler runs on the loop's thread whenever
// the descriptor may have become ready, or when woken explicitly, and reads or writes without
// blocking until it would block. The loop also runs posted functions and timers, so that whatever
// belongs to one loop is touched by its thread alone and needs no lock. Add, Wake, Remove, Post,
// After and Cancel may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "gear/sync/mutex.h"
#include "gear/sync/thread.h"

namespace gear::sync {

class EventLoop {
 public:
  struct Ready {
    bool readable = false;  // also set on hang-up and error: the next read tells which
    bool writable = false;  // likewise for writes
    bool woken = false;     // Wake was called
    // The peer closed its side, the socket failed or urgent data came: a read may then return
    // less than is there before the end, and the next edge may not come.
    bool hangup = false;
  };
  using Handler = std::function<void(Ready)>;

  // One watched descriptor. Destroying it removes it.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch() { Remove(); }

    // Runs the handler once more, soon, on the loop's thread with `woken` set. Nothing once
    // removed.
    void Wake() const;
    // Stops watching. When it returns the handler is not running (unless this is called from the
    // handler itself) and never runs again. The descriptor must still be open. Idempotent; the
    // loop must still exist on the first call.
    void Remove();

   private:
    friend class EventLoop;
    EventLoop* loop_ = nullptr;
    std::uint64_t id_ = 0;
    int fd_ = -1;
  };

  // A function to run once, later, on the loop's thread. Destroying the handle cancels it.
  class Timer {
   public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { Cancel(); }

    // Keeps the function from running. When it returns, the function has not started and never
    // will, or it has finished (unless this is called on the loop's thread, from the function
    // itself or beside it: then it is simply not run any more). True when this kept it from
    // running. Idempotent and safe after the function ran; the loop must still exist.
    bool Cancel();
    // Set from After until the timer fired or was cancelled (the handle's view: a timer that is
    // running its function counts as fired).
    bool Pending() const;

   private:
    friend class EventLoop;
    EventLoop* loop_ = nullptr;
    TimePoint at_;
    std::uint64_t id_ = 0;
  };

  // Starts the loop's thread, named `name`.
  explicit EventLoop(std::string name);
  // Stops the thread. Every watch must have been removed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd, which stays the caller's: it must stay open until the watch is removed. `watch`
  // (empty before) is set before the handler first runs, which is soon after, as the descriptor
  // may already be ready; it stays empty when watching fails.
  errors::Error Add(int fd, Handler handler, Watch& watch);

  // Runs fn on the loop's thread soon, after the functions posted before it. Functions still
  // queued when the loop is destroyed are destroyed without running.
  void Post(std::function<void()> fn);
  // Runs fn on the loop's thread once `after` has passed (to the millisecond, or later when the
  // thread is busy), unless the returned timer is cancelled or destroyed first. Timers due at the
  // same time run in the order they were set.
  [[nodiscard]] Timer After(Duration after, std::function<void()> fn);

  // True on the loop's own thread: what belongs to the loop may be touched directly.
  bool OnLoopThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  struct Entry {
    Handler handler;
    bool wakePending = false;  // guarded by mu_
  };

  void run();
  void dispatch(std::uint64_t id, Ready ready);
  void wake(std::uint64_t id);
  void remove(std::uint64_t id, int fd);
  bool cancel(TimePoint at, std::uint64_t id);
  bool pending(TimePoint at, std::uint64_t id);
  void signal();  // ends the loop's wait
  // How long the loop may sleep: until the next timer is due, or for good.
  int waitMillis() const GEAR_REQUIRES(mu_);
  void runTimers();

  int epfd_ = -1;
  int wakefd_ = -1;  // an eventfd that ends the loop's wait
  Mutex mu_;
  CondVar dispatched_;  // running_ or runningTimer_ went back to 0
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries_ GEAR_GUARDED_BY(mu_);
  std::vector<std::uint64_t> woken_ GEAR_GUARDED_BY(mu_);  // entries to run with `woken`
  std::uint64_t nextId_ GEAR_GUARDED_BY(mu_) = 1;          // 0 is the wake descriptor
  std::uint64_t running_ GEAR_GUARDED_BY(mu_) = 0;  // the entry whose handler runs now
  std::vector<std::function<void()>> posted_ GEAR_GUARDED_BY(mu_);
  using TimerKey = std::pair<TimePoint, std::uint64_t>;  // due time, then the order of setting
  std::map<TimerKey, std::function<void()>> timers_ GEAR_GUARDED_BY(mu_);
  std::uint64_t nextTimer_ GEAR_GUARDED_BY(mu_) = 1;
  std::uint64_t runningTimer_ GEAR_GUARDED_BY(mu_) = 0;  // the timer whose function runs now
  bool stop_ GEAR_GUARDED_BY(mu_) = false;
  std::thread::id threadId_;          // set before the thread starts serving
  Thread thread_;
};

}  // namespace gear::sync
