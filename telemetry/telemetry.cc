/*
 * Builds the telemetry bundle in stages and answers "/version". NewTelemetry first settles the
 * logger and the port, since the later steps depend on both. It then makes the members as locals
 * and moves them into one Telemetry object once none of them has failed, so an early return
 * destroys what was made so far. The server is created early, for the other members to register
 * on, but is started last.
 */
#include "telemetry/telemetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gear/health/health.h"
#include "gear/http/handler.h"
#include "gear/precond/precond.h"

namespace telemetry {

using gear::errors::Error;

namespace {

// The catalog registers its endpoint on the telemetry server through this.
class ServerEndpoints final : public EndpointRegistry {
 public:
  explicit ServerEndpoints(Server& server) : server(server) {}
  Error RegisterEndpoint(const std::string& path, const std::string& help,
                         gear::http::HandlerFunc handler) override {
    return server.RegisterEndpoint({path, help, std::move(handler), nullptr, ""});
  }

 private:
  Server& server;
};

// A port the kernel would hand out now on `host` (an IPv4 address), or an error.
gear::errors::Result<int> PickFreePort(const std::string& host) {
  // Zeroed, so sin_port is 0, which asks the kernel to choose the port at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return gear::errors::Errorf("cannot choose a port on {}: not an IPv4 address", host);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return gear::errors::Errorf("cannot choose a port: {}", std::strerror(errno));
  socklen_t len = sizeof(addr);
  int port = 0;
  // bind picks the port and getsockname reads it back into addr. If either fails, port stays 0,
  // which serves as the failure mark because a bound TCP socket never has port 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Saved before close, which may overwrite errno and so spoil the message below.
  int saved = errno;
  close(fd);
  if (port == 0)
    return gear::errors::Errorf("cannot choose a port on {}: {}", host, std::strerror(saved));
  return port;
}

}  // namespace

Logger NewServiceLogger(std::string_view serviceName, const Config& cfg,
                        gear::logger::WriterPtr stderrWriter) {
  Logger log =
      NewLogger(serviceName, cfg.Logger, std::move(stderrWriter)).SubLogger("service", serviceName);
  // Written through the sub-logger, so this record carries the "service" field too.
  log.Version(cfg.BuildInfo);
  return log;
}

gear::errors::Result<std::unique_ptr<Telemetry>> NewTelemetry(const gear::sync::Context& ctx,
                                                              Config cfg, TelemetryTuning tuning) {
  Logger log = NewServiceLogger(cfg.ServiceName, cfg, tuning.stderrWriter);
  if (cfg.Server.Port == 0) {
    // Any free port: chosen now, so that the endpoints' URLs and the forwarding member's scrape
    // name the port the server will listen on.
    auto port = PickFreePort(cfg.Server.Addr.empty() ? "127.0.0.1" : cfg.Server.Addr);
    if (!port.ok()) return port.err();
    cfg.Server.Port = *port;
  }
  std::unique_ptr<Server> server =
      NewServer(ctx, cfg.ServiceName, cfg.Server.Addr, cfg.Server.Port, log.Base());
  server->InitProfiling();
  std::unique_ptr<HealthCheck> health = NewHealthCheck(ctx, *server);
  std::unique_ptr<Tracing> tracing =
      InitTracing(cfg.ServiceName, cfg.BuildInfo.Version, cfg.Tracing.Disabled, log);
  auto metrics = InitMetrics(cfg.ServiceName, *server, cfg.Metrics.Labels, log);
  if (!metrics.ok()) return metrics.err();
  ServerEndpoints endpoints(*server);
  std::unique_ptr<ServiceDiscovery> discovery =
      NewServiceDiscovery(endpoints, cfg.ServiceName, cfg.ServiceDiscovery, log.Base());
  // BaseURL already names the port settled above, so the forwarding member can be given its scrape
  // address before the server runs.
  auto telegraf = NewTelegraf(ctx, cfg.ServiceName, server->BaseURL, log.Base(),
                              cfg.Logger.LogLevel, cfg.Telegraf, std::move(tuning.telegraf));
  if (!telegraf.ok()) return telegraf.err();

  // make_unique cannot reach the private constructor; this function can, as a friend. cfg is moved
  // only here, after its last use above, and StartedAt is taken at this moment, so uptime leaves
  // out the set-up before it.
  std::unique_ptr<Telemetry> t(new Telemetry(std::move(cfg), log));
  t->Server = std::move(server);
  t->MetricManager = std::move(*metrics);
  t->Tracing = std::move(tracing);
  t->HealthCheck = std::move(health);
  t->ServiceDiscovery = std::move(discovery);
  t->Telegraf = std::move(*telegraf);

  // The handler lives in a server that the bundle itself owns, so it borrows a plain pointer. The
  // heap object keeps its address when the unique_ptr is handed to the caller.
  const Telemetry* raw = t.get();
  Error err = t->RegisterEndpoint(
      {"/version", "Show service version",
       [raw](gear::http::RequestContext& c) { return raw->versionEndpoint(c); }, nullptr, ""});
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  // On a listen error t is destroyed with all its members, and the "online" record is not written.
  if (Error e = t->Server->Run()) return e;
  t->Logger.Info().Str("address", t->Server->ListenAddr()).Msg("Telemetry server online");
  return t;
}

// An ordered_json keeps the fields in the order they are assigned here. Uptime is a plain count of
// nanoseconds: 1.5 s is sent as 1500000000.
gear::http::HTTPError Telemetry::versionEndpoint(gear::http::RequestContext& c) const {
  auto uptime = std::chrono::system_clock::now() - StartedAt;
  nlohmann::ordered_json body;
  body["Service"] = Config.ServiceName;
  body["Version"] = Config.BuildInfo.String();
  body["BuildInfo"] = Config.BuildInfo;
  body["Started"] = gear::health::FormatTime(StartedAt);
  body["Uptime"] = std::chrono::duration_cast<std::chrono::nanoseconds>(uptime).count();
  return c.JSON(200, body);
}

void Telemetry::Close() {
  // Tracing writes a record of its own while closing, so it too must come before the flush.
  if (Tracing) Tracing->Close();
  // The checker's last records go through the process-wide logger, ours: flushing ends the log
  // export, so it comes last.
  HealthCheck->Close();
  Logger.Flush();
}

}  // namespace telemetry
