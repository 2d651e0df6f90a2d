/*
 * Turns counter readings into growth per rate unit, using a fixed ring of timestamped samples.
 * Rate and Seed both append through recordLocked while holding the lock; Rate then drops what has
 * left the window and divides the growth since the oldest remaining sample by the time between.
 * The factory keeps its options and applies them to a fresh config for each definition.
 */
#include "gear/monitor/rate_calculator.h"

#include <algorithm>
#include <ratio>
#include <utility>

namespace gear::monitor {

namespace {

using std::chrono::duration;
using std::chrono::hours;
using std::chrono::minutes;

std::chrono::nanoseconds DefaultWindow(const MetricRateUnit& unit) {
  if (unit == kRatePerHour) return hours(5);
  return minutes(5);
}

// Elapsed time as a fraction of the unit: 90 s is 1.5 for per-minute and 0.025 for per-hour; other
// units count in seconds.
double InRateUnit(const MetricRateUnit& unit, std::chrono::nanoseconds elapsed) {
  if (unit == kRatePerHour) return duration<double, std::ratio<3600>>(elapsed).count();
  if (unit == kRatePerMinute) return duration<double, std::ratio<60>>(elapsed).count();
  return duration<double>(elapsed).count();
}

}  // namespace

RingBufferOption WithWindow(std::chrono::nanoseconds window) {
  return [window](ringBufferConfig& c) { c.window = window; };
}

RingBufferOption WithCapacity(std::size_t capacity) {
  return [capacity](ringBufferConfig& c) { c.capacity = std::max<std::size_t>(capacity, 1); };
}

// Relies on the members' declaration order: window falls back on rateUnit, and samples is sized
// from the clamped capacity, which the modulo steps need to be nonzero.
ringBufferRateCalculator::ringBufferRateCalculator(MetricRateUnit unit,
                                                   std::chrono::nanoseconds configured_window,
                                                   std::size_t configured_capacity)
    : rateUnit(std::move(unit)),
      window(configured_window.count() > 0 ? configured_window : DefaultWindow(rateUnit)),
      capacity(std::max<std::size_t>(configured_capacity, 1)),
      samples(capacity) {}

void ringBufferRateCalculator::recordLocked(double value, TimePoint t) {
  if (count < capacity) {
    // With capacity 4, head 3 and count 2 the free slot is (3 + 2) % 4 = 1.
    samples[(head + count) % capacity] = sample{value, t};
    ++count;
  } else {
    // When full, the oldest slot is overwritten and the next oldest becomes the head.
    samples[head] = sample{value, t};
    head = (head + 1) % capacity;
  }
}

double ringBufferRateCalculator::Rate(double value, TimePoint t) {
  std::lock_guard lock(mu);
  recordLocked(value, t);
  const TimePoint oldest_kept = t - window;
  while (count > 0 && samples[head].time < oldest_kept) {
    head = (head + 1) % capacity;
    --count;
  }
  if (count < 2) return 0;
  const sample& oldest = samples[head];
  const double elapsed = InRateUnit(rateUnit, t - oldest.time);
  // Guards the division when both samples carry the same time.
  if (elapsed <= 0) return 0;
  // Growing from 100 to 160 in 30 s at a per-minute unit gives 60 / 0.5 = 120.
  return (value - oldest.value) / elapsed;
}

void ringBufferRateCalculator::Seed(double value, TimePoint t) {
  std::lock_guard lock(mu);
  recordLocked(value, t);
}

std::unique_ptr<RateCalculator> NewRingBufferRateCalculator(
    const MetricDefinition& def, const std::vector<RingBufferOption>& opts) {
  ringBufferConfig c;
  for (const auto& o : opts) o(c);
  return std::make_unique<ringBufferRateCalculator>(def.RateUnit, c.window, c.capacity);
}

RateCalculatorFactory NewRingBufferRateCalculatorFactory(std::vector<RingBufferOption> opts) {
  return [opts = std::move(opts)](const MetricDefinition& def) {
    return NewRingBufferRateCalculator(def, opts);
  };
}

}  // namespace gear::monitor
