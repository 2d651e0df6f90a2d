/*
 * Counts operations, failures and durations, and derives a component's health from them on demand.
 * Each observed result raises the rate and, unless the error is nil or ignored, the error rate
 * too. Status bundles the metrics and the last error into a REDContext, lets the status function
 * judge it and caps the outcome. The process-wide defaults are copied at creation, before the
 * options run, so later changes to them do not reach existing components.
 */
#include "gear/monitor/red.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "gear/monitor/options.h"

namespace gear::monitor {

namespace {

std::shared_mutex global_red_mu;
std::vector<errors::Error> globalREDIgnoreErrors;  // guarded by global_red_mu
bool globalREDTrackLastErr = false;                // guarded by global_red_mu

// Both settings are copied under one shared lock, so the options that follow work on a private
// copy without holding it.
redOptions REDDefaults() {
  redOptions o;
  std::shared_lock lock(global_red_mu);
  o.trackLastError = globalREDTrackLastErr;
  o.ignoreErrors = globalREDIgnoreErrors;
  return o;
}

MetricDefinition REDMetric(std::string name, std::string description, const MetricEntity& entity,
                           MetricType type, MetricMeasurement measurement,
                           const MetricRateUnit& rate_unit, MetricCategory category,
                           MetricDurationUnit duration_unit = {}) {
  return MetricDefinition{std::move(name),     std::move(description),  entity,
                          std::move(type),     std::move(measurement),  rate_unit,
                          std::move(category), std::move(duration_unit)};
}

}  // namespace

const std::vector<double> defaultREDBuckets = {1, 5, 15, 60, 300};

double REDContext::ScoreAt(TimePoint t) const {
  // Both rates are taken at the same t and in the same unit, so the unit cancels out: 200
  // operations and 10 errors per minute give 1 - 10 / 200 = 0.95. The zero test avoids dividing by
  // an idle rate.
  const double r = Rate->ValueAt(t);
  const double e = Errors->ValueAt(t);
  return r != 0 ? 1 - e / r : 1;
}

ComponentStatus defaultREDStatusFn(const REDContext& ctx, TimePoint t) {
  const double s = ctx.ScoreAt(t);
  Health h{HealthStatusFromScore(s), {}, static_cast<float>(s)};
  // A score of 0.95 gives "Error rate: 5.0%"; a score of 1 leaves the message empty.
  if (s < 1) {
    std::string message = fmt::format("Error rate: {:.1f}%", (1 - s) * 100);
    if (ctx.LastError) message = fmt::format("{} (last error: {})", message, ctx.LastError);
    h.Message = std::move(message);
  }
  return HealthOnly(std::move(h));
}

REDOption WithREDStatusFn(REDStatusFn fn) {
  return [fn = std::move(fn)](redOptions& o) { o.statusFn = fn; };
}

REDOption WithTrackLastError(bool on) {
  return [on](redOptions& o) { o.trackLastError = on; };
}

REDOption WithIgnoreErrors(std::vector<errors::Error> errs) {
  return [errs = std::move(errs)](redOptions& o) {
    // Copied rather than moved out of the closure, so one option can be applied to several
    // components.
    o.ignoreErrors.insert(o.ignoreErrors.end(), errs.begin(), errs.end());
  };
}

void SetREDTrackLastError(bool on) {
  std::unique_lock lock(global_red_mu);
  globalREDTrackLastErr = on;
}

void SetREDIgnoreErrors(std::vector<errors::Error> errs) {
  std::unique_lock lock(global_red_mu);
  globalREDIgnoreErrors = std::move(errs);
}

// The base is initialised before the members, so it sees opts intact before fields are moved out
// below. An empty statusFn is replaced by the default because calling an empty std::function
// throws.
RED::RED(std::string red_name, ComponentType type, MetricEntity entity, redOptions opts)
    : BaseComponent(std::move(red_name), std::move(type), opts),
      rate(NewRate(REDMetric("rate", "Operations rate", entity, kMetricTypeGauge, kMeasurementCount,
                             opts.rateUnit, kCategoryTraffic),
                   {withMonitorOrigin("red")})),
      errorRate(NewRate(REDMetric("errors", "Error rate", entity, kMetricTypeGauge,
                                  kMeasurementCount, opts.rateUnit, kCategoryErrors),
                        {withMonitorOrigin("red")})),
      duration(NewHistogram(REDMetric("duration", "Latency distribution with percentiles", entity,
                                      kMetricTypeHistogram, kMeasurementDuration, {},
                                      kCategoryLatency, kDurationSeconds),
                            {withMonitorOrigin("red"), WithBuckets(defaultREDBuckets)})),
      statusFn(opts.statusFn ? std::move(opts.statusFn) : REDStatusFn(defaultREDStatusFn)),
      maxHealthSeverity(std::move(opts.maxHealthSeverity)),
      trackLastError(opts.trackLastError),
      ignoreErrors(std::move(opts.ignoreErrors)) {}

std::vector<std::shared_ptr<Metric>> RED::Metrics(MetricPurpose) const {
  return {rate, errorRate, duration};
}

ComponentStatus RED::Status(TimePoint t) const {
  REDContext ctx{rate, errorRate, duration, {}};
  // The loaded pointer keeps the error alive while it is copied, even if another thread stores a
  // newer one meanwhile.
  if (auto last = lastError.load()) ctx.LastError = *last;
  // The cap comes after the status function, so the result of a custom one passes through it too.
  return capHealthSeverity(statusFn(ctx, t), maxHealthSeverity);
}

bool RED::ignored(const errors::Error& err) const {
  for (const auto& ign : ignoreErrors) {
    if (errors::Is(err, ign) || errors::Is(ign, err)) return true;
  }
  return false;
}

void RED::ObserveResult(const errors::Error& err) {
  rate->Inc();
  // An ignored error has already raised the rate above, so it weighs in the score as a success.
  if (errors::IsNil(err) || ignored(err)) return;
  errorRate->Inc();
  // Publishes a new immutable object instead of changing the old one, which a concurrent Status
  // may still be reading.
  if (trackLastError) lastError.store(std::make_shared<const errors::Error>(err));
}

void RED::ObserveDuration(std::chrono::nanoseconds d) {
  // Converted to seconds to match the metric's unit and buckets: 250 ms is observed as 0.25.
  duration->Observe(std::chrono::duration<double>(d).count());
}

void RED::Observe(const errors::Error& err, std::chrono::nanoseconds d) {
  ObserveResult(err);
  ObserveDuration(d);
}

// Raises both because ScoreAt divides one by the other; a failure missing from the rate would push
// the score too low.
void RED::IncErrors() {
  rate->Inc();
  errorRate->Inc();
}

std::function<void(const errors::Error&)> RED::Start() {
  // The steady clock keeps adjustments of the wall time out of the measured duration.
  const auto start = std::chrono::steady_clock::now();
  return [self = shared_from_this(), start](const errors::Error& err) {
    self->Observe(err, std::chrono::steady_clock::now() - start);
  };
}

std::shared_ptr<RED> NewRED(std::string name, ComponentType type, MetricEntity entity,
                            const std::vector<REDOption>& opts) {
  return std::make_shared<RED>(std::move(name), std::move(type), std::move(entity),
                               applyOptions(opts, REDDefaults()));
}

}  // namespace gear::monitor
