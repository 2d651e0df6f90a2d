/*
 * Computes a group's status and lifecycle from its enabled children each time they are asked for.
 * Status() collects and normalises the child statuses, passes them to the status function and caps
 * the outcome; Lifecycle() walks the tree separately.
 */
#include "gear/monitor/group.h"

#include <utility>

#include "gear/monitor/options.h"

namespace gear::monitor {

namespace {

// Terminated, and so is every enabled child down the tree.
bool AllTerminated(const Component& c) {
  if (c.Lifecycle() != kLifecycleTerminated) return false;
  for (const auto& child : c.Children(ChildrenFilter::kEnabled)) {
    if (!AllTerminated(*child)) return false;
  }
  return true;
}

}  // namespace

ComponentStatus GroupStatusDirect(const GroupContext& ctx, TimePoint) {
  Health health{kHealthHealthy, {}, {}};
  Probes probes = AllProbesOk();
  for (std::size_t i = 0; i < ctx.Children.size() && i < ctx.ChildStatuses.size(); ++i) {
    const ComponentStatus& s = ctx.ChildStatuses[i];
    const HealthStatus child_status = s.Health ? s.Health->Status : HealthStatus();
    // Needs no check for a missing health: its empty status has severity 0, which cannot exceed
    // the starting 100. The strict comparison keeps the earlier child on ties.
    if (Severity(child_status) > Severity(health.Status)) health = *s.Health;
    const Component& child = *ctx.Children[i];
    andAggregateProbes(probes, EffectiveProbes(s, child.Name(), child.Lifecycle()));
  }
  return ComponentStatus{std::move(health), std::move(probes)};
}

GroupOption WithGroupStatusFn(GroupStatusFn fn) {
  return [fn = std::move(fn)](groupOptions& o) { o.statusFn = fn; };
}

GroupOption WithGroupType(ComponentType type) {
  return [type = std::move(type)](groupOptions& o) { o.ctype = type; };
}

// The base class reads opts before the two members are moved out of it. An empty status function
// falls back to the default.
Group::Group(std::string group_name, groupOptions opts)
    : MutableComponent(std::move(group_name), opts.ctype, opts),
      statusFn(opts.statusFn ? std::move(opts.statusFn) : GroupStatusFn(GroupStatusDirect)),
      maxHealthSeverity(std::move(opts.maxHealthSeverity)) {
  SetHealth(Health{kHealthHealthy, {}, {}});
}

LifecyclePhase Group::Lifecycle() const {
  const auto enabled = Children(ChildrenFilter::kEnabled);
  // Without this an empty group would fall through the loop and count as terminated.
  if (enabled.empty()) return kLifecycleRunning;
  for (const auto& child : enabled) {
    if (!AllTerminated(*child)) return kLifecycleRunning;
  }
  return kLifecycleTerminated;
}

ComponentStatus Group::Status(TimePoint t) const {
  GroupContext ctx;
  ctx.Children = Children(ChildrenFilter::kEnabled);
  ctx.ChildStatuses.reserve(ctx.Children.size());
  for (const auto& child : ctx.Children) {
    ComponentStatus s = child->Status(t);
    // Gives a child that reports only a score a comparable status: 0.1 becomes "critical",
    // severity 400.
    s.Health = normalizeHealth(s.Health);
    ctx.ChildStatuses.push_back(std::move(s));
  }
  // Capping comes last, so it also binds a custom status function.
  return capHealthSeverity(statusFn(ctx, t), maxHealthSeverity);
}

std::shared_ptr<Group> NewGroup(std::string name, const std::vector<GroupOption>& opts) {
  return std::make_shared<Group>(std::move(name), applyOptions(opts));
}

}  // namespace gear::monitor
