#pragma once

// Runs tasks under one derived context: the first task that returns an error cancels the context
// (so the others stop), and Wait returns that first error once every task has ended. Owned by the
// task that starts the others; Go may also be called from the group's tasks. Each task runs on its
// own named thread; ended threads are joined as new tasks start, so a long-lived group stays small.

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "gear/sync/mutex.h"
#include "gear/sync/thread.h"

namespace gear::sync {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context and waits for the tasks.
  ~TaskGroup();

  // The group's context: cancelled by the first error, by the parent, or after Wait.
  const Context& ctx() const { return ctx_; }

  // Starts fn(ctx()) on a named thread.
  void Go(std::string name, std::function<errors::Error(const Context&)> fn);

  // Waits for every task (including tasks they started meanwhile); returns the first error (no
  // error when all succeeded). Cancels the group's context afterwards. Call from the owner.
  errors::Error Wait();

 private:
  Thread StartTask(std::string name, std::list<Thread>::iterator it,
                   std::function<errors::Error(const Context&)> fn) GEAR_REQUIRES(mu_);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  CondVar ended_;  // a task has ended
  errors::Error first_err_ GEAR_GUARDED_BY(mu_);
  // A task erases its own entry when it ends.
  std::list<Thread> running_ GEAR_GUARDED_BY(mu_);
  // Ended tasks' threads, still to be joined.
  std::vector<Thread> finished_ GEAR_GUARDED_BY(mu_);
};

}  // namespace gear::sync
