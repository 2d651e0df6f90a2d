/*
 * Turns the member's settings and a built-in TOML text into a configured forwarding engine and
 * runs it on a task of its own. NewTelegraf calls configure, which loads the text, fills in the
 * scrape URL, the output target and the tuning overrides, and returns the first thing that does
 * not fit as an error. The finished configuration moves into the agent, and the run task starts
 * last, once the fields it reads are set. The task waits out the start delay and then stays in the
 * agent until its context ends. The destructor cancels that context and joins the task.
 */
#include "telemetry/telegraf.h"

#include <fmt/format.h>

#include "telemetry/forwarder/agent.h"
#include "telemetry/forwarder/config.h"
#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/outputs.h"

namespace telemetry {

using gear::errors::Error;
using gear::errors::Errorf;

// The "#" lines inside the literal are part of the text the engine parses. The empty `urls` is
// filled by configure, which also relies on an input named "prometheus" and on one output section
// for each format.
const std::string_view kTelegrafConfig = R"toml(
[global_tags]
  # Replaced by the machine's host name (agent.hostname is empty).
  host = "$HOSTNAME"

[agent]
  interval = "1m"
  round_interval = false
  metric_batch_size = 1000
  metric_buffer_limit = 10000
  flush_buffer_when_full = true
  collection_jitter = "1s"
  flush_interval = "1m"
  flush_jitter = "0s"
  precision = "0s"
  hostname = ""
  omit_hostname = false

# Exactly one of the outputs is used: the one the output format names.
[[outputs.http]]
  [outputs.http.headers]

[[outputs.opentsdb]]
  prefix = ""
  debug = false

[[inputs.prometheus]]
  interval = "1m"
  urls = []
  tagexclude = ["url"]

[[inputs.cpu]]
  percpu = true
  totalcpu = true
  collect_cpu_time = true
  report_active = false

[[inputs.mem]]
)toml";

std::string_view TelegrafOutputFormatText(TelegrafOutputFormat f) {
  return f == TelegrafOutputFormat::kTsdb ? "tsdb" : "http";
}

namespace {

// The engine's configuration completed from the member's settings.
gear::errors::Result<forwarder::Config> configure(std::string_view serviceName,
                                                  std::string_view baseURL, bool debug,
                                                  TelegrafConfig& cfg,
                                                  const TelegrafTuning& tuning) {
  forwarder::Config c;
  // Set before loading, so that of the two output sections only the one for this format ends up in
  // c.Outputs; the size check further down depends on it.
  c.OutputFilters = {cfg.OutputFormat == TelegrafOutputFormat::kTsdb ? "opentsdb" : "http"};
  const forwarder::Plugins& plugins =
      tuning.plugins != nullptr ? *tuning.plugins : forwarder::BuiltinPlugins();
  if (Error e = c.LoadConfigData(tuning.configText, plugins)) return e;
  c.Tags["service"] = std::string(serviceName);

  bool found = false;
  for (forwarder::RunningInput& in : c.Inputs) {
    if (in.name != "prometheus") continue;
    // The section name does not prove the plugin's type, because a caller may supply its own
    // plugin table. The cast gives null on a mismatch, which becomes an error here.
    auto* scrape = dynamic_cast<forwarder::PrometheusInput*>(in.plugin.get());
    if (scrape == nullptr) {
      return Errorf("expected 'prometheus.Prometheus' input config, got {}", in.plugin->Kind());
    }
    scrape->urls.push_back(fmt::format("{}/metrics", baseURL));
    found = true;
  }
  if (!found) return Errorf("failed to find prometheus input config");

  // `cfg` is the caller's object, so the 20 s also reach the settings that Config() returns later.
  if (cfg.Timeout == std::chrono::nanoseconds::zero()) cfg.Timeout = std::chrono::seconds(20);
  if (c.Outputs.size() != 1) return Errorf("invalid telegraf output configuration");
  forwarder::Output* out = c.Outputs[0].plugin.get();
  if (cfg.OutputFormat == TelegrafOutputFormat::kTsdb) {
    auto* tsdb = dynamic_cast<forwarder::OpenTSDBOutput*>(out);
    if (tsdb == nullptr)
      return Errorf("expected 'opentsdb.OpenTSDB' output config, got {}", out->Kind());
    tsdb->host = cfg.OutputURL;
    tsdb->port = cfg.OutputPort;
    tsdb->debug = debug;
  } else {
    auto* http = dynamic_cast<forwarder::HttpOutput*>(out);
    if (http == nullptr) return Errorf("expected 'http.HTTP' output config, got {}", out->Kind());
    http->url = cfg.OutputURL;
    http->timeout = cfg.Timeout;
    http->headers["X-HV-Auth-Email"] = cfg.HalvexAPIEmail;
    http->headers["X-HV-Auth-API-Token"] = cfg.HalvexAPIToken;
  }

  // Applied after loading, so a value set here replaces the one from the text.
  if (tuning.interval) c.Agent.interval = *tuning.interval;
  if (tuning.flushInterval) c.Agent.flush_interval = *tuning.flushInterval;
  if (tuning.collectionJitter) c.Agent.collection_jitter = *tuning.collectionJitter;
  // Without this an input with an interval of its own would keep it: the scrape input would still
  // run once a minute even with a tuned interval of 100 ms.
  if (tuning.interval) {
    // The inputs' own intervals follow the shortened one too.
    for (forwarder::RunningInput& in : c.Inputs) in.interval = std::chrono::nanoseconds::zero();
  }
  return c;
}

}  // namespace

gear::errors::Result<std::unique_ptr<Telegraf>> NewTelegraf(
    const gear::sync::Context& ctx, std::string_view serviceName, std::string_view baseURL,
    const gear::logger::Logger& log, std::string_view logLevel, TelegrafConfig cfg,
    TelegrafTuning tuning) {
  // Being disabled is no error: the result is ok and holds a null pointer, so callers must test
  // both.
  if (!cfg.Enabled) return std::unique_ptr<Telegraf>();
  std::unique_ptr<Telegraf> t(new Telegraf());
  t->log = log.With().Str("component", "telegraf").Logger();

  bool debug = logLevel == "debug";
  auto c = configure(serviceName, baseURL, debug, cfg, tuning);
  if (!c.ok()) return Errorf("failed to initialize embedded telegraf: {}", c.err());
  auto agent = forwarder::Agent::New(std::move(c.value()),
                                     forwarder::Diagnostics(debug, std::move(tuning.diagnostics)));
  if (!agent.ok()) return Errorf("failed to initialize embedded telegraf: {}", agent.err());
  t->agent = std::move(agent.value());
  // Moved only now, after configure has filled in the default time-out.
  t->cfg = std::move(cfg);

  // A context derived from the caller's: either the caller's cancellation or this member's own
  // `stop` ends the task.
  auto [runCtx, stop] = gear::sync::WithCancel(ctx);
  t->stop = stop;
  // The task may use this plain pointer because the destructor joins it before the fields are
  // destroyed.
  Telegraf* self = t.get();
  t->task = gear::sync::Go(
      "telegraf", [self, runCtx = runCtx, delay = tuning.startDelay] { self->run(runCtx, delay); });
  return t;
}

// After a failed creation `stop` is unset and no task exists, hence both tests. The cancellation
// must precede the join, or the join would wait for an engine that nobody told to end.
Telegraf::~Telegraf() {
  if (stop) stop();
  if (task.Joinable()) task.Join();
}

void Telegraf::run(const gear::sync::Context& ctx, std::chrono::nanoseconds startDelay) {
  // True means the context ended during the delay; the engine is then never started and nothing is
  // logged.
  if (ctx.WaitFor(std::chrono::duration_cast<gear::sync::Duration>(startDelay))) return;
  log.Info().Msg("Starting embedded telegraf agent");
  Error err = agent->Run(ctx);
  // Cancellation is the normal way for the engine to end, so only other errors are logged. They
  // stop at the log: no caller is waiting for a result.
  if (err && !gear::errors::Is(err, gear::errors::kCanceled)) {
    log.Error().Err(err).Msg("Telegraf agent failed, metrics will not be exported");
  }
}

}  // namespace telemetry
