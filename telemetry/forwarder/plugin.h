#pragma once

// The plugin interfaces of the forwarding engine. An input gathers metrics when the engine asks;
// an output delivers batches. Each plugin lists its settings (name and where the value goes) so
// that the configuration loader fills them from the configuration text and refuses names that
// no setting takes. Plugins are made by name from a `Plugins` table.
//
// The engine calls one input's Gather from one thread at a time, and one output's Write from one
// thread at a time; different plugins run on different threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "telemetry/forwarder/diagnostics.h"
#include "telemetry/forwarder/metric.h"

namespace telemetry::forwarder {

using Duration = std::chrono::nanoseconds;
using StringMap = std::map<std::string, std::string>;

// Where a setting's value is stored: a bool, an integer, a text, a list of texts, a duration
// ("1m30s", or an integer number of seconds) or a table of texts.
using SettingTarget = std::variant<bool*, std::int64_t*, std::string*, std::vector<std::string>*,
                                   Duration*, StringMap*>;

struct Setting {
  std::string_view name;
  SettingTarget target;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plugin's kind as diagnostics name it, e.g. "prometheus.Prometheus".
  virtual std::string_view Kind() const = 0;
  virtual std::vector<Setting> Settings() = 0;
  // Called once after the settings were loaded and completed, before the engine starts.
  virtual gear::errors::Error Init(const Diagnostics& diag) {
    (void)diag;
    return {};
  }
};

class Input : public Plugin {
 public:
  // Appends this gathering's metrics, stamped with time_ns. An error means that nothing (or only
  // part) of this gathering could be read; what was appended is still delivered.
  virtual gear::errors::Error Gather(const gear::sync::Context& ctx, std::int64_t time_ns,
                                     std::vector<Metric>& out) = 0;
};

class Output : public Plugin {
 public:
  // Delivers the whole batch or fails; on failure the engine keeps the batch for the next flush.
  virtual gear::errors::Error Write(const gear::sync::Context& ctx,
                                    const std::vector<Metric>& batch) = 0;
};

// Plugin constructors by configuration name ("prometheus", "cpu", "mem", "http", "opentsdb").
struct Plugins {
  std::map<std::string, std::function<std::unique_ptr<Input>()>, std::less<>> inputs;
  std::map<std::string, std::function<std::unique_ptr<Output>()>, std::less<>> outputs;
};

// The plugins this engine ships.
const Plugins& BuiltinPlugins();

}  // namespace telemetry::forwarder
