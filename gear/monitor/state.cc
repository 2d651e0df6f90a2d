/*
 * Builds snapshots of component trees and renders them as text. StateOf walks the live components
 * recursively and copies what they report into plain values; String and ErrorMessage later walk
 * only those values, so rendering does not query the components again. Both renderings read health
 * through the accessors, which accept an absent state or absent health.
 */
#include "gear/monitor/state.h"

#include <fmt/format.h>

#include <utility>

namespace gear::monitor {

namespace {

HealthStatus StatusOf(const ComponentState& s) { return GetStatus(GetHealth(&s)); }

// Null for an empty or unlisted status, which makes WriteTree leave out both mark and status text.
const char* Mark(const HealthStatus& status) {
  if (status == kHealthHealthy) return "✓";
  if (status == kHealthWarning) return "⚠";
  if (status == kHealthDegraded) return "▼";
  if (status == kHealthCritical || status == kHealthDown) return "✗";
  return nullptr;
}

void WriteTree(const ComponentState& s, const std::string& prefix, bool root, bool last,
               std::string& out) {
  out += prefix;
  if (!root) out += last ? "└── " : "├── ";
  out += s.Name;
  if (!s.Type.empty()) out += fmt::format(" [{}]", s.Type);
  const HealthStatus status = StatusOf(s);
  if (const char* mark = Mark(status)) out += fmt::format(" {} {}", mark, status);
  const std::string message = GetMessage(GetHealth(&s));
  if (!message.empty()) out += fmt::format(" — {}", message);
  out += "\n";
  // The root adds no indentation, so its children start at the left edge. Below a last child the
  // column stays blank; otherwise the bar continues down to the next sibling.
  const std::string child_prefix = root ? prefix : prefix + (last ? "    " : "│   ");
  for (std::size_t i = 0; i < s.Children.size(); ++i) {
    WriteTree(s.Children[i], child_prefix, false, i + 1 == s.Children.size(), out);
  }
}

std::string StatusText(const ComponentState& s) {
  std::string text = StatusOf(s);
  const std::string message = GetMessage(GetHealth(&s));
  if (!message.empty()) text += ": " + message;
  return text;
}

// An empty status means nothing was reported and does not count as unhealthy.
bool Unhealthy(const ComponentState& s) {
  const HealthStatus status = StatusOf(s);
  return !status.empty() && status != kHealthHealthy;
}

// Reports s when nothing below it was reported; true when s or a descendant was.
bool CollectUnhealthy(const ComponentState& s, const std::string& path,
                      std::vector<std::string>& out) {
  bool below = false;
  for (const auto& child : s.Children) {
    // The call stands left of || so that short-circuiting cannot skip the siblings after the first
    // one that reported.
    below = CollectUnhealthy(child, path + "/" + child.Name, out) || below;
  }
  // An ancestor is left out once something below it is listed: if a and its child b are both
  // critical, only "a/b (critical)" appears.
  if (below) return true;
  if (!Unhealthy(s)) return false;
  out.push_back(fmt::format("{} ({})", path, StatusText(s)));
  return true;
}

}  // namespace

std::string String(const ComponentState* s) {
  if (s == nullptr) return "<nil>";
  std::string out;
  WriteTree(*s, "", true, true, out);
  return out;
}

std::string ErrorMessage(const ComponentState* s) {
  if (s == nullptr) return "";
  std::vector<std::string> entries;
  // Starting at the children keeps the root's name out of the paths.
  for (const auto& child : s->Children) CollectUnhealthy(child, child.Name, entries);
  if (entries.empty()) return Unhealthy(*s) ? StatusText(*s) : "";
  return fmt::format("{}", fmt::join(entries, ", "));
}

// The pointer leads into *s, so it is valid only while that state lives and its Health is not
// reset.
const Health* GetHealth(const ComponentState* s) { return s && s->Health ? &*s->Health : nullptr; }
std::string GetDescription(const ComponentState* s) {
  return s && s->Description ? *s->Description : std::string();
}
LabelMap GetLabels(const ComponentState* s) { return s ? s->Labels : LabelMap(); }
std::vector<Link> GetLinks(const ComponentState* s) { return s ? s->Links : std::vector<Link>(); }
AnnotationMap GetAnnotations(const ComponentState* s) {
  return s ? s->Annotations : AnnotationMap();
}

ComponentState StateOf(const Component& c, TimePoint t) {
  ComponentState s;
  s.Name = c.Name();
  s.Type = c.Type();
  s.LifecyclePhase = c.Lifecycle();
  ComponentStatus status = c.Status(t);
  // Must run before the next statement moves Health out of status.
  s.Probes = EffectiveProbes(status, s.Name, s.LifecyclePhase);
  s.Health = std::move(status.Health);
  for (const auto& child : c.Children(ChildrenFilter::kEnabled)) {
    // The same t is passed down, so the whole tree is evaluated for one moment.
    s.Children.push_back(StateOf(*child, t));
  }
  for (const auto& m : c.Metrics(0)) {
    s.Metrics.push_back(MetricSnapshot{m->Definition(), m->Snapshot(t)});
  }
  s.Links = c.Links();
  s.Labels = c.Labels();
  if (std::string d = c.Description(); !d.empty()) s.Description = std::move(d);
  s.Annotations = c.Annotations();
  s.Timestamp = t;
  return s;
}

}  // namespace gear::monitor
