#pragma once

// The base of a capability program's PprofService: the process's command line (with the API
// token redacted), CPU profiles, execution traces and the named profiles, from the same profiler
// as the admin server's "/debug/pprof" routes, so that one CPU profile and one trace at a time
// holds across both. Stateless; calls run concurrently on gRPC's threads.

#include "halvex/stewd/proxy/v202312/pprof.grpc.pb.h"

namespace stewd {

namespace pprofpb = halvex::stewd::proxy::v202312;

class BasePprofService : public pprofpb::PprofService::Service {
 public:
  // The arguments, the program path first, separated by NUL bytes; the value of --token is
  // "REDACTED".
  grpc::Status Cmdline(grpc::ServerContext* call, const pprofpb::CmdlineRequest* req,
                       pprofpb::CmdlineResponse* resp) override;
  // A CPU profile over the requested whole seconds (30 when none); INTERNAL while another runs.
  grpc::Status CPUProfile(grpc::ServerContext* call, const pprofpb::CPUProfileRequest* req,
                          pprofpb::CPUProfileResponse* resp) override;
  // A trace over the requested whole seconds (1 when none); INTERNAL while another runs.
  grpc::Status Trace(grpc::ServerContext* call, const pprofpb::TraceRequest* req,
                     pprofpb::TraceResponse* resp) override;
  // One named profile; NOT_FOUND "profile not found" for any other name.
  grpc::Status Lookup(grpc::ServerContext* call, const pprofpb::LookupRequest* req,
                      pprofpb::LookupResponse* resp) override;
  // Every named profile with its number of entries, sorted by name.
  grpc::Status Profiles(grpc::ServerContext* call, const pprofpb::ProfilesRequest* req,
                        pprofpb::ProfilesResponse* resp) override;
};

}  // namespace stewd
