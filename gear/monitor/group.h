#pragma once

// Groups: components whose health is that of their enabled children.
//
// A group asks each enabled child for its status when its own is asked for, and hands the
// children with their statuses (health filled in, see normalizeHealth) to its status function;
// the default, GroupStatusDirect, reports the most severe child (the earlier one on ties) and
// the probes combined over all of them. Its lifecycle is derived: "terminated" once it has
// enabled children and every one of them, down the tree, is; "running" otherwise. Any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gear/monitor/component.h"

namespace gear::monitor {

struct GroupContext {
  std::vector<ComponentPtr> Children;
  std::vector<ComponentStatus> ChildStatuses;  // in the order of Children
};
using GroupStatusFn = std::function<ComponentStatus(const GroupContext& ctx, TimePoint t)>;

// Healthy with all probes ok, unless a child is more severe: then that child's status, message
// and score. Probes: each child's effective probes, the first failure per probe winning.
ComponentStatus GroupStatusDirect(const GroupContext& ctx, TimePoint t);

struct groupOptions : cappedComponentOptions {
  GroupStatusFn statusFn = GroupStatusDirect;
  ComponentType ctype = kTypeGroup;
};
using GroupOption = std::function<void(groupOptions&)>;
GroupOption WithGroupStatusFn(GroupStatusFn fn);
GroupOption WithGroupType(ComponentType type);

class Group final : public MutableComponent {
 public:
  Group(std::string name, groupOptions opts);

  LifecyclePhase Lifecycle() const override;
  std::string Pattern() const override { return "group"; }
  ComponentStatus Status(TimePoint t) const override;

 private:
  const GroupStatusFn statusFn;
  const HealthStatus maxHealthSeverity;
};

std::shared_ptr<Group> NewGroup(std::string name, const std::vector<GroupOption>& opts = {});

}  // namespace gear::monitor
