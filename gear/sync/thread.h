#pragma once

// Named OS threads. Every task of the system runs on one: the name (at most 15 characters, the
// kernel's limit) shows in `top -H`, gdb and the profiler. An exception escaping a task is a bug:
// it is written to standard error with the thread's name and the process aborts, so that a thread
// never dies silently.

#include <functional>
#include <string>
#include <thread>

#include "gear/sync/wait_group.h"

namespace gear::sync {

// A joinable named thread. Destruction joins it (like std::jthread), so a scope that owns a Thread
// waits for it; Detach() hands the thread over to a WaitGroup or to the process.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool Joinable() const { return thread_.joinable(); }
  void Join();
  void Detach();

 private:
  friend Thread Go(std::string name, std::function<void()> fn);
  explicit Thread(std::thread t) : thread_(std::move(t)) {}
  std::thread thread_;
};

// Starts fn on a new thread named `name` (cut to 15 characters).
[[nodiscard]] Thread Go(std::string name, std::function<void()> fn);

// Starts fn on a detached named thread counted in wg: Add(1) before the start, Done() after fn.
void GoCounted(WaitGroup& wg, std::string name, std::function<void()> fn);

}  // namespace gear::sync
