#pragma once

// Bounded queues between tasks, and waiting on several of them at once.
//
// Chan<T> is a FIFO of fixed capacity (at least 1) that many threads may send to and receive from.
// Closing it wakes every blocked party: senders fail with kClosed, receivers drain what is queued
// and then see the close. Shared between its users with std::shared_ptr where lifetimes differ.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gear/sync/context.h"
#include "gear/sync/mutex.h"

namespace gear::sync {

enum class SendStatus { kOk, kClosed, kCanceled, kFull };

template <typename T>
struct RecvResult {
  enum class Status { kOk, kClosed, kCanceled };
  Status status = Status::kCanceled;
  std::optional<T> value;  // set when status is kOk

  bool ok() const { return status == Status::kOk; }
};

namespace detail {
// A Select in progress: channels notify it when they change state. Lives on the selecting
// thread's stack; channels only call Notify while it is registered with them.
class Waiter {
 public:
  void Notify();
  // Waits for a notification or ctx's end; true when notified. Clears the notification.
  bool Wait(const Context& ctx);

 private:
  static void Wake(void* self);
  Mutex mu_;
  CondVar cv_;
  bool notified_ GEAR_GUARDED_BY(mu_) = false;
};

template <typename T>
struct SelectSlot;
}  // namespace detail

template <typename T>
class Chan {
 public:
  // A capacity of 0 is taken as 1: there are no rendezvous channels.
  explicit Chan(std::size_t capacity);
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. kOk, kClosed (the value is dropped) or kCanceled (ctx ended first).
  // Once ctx has ended, Send returns kCanceled even when there is room.
  SendStatus Send(const Context& ctx, T value);
  // Never blocks: kOk, kFull or kClosed. On failure the value is left in `value` (the rvalue
  // overload, too, moves from it only on success).
  SendStatus TrySend(T& value);
  SendStatus TrySend(T&& value) { return TrySend(value); }
  // Blocks while empty and open. Queued values are still delivered after Close. Once ctx has
  // ended, Recv returns kCanceled even when values are queued (TryRecv drains them).
  RecvResult<T> Recv(const Context& ctx);
  // Never blocks: a value, or nothing when empty (check Closed() to tell a closed channel).
  std::optional<T> TryRecv();
  // Never blocks: moves up to `max` queued values, oldest first, to the end of `out` under one
  // lock, and returns how many. For a consumer that drains in bulk what producers queue one by one.
  // Taking all that is queued holds the lock for no moves: the queue is swapped out under it.
  std::size_t TryRecvMany(std::vector<T>& out, std::size_t max);

  // Idempotent. Wakes every blocked sender, receiver and Select.
  void Close();
  bool Closed() const;
  std::size_t Len() const;
  std::size_t Cap() const;

  // For Select: register/unregister a waiter notified on every send and on close.
  void AddWaiter(detail::Waiter* w);
  void RemoveWaiter(detail::Waiter* w);

 private:
  // Implementation lives in chan_impl.h (included at the end of this header).
  template <typename U>
  friend struct detail::SelectSlot;
  static void Wake(void* self);
  void PushLocked(T&& value) GEAR_REQUIRES(mu_);
  T PopLocked() GEAR_REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GEAR_GUARDED_BY(mu_);
  const std::size_t cap_;
  bool closed_ GEAR_GUARDED_BY(mu_) = false;
  std::vector<detail::Waiter*> waiters_ GEAR_GUARDED_BY(mu_);
  // Copies of "items_ is at capacity" and closed_, written under mu_, for TrySend's refusal of a
  // full channel without the lock.
  alignas(64) std::atomic<bool> full_{false};
  std::atomic<bool> closedFast_{false};
};

// One receive case of a Select: fires when the channel has a value (handler gets it) or is closed
// and drained (handler gets nullopt). A null channel never fires.
template <typename T>
struct RecvCase {
  Chan<T>* ch;
  std::function<void(std::optional<T>)> handler;
};

template <typename T, typename F>
RecvCase<T> OnRecv(Chan<T>* ch, F&& handler) {
  return RecvCase<T>{ch, std::function<void(std::optional<T>)>(std::forward<F>(handler))};
}
template <typename T, typename F>
RecvCase<T> OnRecv(const std::shared_ptr<Chan<T>>& ch, F&& handler) {
  return OnRecv(ch.get(), std::forward<F>(handler));
}

inline constexpr int kSelectCanceled = -1;

// Waits until one case can fire or ctx ends. Runs that case's handler on this thread and returns
// its index (0-based, in argument order), or kSelectCanceled when ctx ended first (an ended ctx
// wins over ready cases). When several cases are ready, the earliest in argument order wins. A
// closed and drained channel fires every time: set its case's channel to null once seen.
template <typename... Ts>
int Select(const Context& ctx, RecvCase<Ts>... cases);

}  // namespace gear::sync

#include "gear/sync/chan_impl.h"  // IWYU pragma: export
