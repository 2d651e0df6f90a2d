#include "cmd/peerway-agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "gear/encoding/json/fast_codec.h"
#include "gear/health/health.h"
#include "gear/http/handler.h"
#include "gear/logger/adapter/logstash/logstash.h"
#include "gear/metrics/manager.h"
#include "gear/precond/precond.h"
#include "gear/sync/task_group.h"
#include "gear/sync/thread.h"
#include "gear/version/build_info.h"
#include "pkg/admin/server.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/grpc_log.h"
#include "pkg/stewd/server.h"
#include "telemetry/telemetry.h"

namespace peerway::agent {
namespace {

using gear::errors::Error;
using gear::sync::Context;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A subscription to SIGINT and SIGTERM with room for one: the signals are taken from the
// process's pending set through a signalfd, so they must be blocked in every thread.
class SignalQueue {
 public:
  SignalQueue() {
    sigset_t set = ShutdownSignals();
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SignalQueue() {
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  Error Err() const {
    if (signal_fd_ < 0 || wake_fd_ < 0) {
      return gear::errors::Errorf("cannot subscribe to signals: {}", std::strerror(errno));
    }
    return {};
  }

  // Waits for one signal (true, with its number) or for ctx to end (false).
  bool Wait(const Context& ctx, int* signo) {
    auto wake = ctx.OnCancel([fd = wake_fd_] {
      std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof(one));
    });
    while (!ctx.Done()) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signal_fd_, &info, sizeof(info)) == sizeof(info)) {
          *signo = static_cast<int>(info.ssi_signo);
          return true;
        }
      }
    }
    return false;
  }

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The supervisor integration's server behind the run loop's interface.
class SupervisorCapabilityServer : public CapabilityServer {
 public:
  explicit SupervisorCapabilityServer(std::unique_ptr<::stewd::Server> server)
      : server_(std::move(server)) {}
  Error Run(const Context& ctx) override { return server_->Run(ctx); }

 private:
  std::unique_ptr<::stewd::Server> server_;
};

// What became of the lines offered to the log export, read from the writer at each scrape: an
// operator sees records dropped because the log endpoint is slow or down.
class LogExportCollector : public gear::metrics::Collector {
 public:
  explicit LogExportCollector(std::shared_ptr<gear::logger::adapter::logstash::Writer> w)
      : w_(std::move(w)) {}

  std::vector<gear::metrics::Desc> Describe() const override {
    return {{kName, kHelp, {}, {"outcome"}}};
  }
  std::vector<prometheus::MetricFamily> Collect() const override {
    const auto st = w_->GetStats();
    prometheus::MetricFamily f{kName, kHelp, prometheus::MetricType::Counter, {}};
    for (auto [outcome, n] : {std::pair{"written", st.written},
                              {"buffer_dropped", st.bufferDropped},
                              {"batch_dropped", st.batchDropped},
                              {"closed_dropped", st.closedDropped},
                              {"delivered", st.delivered},
                              {"failed", st.failed}}) {
      prometheus::ClientMetric m;
      m.label.push_back({"outcome", outcome});
      m.counter.value = static_cast<double>(n);
      f.metric.push_back(std::move(m));
    }
    return {std::move(f)};
  }

 private:
  static constexpr const char* kName = "log_export_lines_total";
  static constexpr const char* kHelp =
      "Log records offered to the log export, by outcome: written (taken into its buffer), "
      "buffer_dropped and batch_dropped (no room), closed_dropped (after close), delivered, "
      "failed (the endpoint refused or did not answer)";
  const std::shared_ptr<gear::logger::adapter::logstash::Writer> w_;
};

}  // namespace

Agent::Agent()
    : log(gear::logger::Global()),
      version(gear::version::NewBuildInfo().Version),
      // Made after initServices, from the services it started; the server takes its socket
      // path from the process environment when it runs.
      newCapabilityServer([this] {
        return std::make_unique<SupervisorCapabilityServer>(
            stewd::NewCapabilityServer(*metMan, *health, log));
      }) {}

Agent::~Agent() = default;

void Agent::SetCapabilityServerFactoryForTest(CapabilityServerFactory factory) {
  newCapabilityServer = std::move(factory);
}

int Agent::Run(const Context& parent, const std::vector<std::string>& args, const Environment& env,
               std::ostream& out, std::ostream& err) {
  auto [root, cancel_root] = gear::sync::WithCancel(parent);

  ParseResult parsed = ParseCommandLine(args, env, NewCliVars(gear::version::NewBuildInfo()));
  out << parsed.out << std::flush;
  err << parsed.err << std::flush;
  if (!parsed.config) {
    cancel_root();
    return parsed.exit_status;
  }
  config = std::move(*parsed.config);

  if (Error e = initServices(root)) {
    err << ErrorLine(e.Message()) << std::flush;
    cancel_root();
    return kExitFailure;
  }

  // From here on cleanup runs when Run returns normally.
  SignalQueue signals;
  if (Error e = signals.Err()) {
    err << ErrorLine(e.Message()) << std::flush;
    cancel_root();
    return kExitFailure;
  }
  gear::sync::Thread signal_task =
      gear::sync::Go("signals", [this, &signals, root = root, cancel_root = cancel_root] {
        // One signal is handled; a later one stays pending (blocked) and changes nothing.
        int signo = 0;
        if (!signals.Wait(root, &signo)) return;
        log.Info().Msg("Signal received, triggering shutdown");
        cancel_root();
      });

  initCapabilityServer(env);

  Error group_err;
  {
    gear::sync::TaskGroup group(root);
    group.Go("capability", [this](const Context& ctx) { return runCapabilityServer(ctx); });
    group.Go("terminator", [this](const Context& ctx) { return runTerminator(ctx); });
    group_err = group.Wait();
  }
  if (group_err) {
    // A failed task ends the process at once, without the orderly cleanup.
    err << ErrorLine(group_err.Message()) << std::flush;
    cancel_root();
    return kExitFailure;
  }

  cleanup(err);
  cancel_root();
  return 0;
}

Error Agent::initServices(const Context& ctx) {
  (void)ctx;
  startedAt = std::chrono::system_clock::now();

  // Every record passes the JSON post-processing (kvs summary): the fast codec reads records the
  // same way as the standard one, in about two thirds of the time.
  std::vector<gear::logger::Option> options = {
      gear::logger::WithLevel(config.LogLevel),
      gear::logger::WithJsonCodec(gear::encoding::json::FastCodec())};
  if (config.HumanLogs) options.push_back(gear::logger::WithFormat("text"));
  // Kept for the telemetry bundle's logger: empty when log export is off.
  std::string exportURL, exportEmail, exportToken;
  if (!config.DisableLogExport && !config.LogExportURL.empty()) {
    exportURL = config.LogExportURL;
    exportEmail = config.Email;
    exportToken = config.Token;
    namespace logstash = gear::logger::adapter::logstash;
    logExport = logstash::NewWriter(
        logstash::WithEndpoint(config.LogExportURL), logstash::WithAuth(config.Email, config.Token),
        logstash::WithProcName("peerway-agent"), logstash::WithCloseTimeout(kLogExportCloseBound));
    options.push_back(gear::logger::WithExtraWriters({logExport}));
  }
  gear::logger::LoggerAndFlush built = gear::logger::NewLogger(options);
  log = built.log;
  flushLog = built.flush;
  proxy::RouteGrpcLogs(log);

  log.Info().Object("config", RedactedConfigJSON(config)).Msg("Loaded configuration");

  metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent"),
                                      gear::metrics::WithLogger(log),
                                      gear::metrics::WithLabels({{"version", version}})});
  if (logExport) metMan->MustRegister({std::make_shared<LogExportCollector>(logExport)});

  // The checker's own debug and info records would be noise every 5 s: warnings and up only.
  gear::health::CheckFunc version_check = [info = gear::version::NewBuildInfo()](const Context&) {
    return gear::health::CheckResult{gear::encoding::json::Value(info), {}};
  };
  health = gear::health::Checks({gear::health::WithLogger(log.Level(gear::logger::Level::kWarn)),
                                 gear::health::WithInterval(std::chrono::seconds(5)),
                                 gear::health::CheckWithDetails("version", version_check)});
  health->Start(ctx);

  auto srv = admin::NewServer(ctx, "peerway-agent",
                              fmt::format("{}:{}", config.MetricsAddr, config.MetricsPort), log);
  if (!srv.ok()) return srv.err();
  auto must = [](const Error& e) { gear::precond::CheckNoErr(e, "Unexpected error: {}", e); };
  must(srv.value()->RegisterEndpoint(
      {"/metrics", "Prometheus-style metrics", nullptr, metMan->Handler(), ""}));
  must(srv.value()->RegisterEndpoint({"/hc", "Health Check", nullptr, health->Handler(), ""}));
  must(srv.value()->RegisterEndpoint(
      {"/version", "Show service version",
       [this](gear::http::RequestContext& c) { return versionEndpoint(c); }, nullptr, ""}));
  adminSrv = std::move(srv.value());
  adminTask = gear::sync::Go("admin-server", [this, ctx] {
    if (Error e = adminSrv->Run(ctx); e && !ctx.Done()) {
      log.Error().Err(e).Msg("Admin server failed");
    }
  });

  return initTelegraf(ctx, exportURL, exportEmail, exportToken);
}

Error Agent::initTelegraf(const Context& ctx, const std::string& logExportURL,
                          const std::string& email, const std::string& token) {
  telemetry::Config cfg;
  cfg.BuildInfo = gear::version::NewBuildInfo();
  cfg.Logger = {.LogLevel = config.LogLevel,
                .Humanize = config.HumanLogs,
                .SkipGlobals = false,
                .Logstash = {logExportURL, email, token}};
  cfg.ServiceName = "peerway-agent";
  // Metrics port 0 (any free port, as tests ask) leaves the telemetry port to the kernel too.
  cfg.Server = {"127.0.0.1", config.MetricsPort == 0 ? 0 : config.MetricsPort + 1};
  // Tracing is off in the agent; the set-up still selects its profile and writes its summary.
  cfg.Tracing.Disabled = true;
  cfg.ServiceDiscovery = {.Disabled = true, .BaseMetricsPort = 0};
  cfg.Telegraf = {.Enabled = true,
                  .HalvexAPIEmail = config.Email,
                  .HalvexAPIToken = config.Token,
                  .OutputURL = config.MetricsExportURL,
                  .OutputPort = 0,
                  .OutputFormat = telemetry::TelegrafOutputFormat::kHttp,
                  .Timeout = std::chrono::seconds(20)};
  auto tel = telemetry::NewTelemetry(ctx, std::move(cfg));
  if (!tel.ok()) return tel.err();
  if (Error e = tel.value()->Register(gear::metrics::GathererCollector(metMan->Gatherer()))) {
    log.Warn().Err(e).Msg("Failed to register gear metrics on skein for Telegraf scraping");
  }
  tel.value()->Start(ctx);
  tgTel = std::move(tel.value());
  return {};
}

gear::http::HTTPError Agent::versionEndpoint(gear::http::RequestContext& c) const {
  std::chrono::duration<double> uptime = std::chrono::system_clock::now() - startedAt;
  gear::encoding::json::Value body;
  body["Service"] = "peerway-agent";
  body["Version"] = version;
  body["Started"] = gear::health::FormatTime(startedAt);
  body["UptimeSecs"] = uptime.count();
  return c.JSON(200, body);
}

void Agent::initCapabilityServer(const Environment& env) {
  auto path = env.find("HALVEX_SERVER_SOCKET_PATH");
  if (path == env.end() || path->second.empty()) return;
  capServer = newCapabilityServer();
}

Error Agent::runCapabilityServer(const Context& ctx) {
  if (!capServer) return {};
  log.Info().Msg("Starting halvex agent management server");
  Error e = capServer->Run(ctx);
  log.Info().Msg("Halvex agent management server stopped");
  if (e && !gear::errors::Is(e, gear::errors::kCanceled)) {
    log.Error().Err(e).Msg("Halvex agent management server failed");
    return gear::errors::Wrapf(e, "halvex agent management server failed");
  }
  return {};
}

Error Agent::runTerminator(const Context& ctx) {
  if (Error e = startTerminator(ctx)) {
    // A shutdown that arrives while the proxy is starting is no failure: cleanup stops what
    // was started.
    if (ctx.Done() && gear::errors::Is(e, gear::errors::kCanceled)) return {};
    return e;
  }
  mets.Active.Set(1);
  ctx.Wait();
  mets.Active.Set(0);
  return {};
}

Error Agent::startTerminator(const Context& ctx) {
  lbls = {{"siteid", std::to_string(config.SiteID)}};
  metMan->MustRegisterLabeledStruct(&mets, lbls);
  proxy::ClientConfig c;
  c.Listen = config.Listen;
  c.DisableMD5Support = !config.EnableMd5Support;
  c.KnockInterface = config.Md5ListenInterface;
  c.Target = config.Target;
  c.Insecure = config.Insecure;
  c.Proto = "BGP";
  c.Multi = config.Multi;
  c.Email = config.Email;
  c.Token = config.Token;
  c.CompanyID = config.CompanyID;
  c.SiteID = config.SiteID;
  c.Version = version;
  pxy = std::make_unique<proxy::Client>(std::move(c));
  return pxy->Start(ctx, *metMan, adminSrv.get(), log);
}

void Agent::cleanup(std::ostream& err) {
  // In this order, each step only for a piece that exists: stop the proxy client (returns when
  // its sessions and tasks have ended), unregister mets under lbls, close the telemetry bundle.
  if (pxy) pxy->Stop();
  if (metMan && !lbls.empty()) (void)metMan->UnregisterLabeledStruct(&mets, lbls);
  if (tgTel) tgTel->Close();
  // Last, so that the records of the whole shutdown are exported: a closed writer refuses
  // records, and the logger then writes them nowhere else either.
  if (logExport) {
    if (Error e = logExport->Close()) {
      err << ErrorLine(fmt::format("log export: records of the last {} s may be lost: {}",
                                   kLogExportCloseBound.count() / 1000, e))
          << std::flush;
    }
  }
  if (flushLog) flushLog();
  err.flush();
  std::fflush(stderr);
}

}  // namespace peerway::agent
