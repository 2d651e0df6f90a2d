#pragma once

// The process entry of peerway-agent: parses the configuration, starts the shared services, runs
// the proxy ("terminator") task and the supervisor capability task under one task group, turns
// SIGINT and SIGTERM into an orderly shutdown and tears the services down in a fixed order.
// One Agent per process; Run is called once, from the main thread.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/peerway-agent/cli_config.h"
#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"

namespace gear::health {
class Checker;
}
namespace gear::http {
class RequestContext;
class HTTPError;
}  // namespace gear::http
namespace gear::logger::adapter::logstash {
class Writer;
}
namespace gear::metrics {
class Manager;
}
namespace peerway::admin {
class Server;
}

namespace peerway::proxy {
class Client;
}
namespace telemetry {
class Telemetry;
}

namespace peerway::agent {

// What the run loop needs of the supervisor capability server: serve until ctx ends, then stop
// gracefully. A cancellation error or no error means it stopped as asked.
class CapabilityServer {
 public:
  virtual ~CapabilityServer() = default;
  virtual gear::errors::Error Run(const gear::sync::Context& ctx) = 0;
};

// Creates the capability server from the agent's services (called only when the supervisor set
// HALVEX_SERVER_SOCKET_PATH).
using CapabilityServerFactory = std::function<std::unique_ptr<CapabilityServer>()>;

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread started from it. Call
// first thing in main, before any thread exists: the signals then wait for the agent's signal
// task instead of killing the process, and a second one, never taken, stays pending harmlessly.
void BlockShutdownSignals();

// The agent's own metric record: 1 while the proxy client runs, 0 otherwise.
struct AgentMetrics {
  gear::metrics::Gauge Active;
};
GEAR_METRIC_RECORD(AgentMetrics, (Active, help("Number of agents active")));

// How long the shutdown waits for the records still buffered for log export: a dead endpoint
// must not hold the exit.
inline constexpr std::chrono::milliseconds kLogExportCloseBound{3000};

class Agent {
 public:
  Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Runs the agent until a signal or the end of `parent` (the process passes Background()), and
  // returns the exit status: 0 after an orderly shutdown, 80 for usage errors, 1 for an
  // undecodable environment value, a start-up failure or a task failure. `args` excludes the
  // program name. Usage and version texts go to `out`, error lines to `err`.
  int Run(const gear::sync::Context& parent, const std::vector<std::string>& args,
          const Environment& env, std::ostream& out, std::ostream& err);

  // Replaces how the capability server is made (by default: the supervisor integration's server
  // over the agent's metrics manager, health checker and logger).
  void SetCapabilityServerFactoryForTest(CapabilityServerFactory factory);

 private:
  gear::errors::Error initServices(const gear::sync::Context& ctx);
  // The telemetry bundle with metrics forwarding; the log export values are empty when log
  // export is off.
  gear::errors::Error initTelegraf(const gear::sync::Context& ctx, const std::string& logExportURL,
                                   const std::string& email, const std::string& token);
  void initCapabilityServer(const Environment& env);
  gear::errors::Error runCapabilityServer(const gear::sync::Context& ctx);
  gear::errors::Error runTerminator(const gear::sync::Context& ctx);
  gear::errors::Error startTerminator(const gear::sync::Context& ctx);
  void cleanup(std::ostream& err);
  gear::http::HTTPError versionEndpoint(gear::http::RequestContext& c) const;

  CliConfig config;                  // the parsed configuration
  gear::logger::Logger log;          // the process-wide logger until initServices builds ours
  gear::logger::FlushFunc flushLog;  // may be absent
  // Exports the logger's records unless log export is off; closed last by cleanup.
  std::shared_ptr<gear::logger::adapter::logstash::Writer> logExport;
  std::unique_ptr<gear::metrics::Manager> metMan;
  std::unique_ptr<gear::health::Checker> health;
  std::unique_ptr<admin::Server> adminSrv;
  std::unique_ptr<CapabilityServer> capServer;  // absent unless the supervisor asked for it
  AgentMetrics mets;                            // registered under lbls by the terminator task
  std::map<std::string, std::string> lbls;      // written by the terminator task
  std::string version;                          // Version of the build information
  std::chrono::system_clock::time_point startedAt;
  std::unique_ptr<telemetry::Telemetry> tgTel;  // closed by cleanup
  std::unique_ptr<proxy::Client> pxy;  // written by the terminator task, stopped by cleanup

  CapabilityServerFactory newCapabilityServer;
  gear::sync::Thread adminTask;  // runs adminSrv until the root context ends
};

}  // namespace peerway::agent
