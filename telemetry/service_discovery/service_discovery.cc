/*
 * Hands out metrics ports to named child services and answers HTTP requests with the list of them.
 * NewServiceDiscovery builds the object and hooks its catalog method to a path on the given
 * registry. From then on RegisterService and UnregisterService change the child map and the set of
 * used ports together under an exclusive lock, while catalog reads the map under a shared one. A
 * port is therefore in the set exactly as long as a child holds it.
 */
#include "telemetry/service_discovery/service_discovery.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gear/precond/precond.h"

namespace telemetry {

using gear::errors::Error;
using gear::errors::Result;

ServiceDiscovery::ServiceDiscovery(gear::logger::Logger log, ServiceDiscoveryConfig cfg,
                                   std::string srvName)
    : log(std::move(log)), cfg(cfg), srvName(std::move(srvName)) {}

Result<int> ServiceDiscovery::unsafeFindPort() const {
  // A base of 0 or less starts the search at 1. With base 9000 and ports 9000 and 9002 in use, the
  // result is 9001.
  for (int port = std::max(cfg.BaseMetricsPort, 1); port <= 65535; ++port) {
    if (!usedPorts.count(port)) return port;
  }
  return gear::errors::Errorf("no free metrics port from {}", cfg.BaseMetricsPort);
}

Result<int> ServiceDiscovery::RegisterService(const std::string& name) {
  // Held from the lookup to both inserts; if it were released in between, two threads could be
  // given the same port.
  std::unique_lock<std::shared_mutex> lock(mu);
  if (auto it = children.find(name); it != children.end()) return it->second.metricsPort;
  auto port = unsafeFindPort();
  // Returns before the map or the set is touched, so a failed registration leaves no trace.
  if (!port.ok()) return port.err();
  children[name] = child{name, *port};
  usedPorts.insert(*port);
  log.Info().Str("service", name).Int("port", *port).Msg("Registered service");
  return *port;
}

void ServiceDiscovery::UnregisterService(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mu);
  auto it = children.find(name);
  if (it == children.end()) return;
  usedPorts.erase(it->second.metricsPort);
  children.erase(it);
  log.Info().Str("service", name).Msg("Unregistered service");
}

gear::http::HTTPError ServiceDiscovery::catalog(gear::http::RequestContext& c) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    // The inner scope releases the lock before the reply is made from the finished list.
    std::shared_lock<std::shared_mutex> lock(mu);
    for (const auto& [name, ch] : children) {
      list.push_back({{"ServiceID", ch.name},
                      {"ServiceName", ch.name},
                      {"ServiceAddress", "127.0.0.1"},
                      {"ServicePort", ch.metricsPort}});
    }
  }
  return c.JSON(200, list);
}

std::unique_ptr<ServiceDiscovery> NewServiceDiscovery(EndpointRegistry& server,
                                                      const std::string& srvName,
                                                      ServiceDiscoveryConfig cfg,
                                                      const gear::logger::Logger& log) {
  if (cfg.Disabled) return nullptr;
  gear::logger::Logger module_log = log.With().Str("component", "service-discovery").Logger();
  auto sd = std::make_unique<ServiceDiscovery>(module_log, cfg, srvName);
  // The handler keeps this plain pointer and owns nothing, so the returned object must outlive the
  // last request to the endpoint.
  ServiceDiscovery* raw = sd.get();
  Error err = server.RegisterEndpoint(
      "/v1/catalog/service/" + srvName, "Consul-compatible service discovery (used by Telegraf)",
      [raw](gear::http::RequestContext& c) { return raw->catalog(c); });
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  module_log.Info().Msg("Service Discovery catalog online");
  return sd;
}

}  // namespace telemetry
