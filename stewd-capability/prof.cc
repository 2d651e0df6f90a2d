/*
 * Answers the pprof RPCs by handing each request to the gear::pprof profiler and moving its
 * outcome into the response or an error status. CPUProfile and Trace run for a span of time, so
 * they turn the requested duration into whole seconds and tie the profiler to a CallContext that
 * ends with the call. The other methods take no duration and ignore the server context.
 */
#include "stewd-capability/prof.h"

#include <algorithm>
#include <chrono>

#include "gear/pprof/pprof.h"
#include "stewd-capability/call_context.h"

namespace stewd {

namespace {

// The requested duration in whole seconds: fractions are dropped (0.5 s profiles for no time at
// all), nothing or less than nothing gives the default, and no more than the profiler's bound.
std::chrono::seconds WholeSeconds(const google::protobuf::Duration& d, double fallback) {
  // 1 s and 500000000 ns make 1.5, which the cast below cuts to 1.
  double secs = static_cast<double>(d.seconds()) + static_cast<double>(d.nanos()) / 1e9;
  if (secs <= 0) secs = fallback;
  // The bound is applied while the value is still a double, so a huge request is cut down before
  // the cast to int64 could go out of range.
  secs = std::min(secs, static_cast<double>(gear::pprof::kMaxDuration.count()));
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

grpc::Status BasePprofService::Cmdline(grpc::ServerContext*, const pprofpb::CmdlineRequest*,
                                       pprofpb::CmdlineResponse* resp) {
  resp->set_command(gear::pprof::Cmdline());
  return grpc::Status::OK;
}

grpc::Status BasePprofService::CPUProfile(grpc::ServerContext* call,
                                          const pprofpb::CPUProfileRequest* req,
                                          pprofpb::CPUProfileResponse* resp) {
  // Declared before the profiler call so that cc, and the context it owns, lasts until the handler
  // returns.
  CallContext cc(call);
  auto prof = gear::pprof::CpuProfile(cc.Ctx(), WholeSeconds(req->duration(), 30));
  if (!prof.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Could not enable CPU profiling: " + prof.err().Message());
  }
  resp->set_data(std::move(*prof));
  return grpc::Status::OK;
}

grpc::Status BasePprofService::Trace(grpc::ServerContext* call, const pprofpb::TraceRequest* req,
                                     pprofpb::TraceResponse* resp) {
  CallContext cc(call);
  auto trace = gear::pprof::Trace(cc.Ctx(), WholeSeconds(req->duration(), 1));
  if (!trace.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Could not enable tracing: " + trace.err().Message());
  }
  resp->set_data(std::move(*trace));
  return grpc::Status::OK;
}

grpc::Status BasePprofService::Lookup(grpc::ServerContext*, const pprofpb::LookupRequest* req,
                                      pprofpb::LookupResponse* resp) {
  const gear::pprof::NamedProfile* p = gear::pprof::LookupProfile(req->name());
  // The null test must come before p->write; an unknown name is the caller's error, unlike the
  // INTERNAL below for a profile that fails to write.
  if (p == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "profile not found");
  // gc_before_heap asks for a garbage collection first: this runtime has none to run.
  auto data = p->write(req->debug());
  if (!data.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Could not write profile data: " + data.err().Message());
  }
  resp->set_data(std::move(*data));
  return grpc::Status::OK;
}

grpc::Status BasePprofService::Profiles(grpc::ServerContext*, const pprofpb::ProfilesRequest*,
                                        pprofpb::ProfilesResponse* resp) {
  for (const auto& p : gear::pprof::NamedProfiles()) {
    auto* out = resp->add_profiles();
    out->set_name(p.name);
    out->set_count(p.count());
  }
  return grpc::Status::OK;
}

}  // namespace stewd
