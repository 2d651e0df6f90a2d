#pragma once

// Template definitions of chan.h; include chan.h, not this file.

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include "gear/sync/chan.h"

namespace gear::sync {

template <typename T>
Chan<T>::Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

// Runs on the cancelling thread. Taking mu_ orders the wake-up after a waiter's check of
// ctx.Done() under mu_, so no waiter misses it.
template <typename T>
void Chan<T>::Wake(void* self) {
  auto* c = static_cast<Chan*>(self);
  MutexLock l(c->mu_);
  c->not_empty_.NotifyAll();
  c->not_full_.NotifyAll();
}

template <typename T>
void Chan<T>::PushLocked(T&& value) {
  items_.push_back(std::move(value));
  if (items_.size() >= cap_) full_.store(true, std::memory_order_relaxed);
  not_empty_.NotifyOne();
  for (detail::Waiter* w : waiters_) w->Notify();
}

template <typename T>
T Chan<T>::PopLocked() {
  T value = std::move(items_.front());
  items_.pop_front();
  full_.store(false, std::memory_order_relaxed);
  not_full_.NotifyOne();
  return value;
}

template <typename T>
SendStatus Chan<T>::Send(const Context& ctx, T value) {
  {
    MutexLock l(mu_);
    if (ctx.Done()) return SendStatus::kCanceled;
    if (closed_) return SendStatus::kClosed;
    if (items_.size() < cap_) {
      PushLocked(std::move(value));
      return SendStatus::kOk;
    }
  }
  detail::WaitHook hook(ctx, &Chan::Wake, this);  // outlives the lock below
  MutexLock l(mu_);
  for (;;) {
    if (ctx.Done()) {
      // A wake-up meant for another sender may have landed here: hand it on.
      if (!closed_ && items_.size() < cap_) not_full_.NotifyOne();
      return SendStatus::kCanceled;
    }
    if (closed_) return SendStatus::kClosed;
    if (items_.size() < cap_) {
      PushLocked(std::move(value));
      return SendStatus::kOk;
    }
    not_full_.Wait(mu_);
  }
}

template <typename T>
SendStatus Chan<T>::TrySend(T& value) {
  // A full channel refuses without the lock, so that senders offering faster than the receiver
  // takes do not queue on it. A send racing with a receive or a Close is ordered before it.
  if (full_.load(std::memory_order_relaxed) && !closedFast_.load(std::memory_order_acquire)) {
    return SendStatus::kFull;
  }
  MutexLock l(mu_);
  if (closed_) return SendStatus::kClosed;
  if (items_.size() >= cap_) return SendStatus::kFull;
  PushLocked(std::move(value));
  return SendStatus::kOk;
}

template <typename T>
RecvResult<T> Chan<T>::Recv(const Context& ctx) {
  using Status = typename RecvResult<T>::Status;
  RecvResult<T> r;
  {
    MutexLock l(mu_);
    if (ctx.Done()) return r;
    if (!items_.empty()) {
      r.status = Status::kOk;
      r.value.emplace(PopLocked());
      return r;
    }
    if (closed_) {
      r.status = Status::kClosed;
      return r;
    }
  }
  detail::WaitHook hook(ctx, &Chan::Wake, this);  // outlives the lock below
  MutexLock l(mu_);
  for (;;) {
    if (ctx.Done()) {
      // A wake-up meant for another receiver may have landed here: hand it on.
      if (!items_.empty()) not_empty_.NotifyOne();
      return r;
    }
    if (!items_.empty()) {
      r.status = Status::kOk;
      r.value.emplace(PopLocked());
      return r;
    }
    if (closed_) {
      r.status = Status::kClosed;
      return r;
    }
    not_empty_.Wait(mu_);
  }
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() {
  MutexLock l(mu_);
  if (items_.empty()) return std::nullopt;
  return PopLocked();
}

template <typename T>
std::size_t Chan<T>::TryRecvMany(std::vector<T>& out, std::size_t max) {
  std::deque<T> taken;
  {
    MutexLock l(mu_);
    const std::size_t n = std::min(max, items_.size());
    if (n == 0) return 0;
    if (n == items_.size()) {
      // Everything: the queue is swapped out, so that senders wait for no moves.
      taken.swap(items_);
    } else {
      auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
      out.insert(out.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
      items_.erase(items_.begin(), end);
    }
    full_.store(false, std::memory_order_relaxed);
    not_full_.NotifyAll();
    if (taken.empty()) return n;
  }
  out.insert(out.end(), std::make_move_iterator(taken.begin()),
             std::make_move_iterator(taken.end()));
  return taken.size();
}

template <typename T>
void Chan<T>::Close() {
  MutexLock l(mu_);
  if (closed_) return;
  closed_ = true;
  closedFast_.store(true, std::memory_order_release);
  not_empty_.NotifyAll();
  not_full_.NotifyAll();
  for (detail::Waiter* w : waiters_) w->Notify();
}

template <typename T>
bool Chan<T>::Closed() const {
  MutexLock l(mu_);
  return closed_;
}

template <typename T>
std::size_t Chan<T>::Len() const {
  MutexLock l(mu_);
  return items_.size();
}

template <typename T>
std::size_t Chan<T>::Cap() const {
  return cap_;
}

template <typename T>
void Chan<T>::AddWaiter(detail::Waiter* w) {
  MutexLock l(mu_);
  waiters_.push_back(w);
}

template <typename T>
void Chan<T>::RemoveWaiter(detail::Waiter* w) {
  MutexLock l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return;
  *it = waiters_.back();
  waiters_.pop_back();
}

namespace detail {

// One case of a Select in progress: what it took from its channel, if anything.
template <typename T>
struct SelectSlot {
  RecvCase<T>* c;
  std::optional<std::optional<T>> got;  // set once fired: a value, or nullopt for closed

  bool Poll() {
    if (c->ch == nullptr) return false;
    Chan<T>& ch = *c->ch;
    MutexLock l(ch.mu_);
    if (!ch.items_.empty()) {
      got.emplace(ch.PopLocked());
      return true;
    }
    if (ch.closed_) {
      got.emplace(std::nullopt);
      return true;
    }
    return false;
  }
  void Add(Waiter* w) {
    if (c->ch != nullptr) c->ch->AddWaiter(w);
  }
  void Remove(Waiter* w) {
    if (c->ch != nullptr) c->ch->RemoveWaiter(w);
  }
  void Run() {
    if (c->handler) c->handler(std::move(*got));
  }
};

template <typename... Ts, std::size_t... I>
int SelectImpl(const Context& ctx, std::index_sequence<I...>, RecvCase<Ts>&... cases) {
  std::tuple<SelectSlot<Ts>...> slots{SelectSlot<Ts>{&cases, std::nullopt}...};
  // Polls in argument order; stops at the first case that fires.
  auto poll = [&]() -> int {
    int fired = -1;
    ((fired < 0 && std::get<I>(slots).Poll() ? (fired = static_cast<int>(I)) : 0), ...);
    return fired;
  };
  if (ctx.Done()) return kSelectCanceled;
  int fired = poll();
  if (fired < 0) {
    Waiter w;
    // Registered before the next poll, so that a send between that poll and the wait notifies w.
    struct Unregister {
      std::tuple<SelectSlot<Ts>...>& slots;
      Waiter* w;
      ~Unregister() { (std::get<I>(slots).Remove(w), ...); }
    } unregister{slots, &w};
    (std::get<I>(slots).Add(&w), ...);
    for (;;) {
      if (ctx.Done()) return kSelectCanceled;
      fired = poll();
      if (fired >= 0) break;
      w.Wait(ctx);
    }
  }
  // The handler runs with no waiter registered and no lock held: it may use the channels.
  ((fired == static_cast<int>(I) ? (std::get<I>(slots).Run(), 0) : 0), ...);
  return fired;
}

}  // namespace detail

template <typename... Ts>
int Select(const Context& ctx, RecvCase<Ts>... cases) {
  return detail::SelectImpl(ctx, std::index_sequence_for<Ts...>{}, cases...);
}

}  // namespace gear::sync
