/*
 * Builds the agent's service by handing its metrics manager and health checker to the base class
 * as options. One call is overridden: it answers with a fixed error and reads neither the request
 * nor the call context.
 */
#include "pkg/stewd/supervised_service.h"

namespace peerway::stewd {

supervisedService::supervisedService(gear::metrics::Manager& metMan, gear::health::Checker& health,
                                     const gear::logger::Logger& log)
    : BaseSupervisedService({::stewd::WithMetricsManager(metMan), ::stewd::WithGearHealth(health)}),
      log_(log) {}

grpc::Status supervisedService::ReloadConfigBundle(grpc::ServerContext*,
                                                   const ::stewd::pb::ReloadConfigBundleRequest*,
                                                   ::stewd::pb::ReloadConfigBundleResponse*) {
  // The response stays untouched; the caller learns the outcome from the status alone.
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

std::unique_ptr<supervisedService> NewSupervisedService(gear::metrics::Manager& metMan,
                                                        gear::health::Checker& health,
                                                        const gear::logger::Logger& log) {
  // The logger is copied into the service, so only the manager and the checker are bound by
  // reference.
  return std::make_unique<supervisedService>(metMan, health, log);
}

}  // namespace peerway::stewd
