#pragma once

// Cancellation contexts: a tree of cancellable scopes with deadlines.
//
// A Context is a cheap value over a shared node. Cancelling a node cancels all its descendants;
// a child never cancels its parent. Tasks sleep with `ctx.WaitFor(d)` and interrupt blocking calls
// with `ctx.OnCancel(fn)` (shutdown(2) a socket, TryCancel a gRPC call, break a capture loop).
// All members are safe to call from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "gear/errors/errors.h"

namespace gear::sync {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

namespace detail {
class ContextNode;
}

// Keeps an on-cancel callback registered; destroying it unregisters the callback and, when the
// callback is running on another thread at that moment, waits for it to finish (so the callback
// may safely use objects that outlive the registration). Move-only.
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
  CancelRegistration(std::shared_ptr<detail::ContextNode> node, std::uint64_t id);
  std::shared_ptr<detail::ContextNode> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  // True once cancelled (explicitly, by an ancestor, or by the deadline). Never blocks.
  bool Done() const;
  // No error while live; kCanceled or kDeadlineExceeded once done.
  errors::Error Err() const;
  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` has passed; true when done. This is how tasks sleep.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  std::optional<TimePoint> Deadline() const;

  // Runs fn once when the context ends, on the cancelling thread (at once, on this thread, when
  // the context has already ended). fn must not block for long and must not throw.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, TimePoint t);
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

// Cancels a context with kCanceled; idempotent; safe from any thread.
using CancelFunc = std::function<void()>;

// A child context and the function that cancels it. Call the function when done with the child
// (it releases the child's registration with its parent).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, and ends with kDeadlineExceeded at t (or at the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace gear::sync
