#pragma once

// Self-describing metrics of components: rates, gauges and histograms.
//
// Each metric carries its MetricDefinition and holds its value in a Prometheus collector of the
// house's metrics library, which Collector() hands out for registration with a metrics manager
// (this library registers nothing itself). Snapshot(t) reports the value as the component model
// sends it: a rate as its growth per rate unit at t, a gauge as its value, a histogram as count,
// sum and percentiles. Collector names derive from the definition: the name, a unit suffix
// ("_ratio", "_bytes", "_<duration unit>") and "_total" for counters, prefixed with namespace and
// subsystem. Every member is safe to call from any thread; recording takes no lock of ours.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gear/metrics/metric.h"
#include "gear/monitor/metric_types.h"
#include "gear/monitor/rate_calculator.h"

namespace prometheus {
class Summary;
}

namespace gear::monitor {

class Metric {
 public:
  virtual ~Metric() = default;
  // The collector that holds the value, for registration with a metrics manager.
  const std::shared_ptr<metrics::Collector>& Collector() const { return collector_; }
  const MetricDefinition& Definition() const { return def_; }
  // One sample without labels. A rate's snapshot records a sample in its rate calculator.
  virtual std::vector<MetricSample> Snapshot(TimePoint t) = 0;

 protected:
  // Subclasses set collector_ once in their constructor.
  explicit Metric(MetricDefinition def) : def_(std::move(def)) {}

  const MetricDefinition def_;
  std::shared_ptr<metrics::Collector> collector_;
};

// Where a metric's collector sits in the exposition.
struct metricIdentityOptions {
  std::string Namespace;
  std::string Subsystem;
  LabelMap ConstLabels;
};
using metricIdentityOption = std::function<void(metricIdentityOptions&)>;
metricIdentityOption WithNamespace(std::string ns);
metricIdentityOption WithSubsystem(std::string subsystem);
// Merges: a later key replaces an earlier one.
metricIdentityOption WithConstLabels(LabelMap labels);

struct rateOptions : metricIdentityOptions {
  RateCalculatorFactory rateCalculatorFactory;  // none: a ring buffer with its defaults
};
using RateOption = std::function<void(rateOptions&)>;
RateOption WithRateCalculatorFactory(RateCalculatorFactory factory);

struct gaugeOptions : metricIdentityOptions {};
using GaugeOption = std::function<void(gaugeOptions&)>;

// 0.5, 0.95, 0.99.
extern const std::vector<double> defaultPercentiles;

struct histogramOptions : metricIdentityOptions {
  std::vector<double> buckets;  // empty: the Prometheus default buckets
  std::vector<double> percentiles = defaultPercentiles;
};
using HistogramOption = std::function<void(histogramOptions&)>;
HistogramOption WithBuckets(std::vector<double> buckets);
HistogramOption WithPercentiles(std::vector<double> quantiles);

// A counter read as a rate: the collector counts, ValueAt(t) gives the growth per rate unit.
class Rate final : public Metric {
 public:
  Rate(MetricDefinition def, const rateOptions& opts);

  void Add(double v);
  void Inc();
  double CounterValue() const;
  // Feeds the counter's current value to the rate calculator and returns its rate at t.
  double ValueAt(TimePoint t);

  std::vector<MetricSample> Snapshot(TimePoint t) override;

 private:
  metrics::Counter counter_;
  std::unique_ptr<RateCalculator> calculator_;
};

class Gauge final : public Metric {
 public:
  Gauge(MetricDefinition def, const gaugeOptions& opts);

  void Set(double v);
  void Add(double v);
  void Sub(double v);
  void Inc();
  void Dec();
  void SetToCurrentTime();
  double Value() const;

  std::vector<MetricSample> Snapshot(TimePoint t) override;

 private:
  metrics::Gauge gauge_;
};

// Buckets for the exposition, and a local summary over the last 10 minutes for the percentiles
// of snapshots (the summary is never exposed).
class Histogram final : public Metric {
 public:
  Histogram(MetricDefinition def, const histogramOptions& opts);
  ~Histogram() override;

  void Observe(double v);

  std::vector<MetricSample> Snapshot(TimePoint t) override;

 private:
  metrics::Histogram histogram_;
  std::unique_ptr<prometheus::Summary> summary_;
};

std::shared_ptr<Rate> NewRate(MetricDefinition def, const std::vector<RateOption>& opts = {});
std::shared_ptr<Gauge> NewGauge(MetricDefinition def, const std::vector<GaugeOption>& opts = {});
std::shared_ptr<Histogram> NewHistogram(MetricDefinition def,
                                        const std::vector<HistogramOption>& opts = {});

}  // namespace gear::monitor
