#include "gear/sync/task_group.h"

namespace gear::sync {

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  cancel_();
  Wait();
}

void TaskGroup::Go(std::string name, std::function<errors::Error(const Context&)> fn) {
  std::vector<Thread> finished;
  {
    MutexLock l(mu_);
    finished.swap(finished_);
    auto it = running_.emplace(running_.end());
    // Assigned under mu_, which the task takes before it moves its own handle to finished_.
    try {
      *it = StartTask(std::move(name), it, std::move(fn));
    } catch (...) {
      running_.erase(it);  // no thread was started (std::system_error)
      throw;
    }
  }
  // Joined here so that a long-lived group does not keep every ended thread until Wait.
  for (Thread& t : finished) t.Join();
}

Thread TaskGroup::StartTask(std::string name, std::list<Thread>::iterator it,
                            std::function<errors::Error(const Context&)> fn) {
  return sync::Go(std::move(name), [this, it, fn = std::move(fn)] {
    errors::Error err = fn(ctx_);
    bool first = false;
    {
      MutexLock l(mu_);
      if (err && !first_err_) {
        first_err_ = err;
        first = true;
      }
    }
    if (first) cancel_();
    MutexLock l(mu_);
    finished_.push_back(std::move(*it));
    running_.erase(it);
    ended_.NotifyAll();
  });
}

errors::Error TaskGroup::Wait() {
  MutexLock l(mu_);
  for (;;) {
    while (!finished_.empty()) {
      std::vector<Thread> finished;
      finished.swap(finished_);
      l.Unlock();
      for (Thread& t : finished) t.Join();
      l.Lock();
    }
    if (running_.empty()) break;
    ended_.Wait(mu_);
  }
  errors::Error err = first_err_;
  l.Unlock();
  cancel_();
  return err;
}

}  // namespace gear::sync
