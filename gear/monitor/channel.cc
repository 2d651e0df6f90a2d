/*
 * Turns the fill level of a bounded queue and the drops its owner reports into four metrics and a
 * health status. Drops are counted apart from the rate metric and moved into it by feedDrops,
 * which both Metrics and Status run first. Status then samples the queue into the gauges and hands
 * them to the status function, whose result is capped. On closing, the queue has to be closed
 * before markClosed runs, because the phase is chosen from the items still queued.
 */
#include "gear/monitor/channel.h"

#include <fmt/format.h>

#include "gear/monitor/options.h"

namespace gear::monitor {

namespace {

MetricDefinition ChannelMetric(std::string name, std::string description,
                               MetricMeasurement measurement, MetricCategory category,
                               MetricRateUnit rate_unit = {}) {
  return MetricDefinition{
      std::move(name),        std::move(description), kEntityItems,        kMetricTypeGauge,
      std::move(measurement), std::move(rate_unit),   std::move(category), {}};
}

std::shared_ptr<Gauge> ChannelGauge(std::string name, std::string description,
                                    MetricMeasurement measurement, MetricCategory category) {
  return NewGauge(ChannelMetric(std::move(name), std::move(description), std::move(measurement),
                                std::move(category)),
                  {withMonitorOrigin("channel")});
}

}  // namespace

ComponentStatus defaultChannelStatusFn(const ChannelContext& ctx, TimePoint t) {
  const double drop_rate = ctx.Drops->ValueAt(t);
  const double utilization = ctx.Utilization->Value();
  // The order ranks the causes: a drop rate above zero is critical even if the queue has emptied
  // since, and full is tested before nearly full. With 95 of 100 slots taken, 0.95 gives "High
  // utilization: 95%".
  if (drop_rate > 0) {
    return HealthOnly(
        Health{kHealthCritical, fmt::format("Dropping messages: {:.1f}/s", drop_rate), {}});
  }
  if (utilization >= 1) return HealthOnly(Health{kHealthDegraded, "Channel full", {}});
  if (utilization >= 0.9) {
    return HealthOnly(
        Health{kHealthWarning, fmt::format("High utilization: {:.0f}%", utilization * 100), {}});
  }
  return HealthOnly(Health{kHealthHealthy, {}, {}});
}

std::function<void(rateUnitOptions&)> WithRateUnit(MetricRateUnit unit) {
  return [unit = std::move(unit)](rateUnitOptions& o) { o.rateUnit = unit; };
}

ChannelOption WithChannelStatusFn(ChannelStatusFn fn) {
  return [fn = std::move(fn)](channelOptions& o) { o.statusFn = fn; };
}

channelOptions applyChannelOptions(const std::vector<ChannelOption>& opts) {
  return applyOptions(opts);
}

// The base gets a copy of opts, cut down to baseComponentOptions, so the fields read further down
// are still intact. An empty statusFn falls back to the default, so Status can call it unchecked.
channelComponent::channelComponent(std::string channel_name, channelOptions opts)
    : BaseComponent(std::move(channel_name), kTypeChannel, opts),
      statusFn(opts.statusFn ? std::move(opts.statusFn) : ChannelStatusFn(defaultChannelStatusFn)),
      maxHealthSeverity(std::move(opts.maxHealthSeverity)),
      drops(NewRate(ChannelMetric("drops", "Channel drops", kMeasurementCount, kCategorySaturation,
                                  opts.rateUnit),
                    {withMonitorOrigin("channel")})),
      length(ChannelGauge("length", "Channel length", kMeasurementCount, kCategorySaturation)),
      capacity(
          ChannelGauge("capacity", "Channel capacity", kMeasurementCount, kCategorySaturation)),
      utilization(ChannelGauge("utilization", "Channel utilization", kMeasurementRatio,
                               kCategoryUtilization)) {}

LifecyclePhase channelComponent::Lifecycle() const {
  // Receivers drain the queue without telling this component, so the stored phase stays at
  // terminating; the end is worked out here from the queue itself.
  if (closed.load() && queueLen() == 0) return kLifecycleTerminated;
  return BaseComponent::Lifecycle();
}

std::vector<std::shared_ptr<Metric>> channelComponent::Metrics(MetricPurpose) const {
  feedDrops();
  // The gauges hold what the latest Status call stored; only drops is brought up to date here.
  return {length, capacity, utilization, drops};
}

ComponentStatus channelComponent::Status(TimePoint t) const {
  feedDrops();
  const auto len = static_cast<double>(queueLen());
  const auto cap = static_cast<double>(queueCap());
  length->Set(len);
  capacity->Set(cap);
  utilization->Set(cap == 0 ? 0 : len / cap);
  return capHealthSeverity(statusFn(ChannelContext{drops, length, capacity, utilization}, t),
                           maxHealthSeverity);
}

void channelComponent::IncDrops() { dropsCounted.Add(); }

void channelComponent::feedDrops() const {
  const std::uint64_t counted = dropsCounted.Load();
  std::uint64_t fed = dropsFed.load(std::memory_order_relaxed);
  // Readers at once: whoever moves dropsFed forward adds what it moved over, so each drop is
  // added once.
  while (fed < counted) {
    // With 4 fed and 7 counted, the winner moves dropsFed to 7 and adds 3. A failed exchange
    // reloads fed, so a reader that lost sees 7 and leaves the loop; a spurious failure of the
    // weak form just means another turn.
    if (dropsFed.compare_exchange_weak(fed, counted, std::memory_order_relaxed)) {
      drops->Add(static_cast<double>(counted - fed));
      return;
    }
  }
}

void channelComponent::markClosed() {
  closed.store(true);
  SetLifecyclePhase(queueLen() > 0 ? kLifecycleTerminating : kLifecycleTerminated);
}

}  // namespace gear::monitor
