#pragma once

// Internal helpers of the component library: applying ordered option values onto a record of
// defaults (a later option overwrites an earlier one), and where the metrics of the library's own
// components sit in the exposition.

#include <functional>
#include <string>
#include <vector>

#include "gear/monitor/metric.h"

namespace gear::monitor {

template <typename O>
O applyOptions(const std::vector<std::function<void(O&)>>& opts, O defaults = {}) {
  for (const auto& opt : opts) opt(defaults);
  return defaults;
}

// Namespace "monitor", subsystem `origin` and the constant label "metric_origin" = `origin`.
inline metricIdentityOption withMonitorOrigin(const std::string& origin) {
  return [origin](metricIdentityOptions& o) {
    o.Namespace = "monitor";
    o.Subsystem = origin;
    o.ConstLabels["metric_origin"] = origin;
  };
}

}  // namespace gear::monitor
