#pragma once

// Cancellation contexts: a tree of cancellable scopes with deadlines.
//
// A Context is a cheap value over a shared node. Cancelling a node cancels all its descendants;
// a child never cancels its parent. Tasks sleep with `ctx.WaitFor(d)` and interrupt blocking calls
// with `ctx.OnCancel(fn)` (shutdown(2) a socket, TryCancel a gRPC call, break a capture loop).
// All members are safe to call from any thread.
//
// Deadlines cost no thread of their own: one process-wide timer thread ("gear-timer") cancels
// contexts whose deadline has passed, so on-cancel callbacks of expired contexts run there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "gear/errors/errors.h"

namespace gear::sync {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Context;

namespace detail {
class ContextNode;

// An entry in a context's intrusive list of things to run at cancellation. Owned by whoever
// registered it; the node only links it. `run` gets the context's error.
struct CancelHook {
  CancelHook* prev = nullptr;
  CancelHook* next = nullptr;
  bool linked = false;  // guarded by the node's mutex
  void (*run)(CancelHook* self, const errors::Error& err) = nullptr;
};

// Allocation-free cancellation wake-up for the blocking calls of this library: while it lives,
// wake(arg) runs once on the cancelling thread when ctx ends. Construct it without holding the
// lock that wake takes; destroy it without holding that lock either (destruction waits for a
// wake running on another thread). When ctx has already ended nothing is registered: callers
// check ctx.Done() under their own lock after constructing it.
class WaitHook {
 public:
  WaitHook(const Context& ctx, void (*wake)(void* arg), void* arg);
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;
  ~WaitHook();

 private:
  static void Run(CancelHook* self, const errors::Error& err);
  CancelHook hook_;              // first member: Run casts the hook back to the WaitHook
  ContextNode* node_ = nullptr;  // borrowed: the caller's Context outlives the wait
  void (*wake_)(void*);
  void* arg_;
};
}  // namespace detail

// Keeps an on-cancel callback registered; destroying it unregisters the callback and, when the
// callback is running on another thread at that moment, waits for it to finish (so the callback
// may safely use objects that outlive the registration). Destroying it from inside its own
// callback does not wait. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (same as destruction).
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextNode> node, detail::CancelHook* hook)
      : node_(std::move(node)), hook_(hook) {}
  std::shared_ptr<detail::ContextNode> node_;
  detail::CancelHook* hook_ = nullptr;  // owned; a FnHook allocated by OnCancel
};

class Context {
 public:
  // Same as Background(): lets classes hold a Context member that is assigned later.
  Context();

  // The root: never cancelled, no deadline.
  static Context Background();

  // True once cancelled (explicitly, by an ancestor, or by the deadline). Never blocks.
  bool Done() const;
  // No error while live; kCanceled or kDeadlineExceeded once done. Never changes once set.
  errors::Error Err() const;
  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` has passed; true when done. This is how tasks sleep.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // Runs fn once when the context ends, on the cancelling thread (at once, on this thread, when
  // the context has already ended). fn must not block for long and must not throw. Callbacks run
  // in registration order, after Wait() callers were woken.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend class detail::WaitHook;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, TimePoint t);
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

// Cancels a context with kCanceled; idempotent; safe from any thread.
using CancelFunc = std::function<void()>;

// A child context and the function that cancels it. Call the function when done with the child
// (it releases the child's registration with its parent; dropping every copy of the child and of
// the function releases it too).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, and ends with kDeadlineExceeded at t (or at the parent's earlier deadline).
// A deadline already past gives a context that is done at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace gear::sync
