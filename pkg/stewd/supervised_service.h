#pragma once

// The agent's SupervisedService: the base behaviour over the agent's health checker and metrics
// manager (CapabilityState runs the agent's checks now; GatherMetrics answers every metric of
// the agent), except that a configuration bundle is never taken, because the agent is configured
// by its command line and environment only.

#include <memory>

#include "gear/logger/logger.h"
#include "stewd-capability/supervised.h"

namespace gear::health {
class Checker;
}
namespace gear::metrics {
class Manager;
}

namespace peerway::stewd {

class supervisedService : public ::stewd::BaseSupervisedService {
 public:
  supervisedService(gear::metrics::Manager& metMan, gear::health::Checker& health,
                    const gear::logger::Logger& log);

  // UNIMPLEMENTED "not implemented", whatever the request holds.
  grpc::Status ReloadConfigBundle(grpc::ServerContext* call,
                                  const ::stewd::pb::ReloadConfigBundleRequest* req,
                                  ::stewd::pb::ReloadConfigBundleResponse* resp) override;

 private:
  gear::logger::Logger log_;
};

// The service over the agent's services, which must outlive it.
std::unique_ptr<supervisedService> NewSupervisedService(gear::metrics::Manager& metMan,
                                                        gear::health::Checker& health,
                                                        const gear::logger::Logger& log);

}  // namespace peerway::stewd
