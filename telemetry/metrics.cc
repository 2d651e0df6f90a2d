/*
 * Sets up one metric registry with two registering views and publishes it at "/metrics" on the
 * telemetry server. InitMetrics does the wiring in order: registry, views, endpoint, then the
 * standard collectors; afterwards Register and RegisterGlobal add further collectors through the
 * matching view. Whichever view is used, the metrics land in the same registry.
 */
#include "telemetry/metrics.h"

#include "gear/metrics/manager.h"
#include "gear/metrics/process_collector.h"
#include "gear/precond/precond.h"

namespace telemetry {

using gear::errors::Error;
namespace metrics = gear::metrics;

namespace {

// The client-side counters of the usual gRPC instrumentation, without its latency histogram.
const std::vector<metrics::Desc>& GrpcClientDescs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<metrics::Desc> descs = {
      {"grpc_client_started_total",
       "Total number of RPCs started on the client.",
       {},
       {"grpc_type", "grpc_service", "grpc_method"}},
      {"grpc_client_handled_total",
       "Total number of RPCs completed by the client, regardless of success or failure.",
       {},
       {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}},
      {"grpc_client_msg_received_total",
       "Total number of RPC stream messages received by the client.",
       {},
       {"grpc_type", "grpc_service", "grpc_method"}},
      {"grpc_client_msg_sent_total",
       "Total number of gRPC stream messages sent by the client.",
       {},
       {"grpc_type", "grpc_service", "grpc_method"}},
  };
  return descs;
}

}  // namespace

Error MetricManager::Register(std::shared_ptr<metrics::Collector> c) {
  return srvRegistry->Register(std::move(c));
}

Error MetricManager::RegisterGlobal(std::shared_ptr<metrics::Collector> c) {
  return globalRegistry->Register(std::move(c));
}

gear::errors::Result<std::unique_ptr<MetricManager>> InitMetrics(std::string_view srvName,
                                                                 Server& server,
                                                                 const metrics::Labels& labels,
                                                                 const Logger& log) {
  // The constructor is private, so make_unique cannot call it; this function can, as a friend.
  std::unique_ptr<MetricManager> m(new MetricManager());
  m->srvName = std::string(srvName);
  m->log = log.ModuleLogger("metrics");
  m->registry = std::make_shared<metrics::Registry>();
  m->globalRegistry = std::make_unique<metrics::WrappingRegisterer>(
      *m->registry, "", metrics::Labels{{"service", m->srvName}});
  std::string prefix = m->srvName;
  // Prometheus metric names may not contain '-'. Only that character is replaced, so the rest of
  // the service name must already be valid in one; the "service" label keeps the name unchanged.
  for (char& c : prefix) {
    if (c == '-') c = '_';
  }
  prefix += "_";
  m->srvRegistry = std::make_unique<metrics::WrappingRegisterer>(*m->registry, prefix, labels);

  // The null HandleFunc makes RegisterEndpoint route to the exposition handler given as Handler.
  Error err = server.RegisterEndpoint(
      {"/metrics", "Prometheus-style metrics", nullptr,
       metrics::NewExpositionHandler(m->registry, *m->globalRegistry, m->log.Base()), ""});
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);

  // A C++ program has no language runtime collector: the process collector reports what the
  // runtime would (CPU, memory, descriptors, threads).
  if (Error e = m->RegisterGlobal(metrics::NewProcessCollector())) return e;
  for (const auto& desc : GrpcClientDescs()) {
    // The view adds its prefix here: for "peerway-agent" the first counter is exported as
    // peerway_agent_grpc_client_started_total. The first failure ends the set-up.
    auto vec = metrics::RegisterCounterVec(*m->srvRegistry, desc);
    if (!vec.ok()) return vec.err();
    m->grpcClientMets.push_back(*vec);
  }
  m->log.Info().Msg("Metrics manager online");
  return m;
}

}  // namespace telemetry
