#pragma once

// Channel components: a bounded queue (gear::sync::Chan) watched for fill level and drops.
//
// The component never sends or receives on the queue; it reads its length and capacity when its
// status is asked for, and counts the drops its owner reports with IncDrops (a sender whose
// TrySend found the queue full). Senders that drop at once count on slots of their own; the
// drops reach the drops metric whenever the component's metrics or status are read. Default health:
// critical while drops happen ("Dropping messages: <rate>/s"), degraded when full, warning from 90
// % utilisation. Closing the queue through the component moves it to "terminating" until the queue
// is drained, then "terminated". Every member is safe to call from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gear/monitor/component.h"
#include "gear/sync/chan.h"
#include "gear/sync/striped_counter.h"

namespace gear::monitor {

struct ChannelContext {
  std::shared_ptr<Rate> Drops;
  std::shared_ptr<Gauge> Length;
  std::shared_ptr<Gauge> Capacity;
  std::shared_ptr<Gauge> Utilization;  // length / capacity, 0 without capacity
};
using ChannelStatusFn = std::function<ComponentStatus(const ChannelContext& ctx, TimePoint t)>;
ComponentStatus defaultChannelStatusFn(const ChannelContext& ctx, TimePoint t);

// The unit of the rates a channel or RED component computes ("per_second" by default).
struct rateUnitOptions {
  MetricRateUnit rateUnit = kRatePerSecond;
};
std::function<void(rateUnitOptions&)> WithRateUnit(MetricRateUnit unit);

struct channelOptions : cappedComponentOptions, rateUnitOptions {
  ChannelStatusFn statusFn = defaultChannelStatusFn;
};
using ChannelOption = std::function<void(channelOptions&)>;
ChannelOption WithChannelStatusFn(ChannelStatusFn fn);

// What every channel shares, whatever its element type.
class channelComponent : public BaseComponent {
 public:
  LifecyclePhase Lifecycle() const override;
  // Length, capacity, utilization, drops.
  std::vector<std::shared_ptr<Metric>> Metrics(MetricPurpose purpose) const override;
  std::string Pattern() const override { return "channel"; }
  ComponentStatus Status(TimePoint t) const override;

  // Counts one item that could not be queued.
  void IncDrops();

 protected:
  channelComponent(std::string name, channelOptions opts);
  virtual std::size_t queueLen() const = 0;
  virtual std::size_t queueCap() const = 0;
  // After the queue was closed: "terminating" while items remain, else "terminated".
  void markClosed();

 private:
  // Adds the drops counted since the last read to the drops metric.
  void feedDrops() const;

  const ChannelStatusFn statusFn;
  const HealthStatus maxHealthSeverity;
  std::atomic<bool> closed{false};
  const std::shared_ptr<Rate> drops;
  sync::StripedCounter dropsCounted;
  mutable std::atomic<std::uint64_t> dropsFed{0};  // of dropsCounted, what drops has
  const std::shared_ptr<Gauge> length;
  const std::shared_ptr<Gauge> capacity;
  const std::shared_ptr<Gauge> utilization;
};

template <typename T>
class Channel final : public channelComponent {
 public:
  Channel(std::string name, std::shared_ptr<sync::Chan<T>> queue, channelOptions opts)
      : channelComponent(std::move(name), std::move(opts)), queue_(std::move(queue)) {}

  const std::shared_ptr<sync::Chan<T>>& Chan() const { return queue_; }
  std::size_t Len() const { return queue_->Len(); }
  std::size_t Cap() const { return queue_->Cap(); }
  // Closes the queue (idempotent).
  void Close() {
    queue_->Close();
    markClosed();
  }

 private:
  std::size_t queueLen() const override { return queue_->Len(); }
  std::size_t queueCap() const override { return queue_->Cap(); }

  const std::shared_ptr<sync::Chan<T>> queue_;
};

channelOptions applyChannelOptions(const std::vector<ChannelOption>& opts);

template <typename T>
std::shared_ptr<Channel<T>> NewChannel(std::string name, std::shared_ptr<sync::Chan<T>> queue,
                                       const std::vector<ChannelOption>& opts = {}) {
  return std::make_shared<Channel<T>>(std::move(name), std::move(queue), applyChannelOptions(opts));
}

}  // namespace gear::monitor
