#pragma once

// RED components: an operation measured by its rate, its errors and its duration.
//
// The owner reports each operation (Observe, or Start and the returned completion function);
// errors that match an ignored error count as successes. The health is computed when asked for:
// the score is the share of operations without error within the rate window (1 when there were
// none), and the status follows from the score. Recording takes no lock of ours; every member is
// safe to call from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/monitor/channel.h"
#include "gear/monitor/component.h"

namespace gear::monitor {

struct REDContext {
  std::shared_ptr<monitor::Rate> Rate;
  std::shared_ptr<monitor::Rate> Errors;
  std::shared_ptr<monitor::Histogram> Duration;
  errors::Error LastError;  // only with last-error tracking on

  // 1 − error rate / rate at t, or 1 without operations in the window. Records one sample in
  // both rate calculators.
  double ScoreAt(TimePoint t) const;
};
using REDStatusFn = std::function<ComponentStatus(const REDContext& ctx, TimePoint t)>;
// Status from the score; below 1 the message "Error rate: <x>%", with " (last error: <text>)"
// when the last error is known.
ComponentStatus defaultREDStatusFn(const REDContext& ctx, TimePoint t);

// Durations in seconds: 1, 5, 15, 60, 300.
extern const std::vector<double> defaultREDBuckets;

struct redOptions : cappedComponentOptions, rateUnitOptions {
  REDStatusFn statusFn = defaultREDStatusFn;
  bool trackLastError = false;              // default: the process-wide setting
  std::vector<errors::Error> ignoreErrors;  // default: the process-wide list
};
using REDOption = std::function<void(redOptions&)>;
REDOption WithREDStatusFn(REDStatusFn fn);
REDOption WithTrackLastError(bool on);
// Appends to the list (which starts as the process-wide one).
REDOption WithIgnoreErrors(std::vector<errors::Error> errs);

// Process-wide defaults copied into every RED component created afterwards.
void SetREDTrackLastError(bool on);
void SetREDIgnoreErrors(std::vector<errors::Error> errs);

class RED final : public BaseComponent, public std::enable_shared_from_this<RED> {
 public:
  RED(std::string name, ComponentType type, MetricEntity entity, redOptions opts);

  // Rate, errors, duration.
  std::vector<std::shared_ptr<Metric>> Metrics(MetricPurpose purpose) const override;
  std::string Pattern() const override { return "red"; }
  ComponentStatus Status(TimePoint t) const override;

  // One operation; an error counts unless it is (or wraps, or is wrapped by) an ignored error.
  void ObserveResult(const errors::Error& err);
  void ObserveDuration(std::chrono::nanoseconds d);
  void Observe(const errors::Error& err, std::chrono::nanoseconds d);
  // One failed operation (the last error is not changed).
  void IncErrors();
  // Starts timing one operation; call the result once with its outcome. The result keeps the
  // component alive (it must be owned by a std::shared_ptr, as NewRED makes it).
  std::function<void(const errors::Error&)> Start();

 private:
  bool ignored(const errors::Error& err) const;

  const std::shared_ptr<monitor::Rate> rate;
  const std::shared_ptr<monitor::Rate> errorRate;
  const std::shared_ptr<monitor::Histogram> duration;
  const REDStatusFn statusFn;
  const HealthStatus maxHealthSeverity;
  const bool trackLastError;
  const std::vector<errors::Error> ignoreErrors;
  std::atomic<std::shared_ptr<const errors::Error>> lastError;  // set only with tracking on
};

std::shared_ptr<RED> NewRED(std::string name, ComponentType type, MetricEntity entity,
                            const std::vector<REDOption>& opts = {});

}  // namespace gear::monitor
