#pragma once

// Writers for tests: one that keeps every write call, one that blocks until released.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gear/logger/logger.h"

namespace gear::logger {

// Keeps each Write call's bytes as one entry (so tests see how records were cut into calls).
class RecordingWriter final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& c : Calls()) out += c;
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Fails every write with a fixed error.
class FailingWriter final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view) override {
    ++calls;
    return errors::Errorf("disk on fire");
  }
  int calls = 0;
};

}  // namespace gear::logger
