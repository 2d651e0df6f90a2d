/*
 * Implements the health and probe rules on plain values. One table supplies severities and default
 * scores; normalising, capping and the group aggregation build on its lookups. Probes are either
 * reported or implied by the lifecycle phase, then folded into an aggregate.
 */
#include "gear/monitor/health.h"

#include <fmt/format.h>

#include <utility>

namespace gear::monitor {

namespace {

struct StatusInfo {
  const char* status;
  int severity;
  float default_score;
};

constexpr StatusInfo kStatuses[] = {
    {kHealthHealthy, 100, 1.0f},  {kHealthWarning, 200, 0.75f}, {kHealthDegraded, 300, 0.5f},
    {kHealthCritical, 400, 0.1f}, {kHealthDown, 500, 0.0f},
};

// Compares contents exactly and returns null for unknown or empty texts; callers supply the
// fallback.
const StatusInfo* Find(const HealthStatus& status) {
  for (const auto& s : kStatuses) {
    if (status == s.status) return &s;
  }
  return nullptr;
}

Probe Failed(const std::string& name, const char* phase) {
  return Probe{false, fmt::format("{} {}", name, phase)};
}

// A missing probe counts as failing, just like one that is not ok.
bool Fails(const std::optional<Probe>& p) { return !p || !p->Ok; }

// The aggregate keeps its first failure; a passing aggregate takes the child's failure.
void AndProbe(std::optional<Probe>& aggregate, const std::optional<Probe>& child) {
  // A child without the probe leaves Probe{}, failed and without a message. Once failed, the
  // aggregate no longer changes.
  if (!Fails(aggregate) && Fails(child)) aggregate = child ? *child : Probe{};
}

}  // namespace

int Severity(const HealthStatus& status) {
  const StatusInfo* s = Find(status);
  return s ? s->severity : 0;
}

float DefaultScore(const HealthStatus& status) {
  const StatusInfo* s = Find(status);
  return s ? s->default_score : 1.0f;
}

// Thresholds are tested from the top down and include their lower bound: 0.8 is "warning", 0.79 is
// "degraded".
HealthStatus HealthStatusFromScore(double score) {
  if (score >= 0.95) return kHealthHealthy;
  if (score >= 0.8) return kHealthWarning;
  if (score >= 0.2) return kHealthDegraded;
  return kHealthCritical;
}

ComponentStatus HealthOnly(Health health) { return ComponentStatus{std::move(health), {}}; }

Health normalizeHealth(const std::optional<Health>& health) {
  if (!health) return Health{kHealthHealthy, {}, 1.0f};
  Health h = *health;
  if (!h.Status.empty() && h.Score) return h;
  // The score must be filled first, since the next step may read it. With both missing, the empty
  // status gives 1.0, which then gives "healthy".
  if (!h.Score) h.Score = DefaultScore(h.Status);
  if (h.Status.empty()) h.Status = HealthStatusFromScore(*h.Score);
  return h;
}

ComponentStatus capHealthSeverity(ComponentStatus status, const HealthStatus& max) {
  if (max.empty() || !status.Health) return status;
  Health h = normalizeHealth(status.Health);
  // Only the comparison uses the normalised copy; a status within the cap keeps its missing
  // fields.
  if (Severity(h.Status) <= Severity(max)) return status;
  std::string message = fmt::format("capped from {} to {}", h.Status, max);
  if (h.Message && !h.Message->empty()) message += ": " + *h.Message;
  // "critical" with message "disk full" under cap "warning" becomes "warning", score 0.75, "capped
  // from critical to warning: disk full".
  status.Health = Health{max, std::move(message), DefaultScore(max)};
  return status;
}

Probes EffectiveProbes(const ComponentStatus& status, const std::string& name,
                       const LifecyclePhase& phase) {
  // Reported probes replace the implied ones as a whole; a probe missing among them is not filled
  // in from the phase.
  if (status.Probes) return *status.Probes;
  Probes p = AllProbesOk();
  if (phase == kLifecycleInitializing) {
    p.Startup = Failed(name, kLifecycleInitializing);
    p.Readiness = Failed(name, kLifecycleInitializing);
  } else if (phase == kLifecycleTerminating) {
    p.Readiness = Failed(name, kLifecycleTerminating);
  } else if (phase == kLifecycleTerminated) {
    p.Liveness = Failed(name, kLifecycleTerminated);
    p.Readiness = Failed(name, kLifecycleTerminated);
  }
  return p;
}

Probes AllProbesOk() { return Probes{Probe{true, {}}, Probe{true, {}}, Probe{true, {}}}; }

void andAggregateProbes(Probes& aggregate, const Probes& child) {
  AndProbe(aggregate.Startup, child.Startup);
  AndProbe(aggregate.Liveness, child.Liveness);
  AndProbe(aggregate.Readiness, child.Readiness);
}

HealthStatus GetStatus(const Health* h) { return h ? h->Status : HealthStatus(); }
std::string GetMessage(const Health* h) { return h && h->Message ? *h->Message : std::string(); }
// An absent score reads as 0, not as the status's default; normalise first where the default is
// wanted.
float GetScore(const Health* h) { return h && h->Score ? *h->Score : 0.0f; }
bool GetOk(const Probe* p) { return p && p->Ok; }
std::string GetMessage(const Probe* p) { return p && p->Message ? *p->Message : std::string(); }
// The returned pointer refers into *p, so it is valid only while that record lives and keeps the
// probe.
const Probe* GetStartup(const Probes* p) { return p && p->Startup ? &*p->Startup : nullptr; }
const Probe* GetLiveness(const Probes* p) { return p && p->Liveness ? &*p->Liveness : nullptr; }
const Probe* GetReadiness(const Probes* p) { return p && p->Readiness ? &*p->Readiness : nullptr; }

}  // namespace gear::monitor
