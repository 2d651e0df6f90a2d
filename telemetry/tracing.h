#pragma once

// The tracing member of the telemetry bundle: the gear tracing set-up (profile from the
// environment, summary record) run once for the service, and its shutdown. With tracing disabled
// the set-up still runs and reports itself; traces and the set-up's own metrics stay off.
// Made and closed on the bundle owner's thread.

#include <memory>
#include <string_view>
#include <utility>

#include "gear/otel/launcher.h"
#include "telemetry/log.h"

namespace telemetry {

struct TracingConfig {
  bool Disabled = false;
};

class Tracing {
 public:
  Tracing(TracingConfig cfg, gear::otel::ShutdownFunc close, Logger log)
      : cfg(cfg), close(std::move(close)), log(std::move(log)) {}

  // Writes "otel shutting down" and ends the tracing pipelines (flushing what is queued, within
  // the set-up's own deadline). Each call runs the shutdown again; a no-op shutdown is harmless.
  void Close();
  const TracingConfig& Config() const { return cfg; }

 private:
  TracingConfig cfg;
  gear::otel::ShutdownFunc close;
  Logger log;
};

// Writes "Starting otel tracing" and runs the set-up with the service's name (unless the
// environment names the service), its version, traces on exactly when not disabled and metrics
// off. Never fails: a failed set-up leaves tracing off.
std::unique_ptr<Tracing> InitTracing(std::string_view serviceName, std::string_view version,
                                     bool disabled, const Logger& log);

}  // namespace telemetry
