#pragma once

// A catalog of a service's child processes and the ports their metrics are served on, published
// in the shape of the Consul catalog API ("/v1/catalog/service/<parent service name>") so that a
// Consul-aware scraper can find and scrape the children. Owned by the telemetry bundle; any
// thread may register children while the catalog is being served.

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"
#include "gear/logger/logger.h"

namespace telemetry {

struct ServiceDiscoveryConfig {
  bool Disabled = true;     // no catalog, no endpoint
  int BaseMetricsPort = 0;  // the first port handed out to children
};

// Where the catalog registers its endpoint (the telemetry server).
class EndpointRegistry {
 public:
  virtual ~EndpointRegistry() = default;
  virtual gear::errors::Error RegisterEndpoint(const std::string& path, const std::string& help,
                                               gear::http::HandlerFunc handler) = 0;
};

class ServiceDiscovery {
 public:
  ServiceDiscovery(gear::logger::Logger log, ServiceDiscoveryConfig cfg, std::string srvName);

  // The port `name` must serve its metrics on: the lowest port from BaseMetricsPort up that no
  // other child holds. A name registered again keeps its port. Fails when no port is left.
  gear::errors::Result<int> RegisterService(const std::string& name);
  // Forgets the child and frees its port; an unknown name changes nothing.
  void UnregisterService(const std::string& name);

  // Answers the catalog: one entry per child, in no particular order.
  gear::http::HTTPError catalog(gear::http::RequestContext& c) const;

 private:
  struct child {
    std::string name;
    int metricsPort = 0;
  };
  // Needs mu held for writing.
  gear::errors::Result<int> unsafeFindPort() const;

  gear::logger::Logger log;
  ServiceDiscoveryConfig cfg;
  std::string srvName;
  mutable std::shared_mutex mu;
  std::map<std::string, child> children;  // guarded by mu
  std::set<int> usedPorts;                // guarded by mu
};

// None when cfg.Disabled. Otherwise registers "/v1/catalog/service/<srvName>" on `server`
// (a failure is a programming error and aborts) and writes "Service Discovery catalog online".
std::unique_ptr<ServiceDiscovery> NewServiceDiscovery(EndpointRegistry& server,
                                                      const std::string& srvName,
                                                      ServiceDiscoveryConfig cfg,
                                                      const gear::logger::Logger& log);

}  // namespace telemetry
