#pragma once

// The engine's configuration: agent settings, global tags, and the configured inputs and outputs,
// loaded from TOML text:
//
//   [global_tags]            host = "$HOSTNAME"
//   [agent]                  interval = "1m"  metric_batch_size = 1000 ...
//   [[inputs.prometheus]]    urls = []  tagexclude = ["url"]
//   [[outputs.http]]         url = "..."  [outputs.http.headers] ...
//
// Durations are texts such as "1m30s", "500ms", "0s" (or integers, in seconds). A section or
// setting that no plugin or agent field takes is refused with its line, so a typo never goes
// unnoticed. With output filters set, only outputs of those names are taken from the text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "telemetry/forwarder/plugin.h"

namespace telemetry::forwarder {

struct AgentConfig {
  Duration interval = std::chrono::seconds(10);  // default gathering interval of inputs
  bool round_interval = true;                    // align gathering to whole intervals
  std::int64_t metric_batch_size = 1000;         // metrics per write
  std::int64_t metric_buffer_limit = 10000;      // waiting metrics; beyond, the oldest are dropped
  bool flush_buffer_when_full = true;            // accepted for compatibility; a full batch is
                                                 // always written at once
  Duration collection_jitter{0};                 // random delay before each gathering
  Duration flush_interval = std::chrono::seconds(10);
  Duration flush_jitter{0};  // random delay before each flush
  Duration precision{0};     // timestamps rounded to it; 0: 1 s for intervals of 1 s and more
  std::string hostname;      // empty: the machine's host name
  bool omit_hostname = false;
};

struct RunningInput {
  std::string name;  // configuration name, e.g. "prometheus"
  std::unique_ptr<Input> plugin;
  Duration interval{0};                 // 0: the agent's interval
  std::vector<std::string> tagexclude;  // tag keys removed from this input's metrics ("*" globs)
};

struct RunningOutput {
  std::string name;
  std::unique_ptr<Output> plugin;
};

struct Config {
  // Names of the outputs to take from the text; empty: all.
  std::vector<std::string> OutputFilters;
  AgentConfig Agent;
  StringMap Tags;  // global tags, on every metric that lacks them
  std::vector<RunningInput> Inputs;
  std::vector<RunningOutput> Outputs;

  // Adds what the text configures to this configuration.
  gear::errors::Error LoadConfigData(std::string_view text,
                                     const Plugins& plugins = BuiltinPlugins());
};

// "1m30s", "250ms", "0s", "1.5s", "2h".
gear::errors::Result<Duration> ParseDuration(std::string_view text);

}  // namespace telemetry::forwarder
