/*
 * Holds a component's identity, its children and its descriptive data, and hands lists and maps
 * out as copies taken under a lock. Options are closures run on an options struct, whose fields
 * the constructor then moves into the members. Name, type, description and enabledFn are const and
 * read without locking; the rest of the base state is under a shared mutex, where readers can run
 * side by side. MutableComponent keeps its metrics, status and pattern under a second lock, mu,
 * and no function here holds both.
 */
#include "gear/monitor/component.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "gear/monitor/options.h"

namespace gear::monitor {

namespace {

// Removes the listed elements (by identity), keeping the order of the rest.
template <typename T>
void RemoveAll(std::vector<std::shared_ptr<T>>& from,
               const std::vector<std::shared_ptr<T>>& remove) {
  // Comparing shared pointers compares addresses, so an equal but separate object stays. An
  // element that occurs twice in from is erased both times, and an entry of remove that is not
  // found is ignored.
  std::erase_if(from, [&](const std::shared_ptr<T>& x) {
    return std::find(remove.begin(), remove.end(), x) != remove.end();
  });
}

}  // namespace

ComponentOption WithLinks(std::vector<Link> links) {
  return [links = std::move(links)](baseComponentOptions& o) {
    // Copies rather than moves, because the closure keeps its own list and may be applied to more
    // than one options struct.
    o.links.insert(o.links.end(), links.begin(), links.end());
  };
}

ComponentOption WithLabels(LabelMap labels) {
  return [labels = std::move(labels)](baseComponentOptions& o) {
    for (const auto& [k, v] : labels) o.labels[k] = v;
  };
}

ComponentOption WithDescription(std::string description) {
  return [description = std::move(description)](baseComponentOptions& o) {
    o.description = description;
  };
}

ComponentOption WithAnnotations(AnnotationMap annotations) {
  return [annotations = std::move(annotations)](baseComponentOptions& o) {
    for (const auto& [k, v] : annotations) o.annotations[k] = v;
  };
}

ComponentOption WithEnabledFn(std::function<bool()> enabled) {
  return [enabled = std::move(enabled)](baseComponentOptions& o) { o.enabledFn = enabled; };
}

std::function<void(cappedComponentOptions&)> WithMaxHealthSeverity(HealthStatus max) {
  // Takes cappedComponentOptions, so it fits a channel's options but cannot be passed where a
  // ComponentOption is expected.
  return [max = std::move(max)](cappedComponentOptions& o) { o.maxHealthSeverity = max; };
}

// ---- BaseComponent ----

BaseComponent::BaseComponent(std::string component_name, ComponentType type,
                             baseComponentOptions opts)
    : name(std::move(component_name)),
      ctype(std::move(type)),
      description(std::move(opts.description)),
      enabledFn(std::move(opts.enabledFn)),
      links(std::move(opts.links)),
      labels(std::move(opts.labels)),
      annotations(std::move(opts.annotations)) {}

AnnotationMap BaseComponent::Annotations() const {
  std::shared_lock lock(mutex);
  return annotations;
}

std::vector<ComponentPtr> BaseComponent::childrenCopy() const {
  std::shared_lock lock(mutex);
  return children;
}

std::vector<ComponentPtr> BaseComponent::Children(ChildrenFilter filter) const {
  // Works on a copy, so the mutex is already free when each child is asked whether it is enabled.
  // A child's callback can therefore call back into this component without a deadlock.
  std::vector<ComponentPtr> out = childrenCopy();
  if (filter == ChildrenFilter::kAll) return out;
  const bool want_enabled = filter != ChildrenFilter::kDisabled;
  // For kDisabled want_enabled is false, so children that report enabled are erased; for kEnabled
  // it is the other way round.
  std::erase_if(out, [&](const ComponentPtr& c) { return c->Enabled() != want_enabled; });
  return out;
}

// The callback is evaluated anew on each call, on the caller's thread and with no lock held, so
// the answer can change between two calls.
bool BaseComponent::Enabled() const { return !enabledFn || enabledFn(); }

LabelMap BaseComponent::Labels() const {
  std::shared_lock lock(mutex);
  return labels;
}

LifecyclePhase BaseComponent::Lifecycle() const {
  std::shared_lock lock(mutex);
  return lifecycle;
}

std::vector<Link> BaseComponent::Links() const {
  std::shared_lock lock(mutex);
  return links;
}

std::vector<std::shared_ptr<Metric>> BaseComponent::Metrics(MetricPurpose) const { return {}; }

ComponentStatus BaseComponent::Status(TimePoint) const { return {}; }

void BaseComponent::AddChild(const std::vector<ComponentPtr>& components) {
  std::unique_lock lock(mutex);
  // A child added twice is listed twice; MutableComponent::RemoveChild would then take out both
  // entries.
  children.insert(children.end(), components.begin(), components.end());
}

void BaseComponent::SetChildren(std::vector<ComponentPtr> components) {
  std::unique_lock lock(mutex);
  children = std::move(components);
}

void BaseComponent::Done() { SetLifecyclePhase(kLifecycleTerminated); }

void BaseComponent::SetAnnotation(const std::string& key, encoding::json::Value value) {
  std::unique_lock lock(mutex);
  annotations[key] = std::move(value);
}

void BaseComponent::SetLifecyclePhase(LifecyclePhase phase) {
  std::unique_lock lock(mutex);
  // No order of phases is enforced here: a call after Done replaces the terminated phase.
  lifecycle = std::move(phase);
}

// ---- MutableComponent ----

MutableComponent::MutableComponent(std::string component_name, ComponentType type,
                                   baseComponentOptions opts)
    : BaseComponent(std::move(component_name), std::move(type), std::move(opts)) {}

std::vector<std::shared_ptr<Metric>> MutableComponent::Metrics(MetricPurpose) const {
  std::lock_guard lock(mu);
  // The list is copied but the metrics in it are shared with the owner, so removing one later does
  // not take it away from a caller who already has the list.
  return metrics;
}

std::string MutableComponent::Pattern() const {
  std::lock_guard lock(mu);
  return pattern;
}

ComponentStatus MutableComponent::Status(TimePoint) const {
  std::lock_guard lock(mu);
  return status;
}

void MutableComponent::AddMetric(const std::vector<std::shared_ptr<Metric>>& add) {
  std::lock_guard lock(mu);
  metrics.insert(metrics.end(), add.begin(), add.end());
}

void MutableComponent::RemoveMetric(const std::vector<std::shared_ptr<Metric>>& remove) {
  std::lock_guard lock(mu);
  RemoveAll(metrics, remove);
}

void MutableComponent::RemoveChild(const std::vector<ComponentPtr>& remove) {
  // The children belong to the base and are guarded by its mutex, not by mu; AddChild and
  // childrenCopy rely on the same lock.
  std::unique_lock lock(mutex);
  RemoveAll(children, remove);
}

void MutableComponent::SetStatus(ComponentStatus s) {
  std::lock_guard lock(mu);
  status = std::move(s);
}

// Leaves the locking to SetStatus: mu is not recursive, so it must not be held when that is
// called. The whole status is replaced, so probes set earlier are gone.
void MutableComponent::SetHealth(Health h) { SetStatus(HealthOnly(std::move(h))); }

void MutableComponent::SetPattern(std::string p) {
  std::lock_guard lock(mu);
  pattern = std::move(p);
}

std::shared_ptr<BaseComponent> NewBaseComponent(std::string name, ComponentType type,
                                                const std::vector<ComponentOption>& opts) {
  return std::make_shared<BaseComponent>(std::move(name), std::move(type), applyOptions(opts));
}

std::shared_ptr<MutableComponent> NewMutableComponent(std::string name, ComponentType type,
                                                      const std::vector<ComponentOption>& opts) {
  return std::make_shared<MutableComponent>(std::move(name), std::move(type), applyOptions(opts));
}

}  // namespace gear::monitor
