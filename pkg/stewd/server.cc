/*
 * Makes a server, registers the supervised service and then the profiling service on it, and
 * returns it not yet running: the caller owns it and must call Run to serve.
 */
#include "pkg/stewd/server.h"

#include "pkg/stewd/supervised_service.h"
#include "stewd-capability/prof.h"

namespace peerway::stewd {

std::unique_ptr<::stewd::Server> NewCapabilityServer(gear::metrics::Manager& metMan,
                                                     gear::health::Checker& health,
                                                     const gear::logger::Logger& log) {
  auto server = std::make_unique<::stewd::Server>();
  server->RegisterService(NewSupervisedService(metMan, health, log));
  server->RegisterService(std::make_unique<::stewd::BasePprofService>());
  return server;
}

}  // namespace peerway::stewd
