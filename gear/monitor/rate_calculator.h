#pragma once

// Turning a monotonic counter into a rate over a sliding window.
//
// A RateCalculator is fed (counter value, time) pairs and answers the counter's growth per rate
// unit between the oldest sample still inside the window and the newest one. Each query records a
// sample, so the answer depends on how often it is asked: a first query yields 0, and queries more
// frequent than window / capacity shrink the effective window to the last `capacity` queries.
// Each calculator has its own lock; any thread may use it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gear/monitor/metric_types.h"

namespace gear::monitor {

class RateCalculator {
 public:
  virtual ~RateCalculator() = default;
  // Records (value, t) and returns the rate in the definition's rate unit.
  virtual double Rate(double value, TimePoint t) = 0;
  // Records (value, t) without evicting anything or computing a rate.
  virtual void Seed(double value, TimePoint t) = 0;
};

using RateCalculatorFactory =
    std::function<std::unique_ptr<RateCalculator>(const MetricDefinition& def)>;

struct ringBufferConfig {
  std::chrono::nanoseconds window{0};  // 0: 5 hours for "per_hour", else 5 minutes
  std::size_t capacity = 64;
};
using RingBufferOption = std::function<void(ringBufferConfig&)>;
RingBufferOption WithWindow(std::chrono::nanoseconds window);
// 0 is taken as 1.
RingBufferOption WithCapacity(std::size_t capacity);

class ringBufferRateCalculator final : public RateCalculator {
 public:
  ringBufferRateCalculator(MetricRateUnit rate_unit, std::chrono::nanoseconds window,
                           std::size_t capacity);
  double Rate(double value, TimePoint t) override;
  void Seed(double value, TimePoint t) override;

 private:
  struct sample {
    double value;
    TimePoint time;
  };
  void recordLocked(double value, TimePoint t);

  const MetricRateUnit rateUnit;
  const std::chrono::nanoseconds window;
  const std::size_t capacity;
  std::mutex mu;
  std::vector<sample> samples;  // a ring of `capacity` slots; guarded by mu
  std::size_t head = 0;         // the oldest sample; guarded by mu
  std::size_t count = 0;        // samples held; guarded by mu
};

std::unique_ptr<RateCalculator> NewRingBufferRateCalculator(
    const MetricDefinition& def, const std::vector<RingBufferOption>& opts = {});
RateCalculatorFactory NewRingBufferRateCalculatorFactory(std::vector<RingBufferOption> opts = {});

}  // namespace gear::monitor
