#pragma once

// The self-description of a component's metrics and the values they report: plain records.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gear/monitor/enums.h"

namespace gear::monitor {

// Wall-clock time: statuses and rates are evaluated at a time the caller gives.
using TimePoint = std::chrono::system_clock::time_point;
// The zero time: "unset" where a time is optional.
inline constexpr TimePoint kZeroTime = TimePoint::min();

using LabelMap = std::map<std::string, std::string>;

struct MetricDefinition {
  std::string Name;
  std::string Description;
  MetricEntity Entity;
  MetricType Type;
  MetricMeasurement Measurement;
  MetricRateUnit RateUnit;
  MetricCategory Category;
  MetricDurationUnit DurationUnit;

  bool operator==(const MetricDefinition&) const = default;
};

struct Percentile {
  double Quantile = 0;
  double Value = 0;

  bool operator==(const Percentile&) const = default;
};

struct HistogramValue {
  std::uint64_t SampleCount = 0;
  double SampleSum = 0;
  std::vector<Percentile> Percentiles;

  bool operator==(const HistogramValue&) const = default;
};

// At most one of the two is set by this library; a receiver prefers the histogram.
struct MetricValue {
  std::optional<double> Scalar;
  std::optional<HistogramValue> Histogram;

  bool operator==(const MetricValue&) const = default;
};

struct MetricSample {
  LabelMap Labels;
  std::optional<MetricValue> Value;

  bool operator==(const MetricSample&) const = default;
};

struct MetricSnapshot {
  MetricDefinition Definition;
  std::vector<MetricSample> Samples;

  bool operator==(const MetricSnapshot&) const = default;
};

}  // namespace gear::monitor
