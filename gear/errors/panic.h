#pragma once

#include <stdexcept>
#include <string>

namespace gear {

// Raised where the flow is aborted on purpose: failed preconditions, `Must*` operations and
// panic-level log records. Handlers that must survive it (HTTP handlers, task bodies that report
// instead of aborting) catch it; anywhere else it ends the process.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace gear
