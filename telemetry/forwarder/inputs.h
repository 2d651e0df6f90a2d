#pragma once

// The engine's inputs:
//   prometheus  scrapes Prometheus text endpoints (exposition.h tells the metrics it makes) and
//               tags each metric with "url" (the scraped URL); every scrape is bounded by
//               response_timeout (3 s)
//   cpu         per-CPU ("cpu0", ...) and total ("cpu-total") figures from /proc/stat: "time_*"
//               cumulative seconds and "usage_*" percentages of the time since the previous
//               gathering (from the second gathering on)
//   mem         host memory from /proc/meminfo in bytes, with "used", "used_percent" and
//               "available_percent"

#include <memory>
#include <string>
#include <vector>

#include "telemetry/forwarder/http_client.h"
#include "telemetry/forwarder/plugin.h"

namespace telemetry::forwarder {

class PrometheusInput : public Input {
 public:
  std::string_view Kind() const override { return "prometheus.Prometheus"; }
  std::vector<Setting> Settings() override;
  gear::errors::Error Gather(const gear::sync::Context& ctx, std::int64_t time_ns,
                             std::vector<Metric>& out) override;

  std::vector<std::string> urls;
  Duration response_timeout = std::chrono::seconds(3);
  // Longest answer read from one URL.
  std::int64_t max_body_bytes = 64 << 20;

 private:
  HttpClient client_;
};

// Cumulative CPU times in seconds, as /proc/stat counts them.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};

class CpuInput : public Input {
 public:
  std::string_view Kind() const override { return "cpu.CPU"; }
  std::vector<Setting> Settings() override;
  gear::errors::Error Gather(const gear::sync::Context& ctx, std::int64_t time_ns,
                             std::vector<Metric>& out) override;

  bool percpu = true;
  bool totalcpu = true;
  bool collect_cpu_time = false;
  bool report_active = false;
  std::string stat_path = "/proc/stat";

 private:
  std::vector<std::pair<std::string, CpuTimes>> last_;  // the previous gathering, by CPU
};

class MemInput : public Input {
 public:
  std::string_view Kind() const override { return "mem.Mem"; }
  std::vector<Setting> Settings() override { return {}; }
  gear::errors::Error Gather(const gear::sync::Context& ctx, std::int64_t time_ns,
                             std::vector<Metric>& out) override;

  std::string meminfo_path = "/proc/meminfo";
};

}  // namespace telemetry::forwarder
