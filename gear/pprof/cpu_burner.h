#pragma once

// For tests of the profilers: a named thread that keeps one CPU busy while the object lives, so
// that a profile or a trace taken meanwhile has something to show.

#include <atomic>

#include "gear/sync/thread.h"

namespace gear::pprof::testing {

class CpuBurner {
 public:
  CpuBurner() {
    thread_ = sync::Go("cpu-burner", [this] {
      volatile double x = 0;
      while (!stop_) x = x + 1;
    });
  }
  ~CpuBurner() {
    stop_ = true;
    thread_.Join();
  }
  CpuBurner(const CpuBurner&) = delete;
  CpuBurner& operator=(const CpuBurner&) = delete;

 private:
  std::atomic<bool> stop_{false};
  sync::Thread thread_;
};

}  // namespace gear::pprof::testing
