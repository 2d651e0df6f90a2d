#pragma once

// An input for tests of the forwarding engine and of what it pushes to.

#include <cstdint>
#include <string_view>
#include <vector>

#include "telemetry/forwarder/plugin.h"

namespace telemetry::forwarder::testing {

// Yields `per_gather` points "seq n=<i>" per gathering, numbered from 1 across gatherings.
class CountingInput : public Input {
 public:
  explicit CountingInput(int per_gather) : per_gather_(per_gather) {}
  std::string_view Kind() const override { return "counting.Counting"; }
  std::vector<Setting> Settings() override { return {}; }
  gear::errors::Error Gather(const gear::sync::Context&, std::int64_t time_ns,
                             std::vector<Metric>& out) override {
    for (int i = 0; i < per_gather_; ++i) {
      Metric m;
      m.name = "seq";
      m.AddField("n", std::int64_t{++n_});
      m.time_ns = time_ns;
      out.push_back(std::move(m));
    }
    return {};
  }

 private:
  int per_gather_;
  std::int64_t n_ = 0;
};

}  // namespace telemetry::forwarder::testing
