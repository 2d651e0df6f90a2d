#pragma once

// A snapshot of a component tree (ComponentState), its renderings as text, and App, the root
// component of a whole service that a host supervisor asks for such snapshots.
//
// A ComponentState is a plain value, built at one time by StateOf or by an App, and then read
// only: any thread may render or convert it.

#include <optional>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/monitor/component.h"
#include "gear/monitor/health.h"
#include "gear/monitor/metric_types.h"

namespace gear::metrics {
class Manager;
}

namespace gear::monitor {

struct ComponentState {
  std::string Name;
  ComponentType Type;
  monitor::LifecyclePhase LifecyclePhase;
  std::optional<monitor::Health> Health;
  std::optional<monitor::Probes> Probes;
  std::vector<ComponentState> Children;
  std::vector<MetricSnapshot> Metrics;
  std::vector<Link> Links;
  LabelMap Labels;
  std::optional<std::string> Description;
  AnnotationMap Annotations;
  TimePoint Timestamp = kZeroTime;  // kZeroTime: unset
};

// The tree as text, one line per component, depth first:
//   app [group] ✓ healthy
//   ├── p ✓ healthy
//   └── q ✗ critical — x
// "<nil>" for an absent state.
std::string String(const ComponentState* s);

// What is wrong, for an error text: the deepest unhealthy components as "<path> (<status>[:
// <message>])" joined by ", " (paths below the root, joined by "/"); the root's own status and
// message when only the root is unhealthy; empty when all is healthy or the state is absent.
std::string ErrorMessage(const ComponentState* s);

// Accessors that take an absent state and give the zero value for it.
const Health* GetHealth(const ComponentState* s);
std::string GetDescription(const ComponentState* s);
LabelMap GetLabels(const ComponentState* s);
std::vector<Link> GetLinks(const ComponentState* s);
AnnotationMap GetAnnotations(const ComponentState* s);

// The component and its enabled children, recursively, evaluated at t: status, effective probes,
// metric snapshots, and t as the timestamp.
ComponentState StateOf(const Component& c, TimePoint t);

// The root component of a whole service, as a host supervisor sees it.
class App : public Component {
 public:
  virtual std::string CompanyID() const = 0;
  virtual std::string GroupName() const = 0;
  virtual std::string InstanceID() const = 0;
  virtual std::string Version() const = 0;
  virtual errors::Error Register(metrics::Manager& manager) = 0;
  virtual ComponentState StateAt(TimePoint t) const = 0;
};

}  // namespace gear::monitor
