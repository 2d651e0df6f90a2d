#pragma once

// Components: the parts of a running service as a tree that can be asked for its health.
//
// A Component has a fixed name, type and description, a lifecycle phase, children, links, labels,
// annotations, metrics, and a status evaluated on demand at a given time. BaseComponent holds the
// parts every kind shares; MutableComponent adds metrics and a status that its owner sets.
// Groups, channels and RED components (group.h, channel.h, red.h) derive their status from what
// they watch. Components are shared between their owner and the parents that list them
// (std::shared_ptr); every member is safe to call from any thread, and lists and maps are handed
// out as copies.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/monitor/enums.h"
#include "gear/monitor/health.h"
#include "gear/monitor/metric.h"
#include "gear/monitor/metric_types.h"

namespace gear::monitor {

struct Link {
  LinkType Type;
  std::string Title;
  std::string Url;

  bool operator==(const Link&) const = default;
};

// Free-form values attached to a component: JSON values.
using AnnotationMap = std::map<std::string, encoding::json::Value>;

enum class ChildrenFilter : int { kEnabled = 0, kDisabled = 1, kAll = 2 };
// Carried by a metrics query; no component of this library filters on it.
using MetricPurpose = int;

class Component {
 public:
  virtual ~Component() = default;
  virtual AnnotationMap Annotations() const = 0;
  virtual std::vector<std::shared_ptr<Component>> Children(ChildrenFilter filter) const = 0;
  virtual std::string Description() const = 0;
  virtual bool Enabled() const = 0;
  virtual LabelMap Labels() const = 0;
  virtual LifecyclePhase Lifecycle() const = 0;
  virtual std::vector<Link> Links() const = 0;
  virtual std::vector<std::shared_ptr<Metric>> Metrics(MetricPurpose purpose) const = 0;
  virtual std::string Name() const = 0;
  // Names the implementation: "base", "mutable", "group", "channel", "red".
  virtual std::string Pattern() const = 0;
  virtual ComponentStatus Status(TimePoint t) const = 0;
  virtual ComponentType Type() const = 0;
};
using ComponentPtr = std::shared_ptr<Component>;

// Options every kind of component takes.
struct baseComponentOptions {
  std::vector<Link> links;
  LabelMap labels;
  std::string description;
  AnnotationMap annotations;
  std::function<bool()> enabledFn;  // none: always enabled
};
using ComponentOption = std::function<void(baseComponentOptions&)>;
// Appends.
ComponentOption WithLinks(std::vector<Link> links);
// Merges: a later key replaces an earlier one.
ComponentOption WithLabels(LabelMap labels);
ComponentOption WithDescription(std::string description);
// Merges: a later key replaces an earlier one.
ComponentOption WithAnnotations(AnnotationMap annotations);
ComponentOption WithEnabledFn(std::function<bool()> enabled);

// Options of the components whose status is computed: a cap on the severity they report.
struct cappedComponentOptions : baseComponentOptions {
  HealthStatus maxHealthSeverity;  // empty: no cap
};
std::function<void(cappedComponentOptions&)> WithMaxHealthSeverity(HealthStatus max);

class BaseComponent : public Component {
 public:
  BaseComponent(std::string name, ComponentType type, baseComponentOptions opts);

  AnnotationMap Annotations() const override;
  // In order: enabled children (kEnabled), disabled ones (kDisabled) or all (kAll).
  std::vector<ComponentPtr> Children(ChildrenFilter filter) const override;
  std::string Description() const override { return description; }
  bool Enabled() const override;
  LabelMap Labels() const override;
  LifecyclePhase Lifecycle() const override;
  std::vector<Link> Links() const override;
  std::vector<std::shared_ptr<Metric>> Metrics(MetricPurpose purpose) const override;
  std::string Name() const override { return name; }
  std::string Pattern() const override { return "base"; }
  // No health and no probes.
  ComponentStatus Status(TimePoint t) const override;
  ComponentType Type() const override { return ctype; }

  // Appends, in order.
  void AddChild(const std::vector<ComponentPtr>& components);
  void SetChildren(std::vector<ComponentPtr> components);
  // Lifecycle "terminated".
  void Done();
  void SetAnnotation(const std::string& key, encoding::json::Value value);
  void SetLifecyclePhase(LifecyclePhase phase);

 protected:
  std::vector<ComponentPtr> childrenCopy() const;

  const std::string name;
  const ComponentType ctype;
  const std::string description;
  const std::function<bool()> enabledFn;
  mutable std::shared_mutex mutex;
  LifecyclePhase lifecycle = kLifecycleRunning;  // guarded by mutex
  std::vector<ComponentPtr> children;            // guarded by mutex
  std::vector<Link> links;                       // guarded by mutex
  LabelMap labels;                               // guarded by mutex
  AnnotationMap annotations;                     // guarded by mutex
};

// A component whose metrics and status its owner sets.
class MutableComponent : public BaseComponent {
 public:
  MutableComponent(std::string name, ComponentType type, baseComponentOptions opts);

  std::vector<std::shared_ptr<Metric>> Metrics(MetricPurpose purpose) const override;
  std::string Pattern() const override;
  // The stored status.
  ComponentStatus Status(TimePoint t) const override;

  void AddMetric(const std::vector<std::shared_ptr<Metric>>& add);
  // Removes every listed metric (by identity); the rest keep their order.
  void RemoveMetric(const std::vector<std::shared_ptr<Metric>>& remove);
  // Removes every listed child (by identity); the rest keep their order.
  void RemoveChild(const std::vector<ComponentPtr>& remove);
  void SetStatus(ComponentStatus s);
  // A status with this health and no probes.
  void SetHealth(Health h);
  void SetPattern(std::string p);

 private:
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Metric>> metrics;  // guarded by mu
  ComponentStatus status;                        // guarded by mu
  std::string pattern = "mutable";               // guarded by mu
};

std::shared_ptr<BaseComponent> NewBaseComponent(std::string name, ComponentType type,
                                                const std::vector<ComponentOption>& opts = {});
std::shared_ptr<MutableComponent> NewMutableComponent(
    std::string name, ComponentType type, const std::vector<ComponentOption>& opts = {});

}  // namespace gear::monitor
