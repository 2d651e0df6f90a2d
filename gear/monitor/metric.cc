/*
 * Builds rates, gauges and histograms on unlabelled Prometheus series and turns their current
 * values into samples. Each constructor derives the collector's name from the stored definition
 * and the identity options, creates the series through NewSeries and publishes the handle's owner
 * as collector_. Recording goes through that handle, and a histogram feeds a local summary as
 * well. Snapshots read a gauge directly, a rate through its calculator, which keeps the history,
 * and a histogram from its summary.
 */
#include "gear/monitor/metric.h"

#include <prometheus/summary.h>

#include <chrono>
#include <utility>

#include "gear/metrics/family.h"
#include "gear/monitor/options.h"

namespace gear::monitor {

namespace {

std::string UnitSuffix(const MetricDefinition& def) {
  if (def.Measurement == kMeasurementRatio) return "_ratio";
  if (def.Measurement == kMeasurementSize) return "_bytes";
  if (def.Measurement == kMeasurementDuration) {
    // The unit is matched against a fixed list, so an unknown one such as "fortnights" adds no
    // suffix instead of ending up in the name. For measurements other than a duration the unit is
    // ignored.
    for (const char* unit : {kDurationNanoseconds, kDurationMicroseconds, kDurationMilliseconds,
                             kDurationSeconds, kDurationMinutes, kDurationHours}) {
      if (def.DurationUnit == unit) return std::string("_") + unit;
    }
  }
  return "";
}

// The name without namespace and subsystem: the definition's name, the unit suffix and "_total"
// for counters.
std::string BaseName(const MetricDefinition& def, bool counter) {
  // The unit goes before "_total", as in "latency_bytes_total". The caller picks the flag: a rate
  // passes true whatever its Type says, gauges and histograms pass true just for a counter
  // definition.
  std::string name = def.Name + UnitSuffix(def);
  if (counter) name += "_total";
  return name;
}

std::string FullName(const metricIdentityOptions& id, const std::string& name) {
  std::string full;
  for (const std::string* part : {&id.Namespace, &id.Subsystem, &name}) {
    // Skipping empty parts avoids stray underscores: "ns", "" and "depth" give "ns_depth".
    if (part->empty()) continue;
    if (!full.empty()) full += "_";
    full += *part;
  }
  return full;
}

// One unlabelled series in a collector of its own, as the metrics manager registers collectors.
template <typename Impl, typename Handle>
Handle NewSeries(const metricIdentityOptions& id, const std::string& name, const std::string& help,
                 std::vector<double> buckets = {}) {
  metrics::Desc desc{FullName(id, name), help, id.ConstLabels, {}};
  auto family =
      std::make_shared<metrics::detail::Family<Impl>>(std::move(desc), std::move(buckets));
  // An unlabelled family always has its one child.
  return Handle(family->GetOrCreate({}).value(), family);
}

std::vector<MetricSample> ScalarSample(double v) { return {MetricSample{{}, MetricValue{v, {}}}}; }

}  // namespace

const std::vector<double> defaultPercentiles = {0.5, 0.95, 0.99};

metricIdentityOption WithNamespace(std::string ns) {
  // The string is copied, not moved, out of the closure, so one option can be applied to several
  // metrics.
  return [ns = std::move(ns)](metricIdentityOptions& o) { o.Namespace = ns; };
}
metricIdentityOption WithSubsystem(std::string subsystem) {
  return [subsystem = std::move(subsystem)](metricIdentityOptions& o) { o.Subsystem = subsystem; };
}
metricIdentityOption WithConstLabels(LabelMap labels) {
  return [labels = std::move(labels)](metricIdentityOptions& o) {
    for (const auto& [k, v] : labels) o.ConstLabels[k] = v;
  };
}
RateOption WithRateCalculatorFactory(RateCalculatorFactory factory) {
  return [factory = std::move(factory)](rateOptions& o) { o.rateCalculatorFactory = factory; };
}
HistogramOption WithBuckets(std::vector<double> buckets) {
  return [buckets = std::move(buckets)](histogramOptions& o) { o.buckets = buckets; };
}
HistogramOption WithPercentiles(std::vector<double> quantiles) {
  return [quantiles = std::move(quantiles)](histogramOptions& o) { o.percentiles = quantiles; };
}

// ---- Rate ----

Rate::Rate(MetricDefinition def, const rateOptions& opts)
    : Metric(std::move(def)),
      counter_(NewSeries<prometheus::Counter, metrics::Counter>(opts, BaseName(def_, true),
                                                                def_.Description)),
      calculator_(opts.rateCalculatorFactory ? opts.rateCalculatorFactory(def_)
                                             : NewRingBufferRateCalculator(def_)) {
  collector_ = counter_.Owner();
}

void Rate::Add(double v) { counter_.Add(v); }
void Rate::Inc() { counter_.Inc(); }
double Rate::CounterValue() const { return counter_.Value(); }
// Reading has a side effect: the calculator takes the counter's value as a sample at t, so ValueAt
// and Snapshot share one history. With the default calculator a first query gives 0, and 20 more
// counted within the next 10 s then give 2 per second.
double Rate::ValueAt(TimePoint t) { return calculator_->Rate(counter_.Value(), t); }
std::vector<MetricSample> Rate::Snapshot(TimePoint t) { return ScalarSample(ValueAt(t)); }

// ---- Gauge ----

Gauge::Gauge(MetricDefinition def, const gaugeOptions& opts)
    : Metric(std::move(def)),
      gauge_(NewSeries<prometheus::Gauge, metrics::Gauge>(
          opts, BaseName(def_, def_.Type == kMetricTypeCounter), def_.Description)) {
  collector_ = gauge_.Owner();
}

void Gauge::Set(double v) { gauge_.Set(v); }
void Gauge::Add(double v) { gauge_.Add(v); }
void Gauge::Sub(double v) { gauge_.Sub(v); }
void Gauge::Inc() { gauge_.Inc(); }
void Gauge::Dec() { gauge_.Dec(); }
void Gauge::SetToCurrentTime() { gauge_.SetToCurrentTime(); }
double Gauge::Value() const { return gauge_.Value(); }
std::vector<MetricSample> Gauge::Snapshot(TimePoint) { return ScalarSample(Value()); }

// ---- Histogram ----

namespace {

prometheus::Summary::Quantiles SummaryObjectives(const std::vector<double>& percentiles) {
  prometheus::Summary::Quantiles q;
  // 0.001 is the tolerated rank error: for 0.95 the summary may return a value ranked between
  // 0.949 and 0.951.
  for (double p : percentiles) q.push_back({p, 0.001});
  return q;
}

}  // namespace

Histogram::Histogram(MetricDefinition def, const histogramOptions& opts)
    : Metric(std::move(def)),
      histogram_(NewSeries<prometheus::Histogram, metrics::Histogram>(
          opts, BaseName(def_, def_.Type == kMetricTypeCounter), def_.Description, opts.buckets)),
      summary_(std::make_unique<prometheus::Summary>(SummaryObjectives(opts.percentiles),
                                                     std::chrono::minutes(10), 5)) {
  collector_ = histogram_.Owner();
}

// Defined here because the header just forward-declares prometheus::Summary, and unique_ptr needs
// the complete type to destroy it.
Histogram::~Histogram() = default;

void Histogram::Observe(double v) {
  // The two updates are separate steps, so a concurrent reader may find a value in the buckets
  // that the summary does not have yet.
  histogram_.Observe(v);
  summary_->Observe(v);
}

std::vector<MetricSample> Histogram::Snapshot(TimePoint) {
  const prometheus::ClientMetric m = summary_->Collect();
  // Count and sum cover the metric's whole lifetime, while the percentiles below cover the
  // summary's 10-minute window.
  HistogramValue h{m.summary.sample_count, m.summary.sample_sum, {}};
  for (const auto& q : m.summary.quantile) h.Percentiles.push_back({q.quantile, q.value});
  return {MetricSample{{}, MetricValue{{}, std::move(h)}}};
}

std::shared_ptr<Rate> NewRate(MetricDefinition def, const std::vector<RateOption>& opts) {
  return std::make_shared<Rate>(std::move(def), applyOptions(opts));
}

std::shared_ptr<Gauge> NewGauge(MetricDefinition def, const std::vector<GaugeOption>& opts) {
  return std::make_shared<Gauge>(std::move(def), applyOptions(opts));
}

std::shared_ptr<Histogram> NewHistogram(MetricDefinition def,
                                        const std::vector<HistogramOption>& opts) {
  return std::make_shared<Histogram>(std::move(def), applyOptions(opts));
}

}  // namespace gear::monitor
