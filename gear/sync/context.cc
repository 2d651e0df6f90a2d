#include "gear/sync/context.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <thread>

#include "gear/sync/mutex.h"

namespace gear::sync {
namespace detail {

// The callbacks of OnCancel; owned by their CancelRegistration.
struct FnHook : CancelHook {
  std::function<void()> fn;
};

class ContextNode;

// Links a child context into its parent's list of hooks: the parent's cancellation cancels it.
struct ChildHook : CancelHook {
  ContextNode* child = nullptr;
};

// One node of the context tree. Children hold their parent (shared) until they are cancelled or
// destroyed; parents only link their children's ChildHook (no ownership), so dropping every
// reference to a child unlinks it and a parent with thousands of short-lived children does not
// keep them. Unlinking is O(1).
class ContextNode : public std::enable_shared_from_this<ContextNode> {
 public:
  ContextNode(bool cancellable, std::optional<TimePoint> deadline, bool timed)
      : cancellable(cancellable), timed(timed), deadline(deadline) {
    head_.next = head_.prev = &head_;
    child_hook_.child = this;
    child_hook_.run = [](CancelHook* self, const errors::Error& err) {
      // A child whose last reference is being dropped on another thread fails to lock: its
      // destructor is waiting in Unlink for this hook to return.
      if (auto child = static_cast<ChildHook*>(self)->child->weak_from_this().lock()) {
        child->Cancel(err);
      }
    };
  }
  ~ContextNode();

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // err_ is written once, before done_ is released, and never again.
  errors::Error Err() const { return Done() ? err_ : errors::Error(); }

  void Cancel(const errors::Error& err);
  // Links h at the tail unless the node is done; false when done (h was not linked).
  bool Link(CancelHook* h);
  // Unlinks h; when h is running on another thread, waits until it has returned.
  void Unlink(CancelHook* h);
  // Makes this node a child of parent: cancelled with parent's error when parent ends.
  void Attach(const std::shared_ptr<ContextNode>& parent);

  void Wait() const {
    if (Done()) return;
    MutexLock l(mu_);
    while (!done_.load(std::memory_order_relaxed)) cv_.Wait(mu_);
  }
  bool WaitUntil(TimePoint t) const {
    if (Done()) return true;
    MutexLock l(mu_);
    while (!done_.load(std::memory_order_relaxed)) {
      if (!cv_.WaitUntil(mu_, t)) return done_.load(std::memory_order_relaxed);
    }
    return true;
  }

  const bool cancellable;  // false only for the root
  const bool timed;        // armed with the timer (own deadline earlier than the parent's)
  const std::optional<TimePoint> deadline;  // effective: the earliest along the ancestry

  // Guarded by the timer's mutex (Timer is defined below, so the analysis cannot name it).
  bool timer_armed = false;
  std::multimap<TimePoint, ContextNode*>::iterator timer_it;

 private:
  void Remove(CancelHook* h) GEAR_REQUIRES(mu_) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->prev = h->next = nullptr;
    h->linked = false;
  }

  std::atomic<bool> done_{false};
  mutable Mutex mu_;
  // Signals done_ to Wait callers and the end of a running hook to Unlink callers.
  mutable CondVar cv_;
  errors::Error err_;  // written under mu_ before done_ is released; read after Done()
  // Sentinel of the circular hook list; the hooks' links are guarded by mu_ too.
  CancelHook head_ GEAR_GUARDED_BY(mu_);
  CancelHook* running_ GEAR_GUARDED_BY(mu_) = nullptr;  // hook being run by the canceller
  std::thread::id cancel_thread_ GEAR_GUARDED_BY(mu_);
  int unlink_waiters_ GEAR_GUARDED_BY(mu_) = 0;
  std::shared_ptr<ContextNode> parent_ GEAR_GUARDED_BY(mu_);  // taken by Cancel
  ChildHook child_hook_;                                      // linked in parent_'s list
};

namespace {

// The one thread that cancels contexts at their deadlines. Created on first use and never
// destroyed, so contexts that outlive static destruction stay safe.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  void Arm(ContextNode* n, TimePoint t) {
    MutexLock l(mu_);
    n->timer_it = queue_.emplace(t, n);
    n->timer_armed = true;
    // Only a deadline earlier than the thread's wake-up time needs it to recompute.
    if (t < wake_at_) cv_.NotifyOne();
  }

  void Disarm(ContextNode* n) {
    MutexLock l(mu_);
    if (!n->timer_armed) return;
    queue_.erase(n->timer_it);
    n->timer_armed = false;
  }

 private:
  Timer() : expired_(errors::kDeadlineExceeded) {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    pthread_setname_np(pthread_self(), "gear-timer");
    MutexLock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = TimePoint::max();
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        wake_at_ = first->first;
        // wake_at_, not the entry's key: the entry may be erased while we wait.
        cv_.WaitUntil(mu_, wake_at_);
        continue;
      }
      ContextNode* n = first->second;
      queue_.erase(first);
      n->timer_armed = false;
      // The node is alive: its destructor disarms under mu_ before freeing it. A node already
      // being destroyed fails to lock.
      std::shared_ptr<ContextNode> node = n->weak_from_this().lock();
      l.Unlock();
      if (node) node->Cancel(expired_);
      node.reset();  // may destroy the node, which takes mu_ to disarm
      l.Lock();
      wake_at_ = TimePoint::min();  // awake: Arm need not notify until we sleep again
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<TimePoint, ContextNode*> queue_ GEAR_GUARDED_BY(mu_);
  TimePoint wake_at_ GEAR_GUARDED_BY(mu_) = TimePoint::min();  // when the thread sleeps until
  const errors::Error expired_;  // a copy, valid after static destruction
};

std::shared_ptr<ContextNode>& BackgroundNode() {
  // Leaked on purpose: contexts may be used during static destruction.
  static auto* node =
      new std::shared_ptr<ContextNode>(std::make_shared<ContextNode>(false, std::nullopt, false));
  return *node;
}

}  // namespace

ContextNode::~ContextNode() {
  if (timed) Timer::Get().Disarm(this);
  // Still linked when never cancelled; or the parent's canceller may be running child_hook_ on
  // another thread (its lock of this node failed), and Unlink waits for it.
  if (parent_) parent_->Unlink(&child_hook_);
}

void ContextNode::Cancel(const errors::Error& err) {
  std::shared_ptr<ContextNode> parent;
  {
    MutexLock l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    cancel_thread_ = std::this_thread::get_id();
    done_.store(true, std::memory_order_release);
    parent = std::move(parent_);
    cv_.NotifyAll();
    // Hooks run one at a time without the lock, so that they may register, unregister and cancel
    // freely; running_ lets Unlink on another thread wait for the hook in flight.
    while (head_.next != &head_) {
      CancelHook* h = head_.next;
      Remove(h);
      running_ = h;
      l.Unlock();
      h->run(h, err_);  // h may be freed inside run by its owner on this thread: not used after
      l.Lock();
      running_ = nullptr;
      if (unlink_waiters_ > 0) cv_.NotifyAll();
    }
  }
  if (timed) Timer::Get().Disarm(this);
  if (parent) parent->Unlink(&child_hook_);
}

bool ContextNode::Link(CancelHook* h) {
  MutexLock l(mu_);
  if (done_.load(std::memory_order_relaxed)) return false;
  h->prev = head_.prev;
  h->next = &head_;
  head_.prev->next = h;
  head_.prev = h;
  h->linked = true;
  return true;
}

void ContextNode::Unlink(CancelHook* h) {
  MutexLock l(mu_);
  if (h->linked) {
    Remove(h);
    return;
  }
  // From inside the hook itself (or a hook nested in it) waiting would deadlock; the caller
  // then knows the hook's state itself.
  if (running_ == h && cancel_thread_ != std::this_thread::get_id()) {
    ++unlink_waiters_;
    while (running_ == h) cv_.Wait(mu_);
    --unlink_waiters_;
  }
}

void ContextNode::Attach(const std::shared_ptr<ContextNode>& parent) {
  if (!parent->cancellable) return;
  {
    MutexLock l(mu_);
    parent_ = parent;  // before linking: the parent's canceller may take it at once
  }
  if (!parent->Link(&child_hook_)) Cancel(parent->Err());  // which drops parent_ again
}

WaitHook::WaitHook(const Context& ctx, void (*wake)(void*), void* arg) : wake_(wake), arg_(arg) {
  ContextNode* n = ctx.node_.get();
  if (!n->cancellable) return;
  hook_.run = &WaitHook::Run;
  if (n->Link(&hook_)) node_ = n;
}

WaitHook::~WaitHook() {
  if (node_ != nullptr) node_->Unlink(&hook_);
}

void WaitHook::Run(CancelHook* self, const errors::Error&) {
  auto* w = reinterpret_cast<WaitHook*>(self);  // hook_ is the first member
  w->wake_(w->arg_);
}

}  // namespace detail

using detail::ContextNode;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), hook_(std::exchange(other.hook_, nullptr)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
    hook_ = std::exchange(other.hook_, nullptr);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (hook_ != nullptr) {
    node_->Unlink(hook_);
    // The canceller moved the function out before calling it, so deleting the hook from inside
    // the callback is safe.
    delete static_cast<detail::FnHook*>(hook_);
    hook_ = nullptr;
  }
  node_.reset();
}

Context::Context() : node_(detail::BackgroundNode()) {}

Context Context::Background() { return Context(); }

bool Context::Done() const { return node_->Done(); }

errors::Error Context::Err() const { return node_->Err(); }

void Context::Wait() const { node_->Wait(); }

bool Context::WaitFor(Duration d) const {
  if (d <= Duration::zero()) return Done();
  TimePoint now = Clock::now();
  if (d >= TimePoint::max() - now) {
    Wait();
    return true;
  }
  return node_->WaitUntil(now + d);
}

bool Context::WaitUntil(TimePoint t) const { return node_->WaitUntil(t); }

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!fn || !node_->cancellable) return {};
  auto* h = new detail::FnHook();
  h->fn = std::move(fn);
  h->run = [](detail::CancelHook* self, const errors::Error&) {
    // Moved out first: the registration may be destroyed (and the hook freed) inside fn.
    std::function<void()> f = std::move(static_cast<detail::FnHook*>(self)->fn);
    f();
  };
  if (!node_->Link(h)) {
    std::function<void()> f = std::move(h->fn);
    delete h;
    f();
    return {};
  }
  return CancelRegistration(node_, h);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>(true, parent.node_->deadline, false);
  node->Attach(parent.node_);
  return {Context(node), [node] { node->Cancel(errors::kCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint t) {
  const std::optional<TimePoint>& inherited = parent.node_->deadline;
  if (inherited && *inherited <= t) return WithCancel(parent);
  auto node = std::make_shared<ContextNode>(true, t, true);
  node->Attach(parent.node_);
  if (!node->Done()) {
    if (t <= Clock::now()) {
      node->Cancel(errors::kDeadlineExceeded);
    } else {
      detail::Timer::Get().Arm(node.get(), t);
    }
  }
  return {Context(node), [node] { node->Cancel(errors::kCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  TimePoint now = Clock::now();
  if (d >= TimePoint::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + d);
}

}  // namespace gear::sync
