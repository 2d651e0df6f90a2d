#pragma once

// Health and probes of components: the records a status is made of, the severity order of the
// known statuses, and the rules that fill in what a health leaves out, cap it, and combine the
// probes of many components into one. Plain values and pure functions, safe on any thread.

#include <optional>
#include <string>

#include "gear/monitor/enums.h"

namespace gear::monitor {

struct Health {
  HealthStatus Status;
  std::optional<std::string> Message;
  std::optional<float> Score;  // 0..1

  bool operator==(const Health&) const = default;
};

struct Probe {
  bool Ok = false;
  std::optional<std::string> Message;

  bool operator==(const Probe&) const = default;
};

struct Probes {
  std::optional<Probe> Startup;
  std::optional<Probe> Liveness;
  std::optional<Probe> Readiness;

  bool operator==(const Probes&) const = default;
};

// A component's health and probes at one time. Neither set: the component says nothing.
struct ComponentStatus {
  std::optional<monitor::Health> Health;
  std::optional<monitor::Probes> Probes;

  bool operator==(const ComponentStatus&) const = default;
};

// 100 (healthy) to 500 (down) for the five known statuses, 0 for any other text: an unknown
// status never wins an aggregation against a known one and never exceeds a cap.
int Severity(const HealthStatus& status);
// The score a health of this status stands for when it carries none (1.0 for unknown texts).
float DefaultScore(const HealthStatus& status);
// >= 0.95 healthy, >= 0.8 warning, >= 0.2 degraded, otherwise critical (never down).
HealthStatus HealthStatusFromScore(double score);

ComponentStatus HealthOnly(Health health);

// An absent health is healthy with score 1; a missing score becomes the status's default score
// and a missing status is derived from the score.
Health normalizeHealth(const std::optional<Health>& health);

// With a non-empty cap, a status whose (normalised) health is more severe than `max` becomes
// `max` with max's default score and the message "capped from <status> to <max>[: <message>]";
// its probes stay. Any other status, and every status under an empty cap, is returned unchanged.
ComponentStatus capHealthSeverity(ComponentStatus status, const HealthStatus& max);

// The status's own probes, or those its lifecycle phase implies: "initializing" fails startup and
// readiness, "terminating" fails readiness, "terminated" fails liveness and readiness, with the
// message "<name> <phase>"; any other phase passes all three.
Probes EffectiveProbes(const ComponentStatus& status, const std::string& name,
                       const LifecyclePhase& phase);

// Combines probes of several components: each of the three probes keeps the first failing or
// missing one (with its message). Start with AllProbesOk() and fold every component in, in order.
Probes AllProbesOk();
void andAggregateProbes(Probes& aggregate, const Probes& child);

// Accessors that take an absent record and give the zero value for it.
HealthStatus GetStatus(const Health* h);
std::string GetMessage(const Health* h);
float GetScore(const Health* h);
bool GetOk(const Probe* p);
std::string GetMessage(const Probe* p);
const Probe* GetStartup(const Probes* p);
const Probe* GetLiveness(const Probes* p);
const Probe* GetReadiness(const Probes* p);

}  // namespace gear::monitor
