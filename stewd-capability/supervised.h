#pragma once

// The base of a capability program's SupervisedService: health state from the program's health
// checker, run on demand, and metrics from its metrics manager. Configuration reloads are not
// offered. Programs derive from it to replace methods. Calls run concurrently on gRPC's threads;
// the checker and the manager are borrowed and must outlive the service.

#include <functional>
#include <memory>
#include <vector>

#include "halvex/stewd/v202312/supervised.grpc.pb.h"

namespace gear::health {
class Checker;
}
namespace gear::metrics {
class Manager;
}

namespace stewd {

namespace pb = halvex::stewd::v202312;

struct SupervisedOptions {
  gear::metrics::Manager* metrics = nullptr;
  gear::health::Checker* health = nullptr;
};
using SupervisedOption = std::function<void(SupervisedOptions&)>;
SupervisedOption WithMetricsManager(gear::metrics::Manager& m);
SupervisedOption WithGearHealth(gear::health::Checker& h);

// The process's Linux capability sets in libcap's text form ("=ep cap_sys_resource-ep"). Not
// being able to read them is an internal fault that aborts.
std::string GetPrivileges();

class BaseSupervisedService : public pb::SupervisedService::Service {
 public:
  // Without a metrics manager the service makes its own, named after HALVEX_CAPABILITY_NAME with
  // the labels agent_id, company_id, capability and capability_version from HALVEX_AGENT_ID,
  // HALVEX_COMPANY_ID, HALVEX_CAPABILITY_NAME and HALVEX_CAPABILITY_VERSION.
  explicit BaseSupervisedService(const std::vector<SupervisedOption>& opts);
  ~BaseSupervisedService() override;

  // HEALTH_OK when the checks run now all pass, else HEALTH_FAILING with the failures in errors;
  // their details in metadata; always the privileges. Without a checker: HEALTH_OK, now.
  grpc::Status CapabilityState(grpc::ServerContext* call, const pb::CapabilityStateRequest* req,
                               pb::CapabilityStateResponse* resp) override;
  // Every family of the manager's registry, sorted by name, with the gathering errors.
  grpc::Status GatherMetrics(grpc::ServerContext* call, const pb::GatherMetricsRequest* req,
                             pb::GatherMetricsResponse* resp) override;
  // UNIMPLEMENTED "method ReloadConfig not implemented".
  grpc::Status ReloadConfig(grpc::ServerContext* call, const pb::ReloadConfigRequest* req,
                            pb::ReloadConfigResponse* resp) override;
  // UNIMPLEMENTED "method ReloadConfigBundle not implemented".
  grpc::Status ReloadConfigBundle(grpc::ServerContext* call,
                                  const pb::ReloadConfigBundleRequest* req,
                                  pb::ReloadConfigBundleResponse* resp) override;

 private:
  std::unique_ptr<gear::metrics::Manager> ownMetrics_;  // the fallback, when none was given
  gear::metrics::Manager* metrics_ = nullptr;
  gear::health::Checker* health_ = nullptr;
};

std::unique_ptr<BaseSupervisedService> NewBaseSupervisedService(
    const std::vector<SupervisedOption>& opts = {});

}  // namespace stewd
