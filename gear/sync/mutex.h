#pragma once

// A mutex that clang's thread-safety analysis understands, so that "which lock guards this member"
// is checked at compile time instead of written in a comment.
//
//   class Queue {
//     void Push(int v) GEAR_EXCLUDES(mu_) {
//       gear::sync::MutexLock l(mu_);
//       items_.push_back(v);
//       ready_.NotifyOne();
//     }
//     int Pop() GEAR_EXCLUDES(mu_) {
//       gear::sync::MutexLock l(mu_);
//       while (items_.empty()) ready_.Wait(mu_);
//       ...
//     }
//     gear::sync::Mutex mu_;
//     gear::sync::CondVar ready_;
//     std::deque<int> items_ GEAR_GUARDED_BY(mu_);
//   };
//
// Clang with -Wthread-safety then rejects a read or write of items_ without mu_ held, a call of a
// GEAR_REQUIRES(mu_) method without it, and a scope that returns with the lock still taken. Other
// compilers see plain std::mutex code: the macros expand to nothing. Predicates of a wait are
// written as a loop around Wait in the caller (as above), not as a lambda, because the analysis
// does not follow a lock into a lambda's body.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define GEAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GEAR_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (`kind` names them in warnings).
#define GEAR_CAPABILITY(kind) GEAR_THREAD_ANNOTATION(capability(kind))
// On a class: an RAII holder of a lock taken in its constructor.
#define GEAR_SCOPED_CAPABILITY GEAR_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with `mu` held.
#define GEAR_GUARDED_BY(mu) GEAR_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points to is read or written only with `mu` held.
#define GEAR_PT_GUARDED_BY(mu) GEAR_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: callers must hold (REQUIRES) or must not hold (EXCLUDES) the locks.
#define GEAR_REQUIRES(...) GEAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GEAR_EXCLUDES(...) GEAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes (ACQUIRE), gives back (RELEASE) or may take (TRY_ACQUIRE, whose first
// argument is the return value on success) the locks; with no lock named, the object's own.
#define GEAR_ACQUIRE(...) GEAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GEAR_RELEASE(...) GEAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GEAR_TRY_ACQUIRE(...) GEAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: from its return on, the analysis takes the lock as held (no runtime check).
#define GEAR_ASSERT_CAPABILITY(mu) GEAR_THREAD_ANNOTATION(assert_capability(mu))
// On a function: it returns a reference to the lock `mu` (an accessor for REQUIRES elsewhere).
#define GEAR_RETURN_CAPABILITY(mu) GEAR_THREAD_ANNOTATION(lock_returned(mu))
// On a function whose locking the analysis cannot follow; say why beside it.
#define GEAR_NO_THREAD_SAFETY_ANALYSIS GEAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace gear::sync {

// std::mutex with the capability attribute. Not recursive. Usually taken with MutexLock.
class GEAR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() GEAR_ACQUIRE() { mu_.lock(); }
  void Unlock() GEAR_RELEASE() { mu_.unlock(); }
  bool TryLock() GEAR_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this lock where it cannot see it taken (a callback
  // that its caller runs under the lock). Checks nothing at runtime.
  void AssertHeld() const GEAR_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a scope give the lock up for a while (to run a
// callback without it); the destructor unlocks only when held.
class GEAR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GEAR_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() GEAR_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() GEAR_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() GEAR_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable for a Mutex. Every wait may also return spuriously: callers loop on
// their condition, which the analysis then checks under the lock. Notify may be called with or
// without the lock held (with it, when the waiter may destroy the object once it sees the change).
class CondVar {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives mu up while blocked and holds it again on return.
  void Wait(Mutex& mu) GEAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();  // still held: it stays the caller's
  }
  // Like Wait; false once `deadline` has passed (the caller's condition may still have come true).
  bool WaitUntil(Mutex& mu, TimePoint deadline) GEAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace gear::sync
