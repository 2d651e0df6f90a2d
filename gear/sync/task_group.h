#pragma once

// Runs tasks under one derived context: the first task that returns an error cancels the context
// (so the others stop), and Wait returns that first error once every task has ended.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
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

  // Waits for every task; returns the first error (no error when all succeeded). Cancels the
  // group's context afterwards. Call once, from the owner.
  errors::Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  errors::Error first_err_;       // guarded by mu_
  std::vector<Thread> threads_;   // guarded by mu_
};

}  // namespace gear::sync
