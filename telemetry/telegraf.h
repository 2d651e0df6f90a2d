#pragma once

// The metrics forwarding member of the telemetry bundle: once a minute it scrapes the telemetry
// server's "/metrics", gathers the host's CPU and memory figures and pushes everything to the
// cloud's metrics endpoint as InfluxDB line protocol (or to an OpenTSDB server), tagged with the
// host and service names. It runs the forwarding engine of telemetry/forwarder, configured from
// a configuration text compiled into the program and completed here.
//
// One run task ("telegraf") per member: it waits 3 s, then runs the engine until the context
// given to NewTelegraf ends (or the member is destroyed); it is never restarted.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"
#include "telemetry/forwarder/diagnostics.h"
#include "telemetry/forwarder/plugin.h"

namespace telemetry {

enum class TelegrafOutputFormat : int {
  kHttp = 0,  // "http": HTTP output, InfluxDB line protocol
  kTsdb = 1,  // "tsdb": OpenTSDB output
};
std::string_view TelegrafOutputFormatText(TelegrafOutputFormat f);

struct TelegrafConfig {
  bool Enabled = false;
  std::string HalvexAPIEmail;  // "X-HV-Auth-Email" on every push (HTTP output)
  std::string HalvexAPIToken;  // "X-HV-Auth-API-Token" on every push (HTTP output)
  std::string OutputURL;       // HTTP output: where pushes go; OpenTSDB output: the host
  int OutputPort = 0;          // OpenTSDB output only
  TelegrafOutputFormat OutputFormat = TelegrafOutputFormat::kHttp;
  std::chrono::nanoseconds Timeout{0};  // HTTP request time-out; 0: 20 s
};

// The engine's configuration text as compiled into the program.
extern const std::string_view kTelegrafConfig;

// What tests change; left alone, the production values apply.
struct TelegrafTuning {
  std::chrono::nanoseconds startDelay = std::chrono::seconds(3);
  // Override the configuration text's agent settings when set.
  std::optional<std::chrono::nanoseconds> interval, flushInterval, collectionJitter;
  forwarder::Diagnostics::Sink diagnostics;  // none: standard error
  std::string_view configText = kTelegrafConfig;
  const forwarder::Plugins* plugins = nullptr;  // none: the engine's own
};

namespace forwarder {
class Agent;
}

class Telegraf {
 public:
  ~Telegraf();  // stops the run task and waits for it
  Telegraf(const Telegraf&) = delete;
  Telegraf& operator=(const Telegraf&) = delete;

  const TelegrafConfig& Config() const { return cfg; }
  const forwarder::Agent& AgentForTest() const { return *agent; }

 private:
  friend gear::errors::Result<std::unique_ptr<Telegraf>> NewTelegraf(
      const gear::sync::Context&, std::string_view, std::string_view, const gear::logger::Logger&,
      std::string_view, TelegrafConfig, TelegrafTuning);
  Telegraf() = default;
  void run(const gear::sync::Context& ctx, std::chrono::nanoseconds startDelay);

  TelegrafConfig cfg;
  gear::logger::Logger log;
  std::unique_ptr<forwarder::Agent> agent;
  gear::sync::CancelFunc stop;
  gear::sync::Thread task;
};

// Builds the forwarding member and starts its run task; none when cfg.Enabled is false. The
// scrape URL is baseURL + "/metrics"; the engine's diagnostics are detailed when logLevel is
// exactly "debug" and errors only otherwise. A configuration fault is returned as
// "failed to initialize embedded telegraf: <cause>".
gear::errors::Result<std::unique_ptr<Telegraf>> NewTelegraf(
    const gear::sync::Context& ctx, std::string_view serviceName, std::string_view baseURL,
    const gear::logger::Logger& log, std::string_view logLevel, TelegrafConfig cfg,
    TelegrafTuning tuning = {});

}  // namespace telemetry
