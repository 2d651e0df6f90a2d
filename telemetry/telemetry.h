#pragma once

// The telemetry bundle: everything a service needs to be observed, made in one call. A service
// logger, a local telemetry server (index, "/version", "/hc", "/metrics", "/debug/pprof"), the
// metric registries behind "/metrics", a health checker, the tracing set-up, an optional catalog
// of child services, and the forwarding member that scrapes "/metrics" and pushes it to the
// cloud once a minute.
//
// One bundle per process, made before the service starts its main work and owned by it to the
// end. The context given to NewTelemetry governs the telemetry server and the forwarding member:
// cancelling it stops both. Close (after that) shuts tracing down, flushes the logger and stops
// the health checker. Members may be used from any thread; NewTelemetry and Close run on the
// owner's thread.

#include <chrono>
#include <memory>
#include <string>

#include "gear/errors/errors.h"
#include "gear/metrics/collector.h"
#include "gear/sync/context.h"
#include "gear/version/build_info.h"
#include "telemetry/healthcheck.h"
#include "telemetry/log.h"
#include "telemetry/metrics.h"
#include "telemetry/server.h"
#include "telemetry/service_discovery/service_discovery.h"
#include "telemetry/telegraf.h"
#include "telemetry/tracing.h"

namespace telemetry {

struct ServerConfig {
  std::string Addr;  // empty: "127.0.0.1"
  int Port = 0;
};

struct Config {
  gear::version::BuildInfo BuildInfo;
  LoggerConfig Logger;
  std::string ServiceName;  // log field, metric prefix, tag and index title
  ServerConfig Server;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  ServiceDiscoveryConfig ServiceDiscovery;
  TelegrafConfig Telegraf;
};

// What tests replace; left alone, the production behaviour applies.
struct TelemetryTuning {
  gear::logger::WriterPtr stderrWriter = gear::logger::Stderr();
  TelegrafTuning telegraf;
};

class Telemetry {
 public:
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Through the service registry: the collector's metrics get the service prefix.
  gear::errors::Error Register(std::shared_ptr<gear::metrics::Collector> c) {
    return MetricManager->Register(std::move(c));
  }
  gear::errors::Error RegisterEndpoint(Endpoint e) {
    return Server->RegisterEndpoint(std::move(e));
  }
  // Starts the health checker until Close or ctx's end.
  void Start(const gear::sync::Context& ctx) { HealthCheck->Start(ctx); }
  // Shuts tracing down ("otel shutting down"), stops the health checker (waiting at most 10 s),
  // flushes the logger (ending its log export). The server and the forwarding member stop with
  // NewTelemetry's context, not here.
  void Close();

  const telemetry::Config Config;
  const std::chrono::system_clock::time_point StartedAt;
  const telemetry::Logger Logger;
  // Destroyed in reverse order: the forwarding member stops before the server it scrapes.
  std::unique_ptr<telemetry::Server> Server;
  std::unique_ptr<telemetry::MetricManager> MetricManager;
  std::unique_ptr<telemetry::Tracing> Tracing;
  std::unique_ptr<telemetry::HealthCheck> HealthCheck;
  std::unique_ptr<telemetry::ServiceDiscovery> ServiceDiscovery;  // absent when disabled
  std::unique_ptr<telemetry::Telegraf> Telegraf;                  // absent when not enabled

 private:
  friend gear::errors::Result<std::unique_ptr<Telemetry>> NewTelemetry(const gear::sync::Context&,
                                                                       telemetry::Config,
                                                                       TelemetryTuning);
  Telemetry(telemetry::Config cfg, telemetry::Logger log)
      : Config(std::move(cfg)),
        StartedAt(std::chrono::system_clock::now()),
        Logger(std::move(log)) {}
  gear::http::HTTPError versionEndpoint(gear::http::RequestContext& c) const;
};

// The service logger: NewLogger's, with the field "service" = ServiceName, after writing the
// "Build Information" record.
Logger NewServiceLogger(std::string_view serviceName, const Config& cfg,
                        gear::logger::WriterPtr stderrWriter = gear::logger::Stderr());

// Makes the bundle and starts serving: every endpoint is registered before the server takes its
// first connection. Returns the listen error of the telemetry server, a standard collector's
// registration error, or "failed to initialize embedded telegraf: ..." (nothing is made then).
gear::errors::Result<std::unique_ptr<Telemetry>> NewTelemetry(const gear::sync::Context& ctx,
                                                              Config cfg,
                                                              TelemetryTuning tuning = {});

}  // namespace telemetry
