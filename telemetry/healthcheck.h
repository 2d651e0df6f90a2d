#pragma once

// The telemetry bundle's health checker: one gear::health::Checker with default options and no
// checks, served at "/hc" of the telemetry server. It runs only once started; Close stops it.
// Start and Close may be called from any thread.

#include <memory>

#include "gear/health/health.h"
#include "gear/sync/context.h"
#include "telemetry/server.h"

namespace telemetry {

class HealthCheck {
 public:
  // Starts the checker's task (a run at once, then one per interval) until Close or ctx's end.
  void Start(const gear::sync::Context& ctx);
  // Stops the checker, waiting at most 10 s.
  void Close();
  gear::health::Checker& Checker() { return *checker; }

 private:
  friend std::unique_ptr<HealthCheck> NewHealthCheck(const gear::sync::Context&, Server&);
  std::unique_ptr<gear::health::Checker> checker;
};

// Registers "/hc" on the server; a path already taken is a programming fault that aborts.
std::unique_ptr<HealthCheck> NewHealthCheck(const gear::sync::Context& ctx, Server& server);

}  // namespace telemetry
