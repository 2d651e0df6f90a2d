#include "gear/sync/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace gear::sync {
namespace {

// The kernel keeps at most 15 bytes of a thread's name.
constexpr std::size_t kMaxNameLen = 15;

[[noreturn]] void DieWithException(const std::string& name, const char* what) {
  std::fprintf(stderr, "thread \"%s\": uncaught exception: %s\n", name.c_str(), what);
  std::fflush(stderr);
  std::abort();
}

void RunNamed(const std::string& name, std::function<void()>& fn) {
  pthread_setname_np(pthread_self(), name.substr(0, kMaxNameLen).c_str());
  try {
    fn();
  } catch (const std::exception& e) {
    DieWithException(name, e.what());
  } catch (...) {
    DieWithException(name, "unknown exception");
  }
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    std::fprintf(stderr, "gear::sync::Thread: a thread cannot join itself\n");
    std::abort();
  }
  thread_.join();
}

void Thread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

Thread Go(std::string name, std::function<void()> fn) {
  return Thread(
      std::thread([name = std::move(name), fn = std::move(fn)]() mutable { RunNamed(name, fn); }));
}

void GoCounted(WaitGroup& wg, std::string name, std::function<void()> fn) {
  wg.Add(1);
  Thread t;
  try {
    t = Go(std::move(name), [&wg, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // release what fn holds before the owner may see the count reach zero
      wg.Done();     // the last use of anything outside this thread
    });
  } catch (...) {
    wg.Done();  // no thread was started (std::system_error): keep the count right
    throw;
  }
  t.Detach();
}

}  // namespace gear::sync
