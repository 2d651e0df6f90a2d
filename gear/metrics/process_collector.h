#pragma once

// Metrics about the process itself, read from /proc at every scrape: CPU time, resident and
// virtual memory, open and maximum file descriptors, start time and threads. The names follow
// the usual process_* conventions so that existing dashboards work.

#include <memory>
#include <string>

#include "gear/metrics/collector.h"

namespace gear::metrics {

// `proc_root` is the process's /proc directory (tests point it elsewhere).
std::shared_ptr<Collector> NewProcessCollector(std::string proc_root = "/proc/self");

}  // namespace gear::metrics
