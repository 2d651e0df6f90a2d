#pragma once

// The telemetry bundle's metric registries, exposed at "/metrics" of the telemetry server.
//
// One base registry with two registration views: the global view adds the label
// service=<service name>; the service view prefixes every metric name with the service name
// ("peerway-agent" gives "peerway_agent_") and adds the configured constant labels. The prefix is
// added to every metric of a collector registered through the service view, also to names that
// carry it already: a whole registry handed over (the agent's own) is exported under the double
// prefix. The process collector is registered on the global view; the standard gRPC client
// counters on the service view (nothing in this program feeds them). Registration and collection
// are safe from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/metrics/collector.h"
#include "gear/metrics/metric.h"
#include "telemetry/log.h"
#include "telemetry/server.h"

namespace telemetry {

struct MetricsConfig {
  gear::metrics::Labels Labels;  // constant labels of the service view; may be empty
};

class MetricManager {
 public:
  // Through the service view.
  gear::errors::Error Register(std::shared_ptr<gear::metrics::Collector> c);
  // Through the global view.
  gear::errors::Error RegisterGlobal(std::shared_ptr<gear::metrics::Collector> c);
  // Everything registered through either view.
  std::shared_ptr<const gear::metrics::Gatherer> Gatherer() const { return registry; }

 private:
  friend gear::errors::Result<std::unique_ptr<MetricManager>> InitMetrics(
      std::string_view, Server&, const gear::metrics::Labels&, const Logger&);
  MetricManager() = default;

  std::string srvName;
  std::shared_ptr<gear::metrics::Registry> registry;
  std::unique_ptr<gear::metrics::WrappingRegisterer> globalRegistry;
  std::unique_ptr<gear::metrics::WrappingRegisterer> srvRegistry;
  std::vector<gear::metrics::CounterVec> grpcClientMets;
  Logger log;
};

// Builds the registries and registers "/metrics" on the server (a path already taken aborts: a
// programming fault). Fails when a standard collector cannot be registered.
gear::errors::Result<std::unique_ptr<MetricManager>> InitMetrics(
    std::string_view srvName, Server& server, const gear::metrics::Labels& labels,
    const Logger& log);

}  // namespace telemetry
