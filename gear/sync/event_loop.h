#pragma once

// Readiness of many descriptors served by one thread, so that the side of a connection that waits
// most of the time (an idle BGP session) costs no thread of its own. Descriptors are watched
// edge-triggered for reading and writing at once: the handler runs on the loop's thread whenever
// the descriptor may have become ready, or when woken explicitly, and reads or writes without
// blocking until it would block. Add, Wake and Remove may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gear/errors/errors.h"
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

 private:
  struct Entry {
    Handler handler;
    bool wakePending = false;  // guarded by mu_
  };

  void run();
  void dispatch(std::uint64_t id, Ready ready);
  void wake(std::uint64_t id);
  void remove(std::uint64_t id, int fd);
  bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }

  int epfd_ = -1;
  int wakefd_ = -1;  // an eventfd that ends the loop's wait
  std::mutex mu_;
  std::condition_variable dispatched_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  std::vector<std::uint64_t> woken_;  // guarded by mu_: entries to run with `woken`
  std::uint64_t nextId_ = 1;          // guarded by mu_; 0 is the wake descriptor
  std::uint64_t running_ = 0;         // guarded by mu_: the entry whose handler runs now
  bool stop_ = false;                 // guarded by mu_
  std::thread::id threadId_;          // set before the thread starts serving
  Thread thread_;
};

}  // namespace gear::sync
