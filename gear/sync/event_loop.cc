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

EventLoop::Watch::Watch(Watch&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(other.id_), fd_(other.fd_) {}

EventLoop::Watch& EventLoop::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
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

EventLoop::EventLoop(std::string name)
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wakefd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epfd_ < 0 || wakefd_ < 0) {
    throw std::runtime_error(std::string("event loop: ") + std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
    throw std::runtime_error(std::string("event loop: ") + std::strerror(errno));
  }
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
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  thread_.Join();
  ::close(wakefd_);
  ::close(epfd_);
}

errors::Error EventLoop::Add(int fd, Handler handler, Watch& watch) {
  auto entry = std::make_shared<Entry>();
  entry->handler = std::move(handler);
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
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
    std::lock_guard lock(mu_);
    entries_.erase(id);
    return errors::Errorf("epoll_ctl: {}", std::strerror(e));
  }
  return {};
}

void EventLoop::wake(std::uint64_t id) {
  bool first;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second->wakePending) return;
    it->second->wakePending = true;
    first = woken_.empty();
    woken_.push_back(id);
  }
  // The loop's own thread looks at the list after the events in hand.
  if (first && !onLoopThread()) {
    std::uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

void EventLoop::remove(std::uint64_t id, int fd) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
  // Events of this entry already taken from the kernel find no entry and are dropped.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  if (!onLoopThread()) dispatched_.wait(lock, [&] { return running_ != id; });
}

void EventLoop::dispatch(std::uint64_t id, Ready ready) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = it->second;
    if (ready.woken) entry->wakePending = false;
    running_ = id;
  }
  entry->handler(ready);
  std::lock_guard lock(mu_);
  running_ = 0;
  dispatched_.notify_all();
}

void EventLoop::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::uint64_t> woken;
  for (;;) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      pending = !woken_.empty();  // woken from the loop's thread: no wait
    }
    const int n = ::epoll_wait(epfd_, events, kBatch, pending ? 0 : -1);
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
      const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
      dispatch(id, Ready{.readable = failed || (ev & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0,
                         .writable = failed || (ev & EPOLLOUT) != 0,
                         .hangup = failed || (ev & (EPOLLRDHUP | EPOLLPRI)) != 0});
    }
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      woken.swap(woken_);
    }
    for (std::uint64_t id : woken) dispatch(id, Ready{.woken = true});
    woken.clear();
  }
}

}  // namespace gear::sync
