/*
 * Runs one thread around epoll_wait and has it serve descriptor events, wakes, posted functions
 * and timers, in that order within a pass. Other threads change the shared tables and queues under
 * mu_ and write to an eventfd when the loop may be asleep. Handlers and timer functions run with
 * mu_ released, while running_ or runningTimer_ names the one in progress, so that Remove and
 * Cancel on another thread can wait for it on dispatched_.
 */
#include "gear/sync/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "gear/sync/signal.h"

namespace gear::sync {

// The source is left without a loop, so its destructor removes nothing and one handle alone owns
// the entry.
EventLoop::Watch::Watch(Watch&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(other.id_), fd_(other.fd_) {}

EventLoop::Watch& EventLoop::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    // Ends the old watch first, waiting for its handler if need be, before its id and descriptor
    // are overwritten.
    Remove();
    loop_ = std::exchange(other.loop_, nullptr);
    id_ = other.id_;
    fd_ = other.fd_;
  }
  return *this;
}

void EventLoop::Watch::Wake() const {
  if (loop_ != nullptr) loop_->wake(id_);
}

void EventLoop::Watch::Remove() {
  if (loop_ == nullptr) return;
  loop_->remove(id_, fd_);
  loop_ = nullptr;  // after: the handler, which may call Wake, has stopped
}

EventLoop::Timer::Timer(Timer&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), at_(other.at_), id_(other.id_) {}

EventLoop::Timer& EventLoop::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    loop_ = std::exchange(other.loop_, nullptr);
    at_ = other.at_;
    id_ = other.id_;
  }
  return *this;
}

bool EventLoop::Timer::Cancel() {
  if (loop_ == nullptr) return false;
  // Empties the handle, so a second call returns false without asking the loop.
  return std::exchange(loop_, nullptr)->cancel(at_, id_);
}

bool EventLoop::Timer::Pending() const { return loop_ != nullptr && loop_->pending(at_, id_); }

EventLoop::EventLoop(std::string name)
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wakefd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epfd_ < 0 || wakefd_ < 0) {
    throw std::runtime_error(std::string("event loop: ") + std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Entry ids start at 1, so 0 can stand for the eventfd. It is level-triggered, unlike the
  // watched descriptors, and stays ready until run reads it.
  ev.data.u64 = 0;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
    throw std::runtime_error(std::string("event loop: ") + std::strerror(errno));
  }
  // The constructor waits for this so that threadId_ is set before anyone can call OnLoopThread,
  // and because the thread refers to this local.
  Signal started;
  thread_ = Go(std::move(name), [this, &started] {
    threadId_ = std::this_thread::get_id();
    started.Fire();
    run();
  });
  (void)started.Wait(Context::Background());
}

EventLoop::~EventLoop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  signal();
  // Joined before the descriptors are closed, as the thread uses both until run returns.
  thread_.Join();
  ::close(wakefd_);
  ::close(epfd_);
}

errors::Error EventLoop::Add(int fd, Handler handler, Watch& watch) {
  auto entry = std::make_shared<Entry>();
  entry->handler = std::move(handler);
  std::uint64_t id;
  {
    MutexLock lock(mu_);
    id = nextId_++;
    // The entry and the watch are filled in before epoll_ctl, since the handler may run on the
    // loop's thread before Add returns.
    entries_.emplace(id, entry);
  }
  watch.loop_ = this;
  watch.id_ = id;
  watch.fd_ = fd;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int e = errno;
    watch.loop_ = nullptr;
    MutexLock lock(mu_);
    entries_.erase(id);
    return errors::Errorf("epoll_ctl: {}", std::strerror(e));
  }
  return {};
}

void EventLoop::wake(std::uint64_t id) {
  bool first;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    // A wake already queued covers this one, so an id is in woken_ at most once. The flag is
    // cleared before the handler starts, so a Wake during the handler queues another run.
    if (it == entries_.end() || it->second->wakePending) return;
    it->second->wakePending = true;
    // Only the first id needs a signal: while the list is not empty, the loop has been signalled
    // or will see it before it sleeps.
    first = woken_.empty();
    woken_.push_back(id);
  }
  // The loop's own thread looks at the list after the events in hand.
  if (first && !OnLoopThread()) signal();
}

void EventLoop::signal() {
  // The eventfd adds this to a counter that stays set until read, so a signal sent just before
  // epoll_wait is not lost and several merge into one.
  std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> fn) {
  bool first;
  {
    MutexLock lock(mu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (first && !OnLoopThread()) signal();
}

EventLoop::Timer EventLoop::After(Duration after, std::function<void()> fn) {
  Timer t;
  t.loop_ = this;
  t.at_ = Clock::now() + after;
  bool first;
  {
    MutexLock lock(mu_);
    t.id_ = nextTimer_++;
    auto it = timers_.emplace(TimerKey{t.at_, t.id_}, std::move(fn)).first;
    first = it == timers_.begin();
  }
  // A timer due before every other one shortens the loop's wait.
  if (first && !OnLoopThread()) signal();
  return t;
}

bool EventLoop::cancel(TimePoint at, std::uint64_t id) {
  std::function<void()> fn;  // destroyed outside the lock: it may own what cancels other timers
  MutexLock lock(mu_);
  auto it = timers_.find(TimerKey{at, id});
  if (it != timers_.end()) {
    fn = std::move(it->second);
    timers_.erase(it);
    lock.Unlock();
    return true;
  }
  // On the loop's thread, waiting for the running function would block the very thread that has to
  // finish it.
  if (!OnLoopThread()) {
    while (runningTimer_ == id) dispatched_.Wait(mu_);
  }
  return false;
}

bool EventLoop::pending(TimePoint at, std::uint64_t id) {
  MutexLock lock(mu_);
  return timers_.count(TimerKey{at, id}) != 0;
}

int EventLoop::waitMillis() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: waking a little late costs nothing, waking early costs another pass.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // With 1.2ms left the result is 2; two hours, 7200000ms, become 1000000, after which the loop
  // wakes and works out the rest. The cap also keeps the value within an int.
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

void EventLoop::runTimers() {
  // Only what is due now: a timer set for now by a timer's function waits for the next pass.
  const TimePoint now = Clock::now();
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      if (timers_.empty() || timers_.begin()->first.first > now) return;
      // Taken out of the map before it runs: from here on Pending is false and Cancel can only
      // wait.
      auto node = timers_.extract(timers_.begin());
      runningTimer_ = node.key().second;
      fn = std::move(node.mapped());
    }
    fn();
    // Destroys the captures before runningTimer_ is cleared, so they are gone when a waiting
    // Cancel returns.
    fn = nullptr;
    MutexLock lock(mu_);
    runningTimer_ = 0;
    dispatched_.NotifyAll();
  }
}

void EventLoop::remove(std::uint64_t id, int fd) {
  MutexLock lock(mu_);
  entries_.erase(id);
  // Events of this entry already taken from the kernel find no entry and are dropped.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  if (!OnLoopThread()) {
    while (running_ == id) dispatched_.Wait(mu_);
  }
}

void EventLoop::dispatch(std::uint64_t id, Ready ready) {
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // This reference keeps the handler alive when it removes its own watch and so erases the
    // entry.
    entry = it->second;
    if (ready.woken) entry->wakePending = false;
    running_ = id;
  }
  entry->handler(ready);
  MutexLock lock(mu_);
  running_ = 0;
  dispatched_.NotifyAll();
}

void EventLoop::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::uint64_t> woken;
  std::vector<std::function<void()>> posted;
  for (;;) {
    int wait;
    {
      MutexLock lock(mu_);
      // Woken or posted to from the loop's thread: no wait.
      wait = !woken_.empty() || !posted_.empty() ? 0 : waitMillis();
    }
    const int n = ::epoll_wait(epfd_, events, kBatch, wait);
    // An interrupted wait leaves n at -1: the event loop below is skipped and the rest of the pass
    // goes on.
    if (n < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::uint64_t count;
        (void)!::read(wakefd_, &count, sizeof count);
        continue;
      }
      const std::uint32_t ev = events[i].events;
      // EPOLLHUP alone sets all three flags, so a handler waiting to read or to write gets to see
      // the failure; EPOLLRDHUP alone sets readable and hangup.
      const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
      dispatch(id, Ready{.readable = failed || (ev & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0,
                         .writable = failed || (ev & EPOLLOUT) != 0,
                         .hangup = failed || (ev & (EPOLLRDHUP | EPOLLPRI)) != 0});
    }
    {
      MutexLock lock(mu_);
      if (stop_) return;
      // Takes the current batch and leaves empty lists behind. Whatever is added from now on waits
      // for the next pass, so a function that keeps posting itself cannot hold up the descriptors.
      woken.swap(woken_);
      posted.swap(posted_);
    }
    for (std::uint64_t id : woken) dispatch(id, Ready{.woken = true});
    woken.clear();
    for (auto& fn : posted) fn();
    posted.clear();
    runTimers();
  }
}

}  // namespace gear::sync
