/*
 * Answers the health, metrics and reload calls made to a supervised program. Options fill a
 * temporary struct, from which the constructor takes a health checker, which may be absent, and a
 * metrics manager, which it makes itself when none is given. A state call runs the checker and
 * turns its result into the response; a metrics call gathers the manager's families and reports
 * partial failures next to them. After construction the methods only read the two pointers, so
 * concurrent calls change no member of the service.
 */
#include "stewd-capability/supervised.h"

#include <google/protobuf/util/json_util.h>

#include <cstdlib>

#include "gear/health/health.h"
#include "gear/metrics/manager.h"
#include "gear/metrics/proto.h"
#include "stewd-capability/call_context.h"

namespace stewd {

namespace {

// An unset variable and one set to nothing look the same to the callers: both give an empty
// string.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The name is read once and serves as both the service name and the capability label. Unset
// variables do not fail here; their labels are passed with an empty value.
std::unique_ptr<gear::metrics::Manager> FallbackMetricsManager() {
  std::string name = Getenv("HALVEX_CAPABILITY_NAME");
  return gear::metrics::NewManager(
      {gear::metrics::WithServiceName(name),
       gear::metrics::WithLabels({{"agent_id", Getenv("HALVEX_AGENT_ID")},
                                  {"company_id", Getenv("HALVEX_COMPANY_ID")},
                                  {"capability", name},
                                  {"capability_version", Getenv("HALVEX_CAPABILITY_VERSION")}})});
}

// Keeps nanos within 0 to 999,999,999, as Timestamp requires, also for times before 1970. Division
// truncates towards zero, so 1 ns before the epoch first gives 0 s and -1 ns; borrowing a second
// makes that -1 s and 999,999,999 ns.
void SetTimestamp(std::chrono::system_clock::time_point t, google::protobuf::Timestamp* out) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  out->set_seconds(secs);
  out->set_nanos(static_cast<std::int32_t>(nanos));
}

// The checks' details (check name to any JSON value) as a Struct.
grpc::Status DetailsToStruct(const std::map<std::string, nlohmann::ordered_json>& details,
                             google::protobuf::Struct* out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, value] : details) doc[name] = value;
  std::string text;
  // dump() throws on a string that is not valid UTF-8. Caught here, that becomes a status instead
  // of an exception leaving the RPC handler.
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        std::string("value is not json marshallable: ") + e.what());
  }
  auto st = google::protobuf::util::JsonStringToMessage(text, out);
  if (!st.ok()) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(st.message()));
  }
  return grpc::Status::OK;
}

}  // namespace

// Capturing the parameter by reference binds to the manager itself, so the option can still be
// applied after this function has returned.
SupervisedOption WithMetricsManager(gear::metrics::Manager& m) {
  return [&m](SupervisedOptions& o) { o.metrics = &m; };
}

SupervisedOption WithGearHealth(gear::health::Checker& h) {
  return [&h](SupervisedOptions& o) { o.health = &h; };
}

BaseSupervisedService::BaseSupervisedService(const std::vector<SupervisedOption>& opts) {
  SupervisedOptions o;
  // Options run in order, so of two that set the same field the later one wins.
  for (const auto& opt : opts) opt(o);
  health_ = o.health;
  metrics_ = o.metrics;
  // After this block metrics_ is not null, which GatherMetrics relies on; health_ may stay null.
  if (metrics_ == nullptr) {
    ownMetrics_ = FallbackMetricsManager();
    metrics_ = ownMetrics_.get();
  }
}

// Defined here because the header only forward-declares Manager, and ownMetrics_ needs the
// complete type to delete it.
BaseSupervisedService::~BaseSupervisedService() = default;

std::unique_ptr<BaseSupervisedService> NewBaseSupervisedService(
    const std::vector<SupervisedOption>& opts) {
  return std::make_unique<BaseSupervisedService>(opts);
}

grpc::Status BaseSupervisedService::CapabilityState(grpc::ServerContext* call,
                                                    const pb::CapabilityStateRequest*,
                                                    pb::CapabilityStateResponse* resp) {
  pb::CapabilityState* state = resp->mutable_state();
  // component_state stays unset: this program attaches no application component.
  if (health_ == nullptr) {
    state->set_status(pb::CapabilityState::HEALTH_OK);
    SetTimestamp(std::chrono::system_clock::now(), state->mutable_timestamp());
    state->set_privileges(GetPrivileges());
    return grpc::Status::OK;
  }
  CallContext cc(call);
  gear::health::Result r = health_->Run(cc.Ctx());
  if (!r.Details.empty()) {
    // Details that cannot be converted fail the whole call, even if the checks passed. With no
    // details, metadata stays unset.
    if (auto st = DetailsToStruct(r.Details, state->mutable_metadata()); !st.ok()) return st;
  }
  state->set_status(r.Status == gear::health::kStatusOK ? pb::CapabilityState::HEALTH_OK
                                                        : pb::CapabilityState::HEALTH_FAILING);
  SetTimestamp(r.Timestamp, state->mutable_timestamp());
  for (const auto& [name, failure] : r.Failures) (*state->mutable_errors())[name] = failure;
  state->set_privileges(GetPrivileges());
  return grpc::Status::OK;
}

grpc::Status BaseSupervisedService::GatherMetrics(grpc::ServerContext*,
                                                  const pb::GatherMetricsRequest*,
                                                  pb::GatherMetricsResponse* resp) {
  gear::errors::Error err;
  auto families = metrics_->Gatherer()->Gather(&err);
  // Only an error that leaves no families fails the call. With three families and one error the
  // call succeeds and carries both.
  if (err && families.empty()) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  for (auto& f : gear::metrics::ToProto(families)) *resp->add_metrics() = std::move(f);
  if (err) {
    auto members = err.Joined();
    // An error that joins no others stands for itself, so a failed gathering adds at least one
    // entry to errors.
    if (members.empty()) members = {err};
    for (const auto& m : members) resp->add_errors(m.Message());
  }
  return grpc::Status::OK;
}

grpc::Status BaseSupervisedService::ReloadConfig(grpc::ServerContext*,
                                                 const pb::ReloadConfigRequest*,
                                                 pb::ReloadConfigResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ReloadConfig not implemented");
}

grpc::Status BaseSupervisedService::ReloadConfigBundle(grpc::ServerContext*,
                                                       const pb::ReloadConfigBundleRequest*,
                                                       pb::ReloadConfigBundleResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ReloadConfigBundle not implemented");
}

}  // namespace stewd
