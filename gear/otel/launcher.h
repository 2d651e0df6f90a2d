#pragma once

// The launcher sets tracing up for a process from a list of options and the standard
// OpenTelemetry environment variables: it builds the OTLP/HTTP trace pipeline (JSON encoding),
// the resource and the propagators, installs them process-wide and returns a shutdown function.
//
// The environment is read first, then the options are applied in order (a later option
// overwrites an earlier one), so options win over variables. Read: OTEL_SERVICE_NAME,
// OTEL_SERVICE_VERSION, OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT,
// OTEL_EXPORTER_OTLP_[TRACES_]INSECURE, OTEL_EXPORTER_OTLP_[TRACES_]HEADERS,
// OTEL_EXPORTER_OTLP_[TRACES_]PROTOCOL (only "http/json" is built), OTEL_PROPAGATORS,
// OTEL_LOG_LEVEL, OTEL_RESOURCE_ATTRIBUTES. Launch runs on the caller's thread, once per process.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/otel/sampler.h"
#include "gear/otel/sdk.h"
#include "gear/otel/trace.h"

namespace gear::otel {

// Where the launcher reports: debug messages, and conditions it would treat as fatal.
class LauncherLogger {
 public:
  virtual ~LauncherLogger() = default;
  virtual void Debugf(const std::string& msg) = 0;
  virtual void Fatalf(const std::string& msg) = 0;
};

struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  // OTLP endpoint for every signal: a URL, or "host:port" (https unless insecure); "stdout://"
  // means a pipeline of its own is installed by the caller.
  std::string ExporterEndpoint;
  // Used when neither ExporterEndpoint nor TracesExporterEndpoint is set.
  std::string DefaultExporterEndpoint;
  bool ExporterEndpointInsecure = false;
  // Sent with every export. Secrets (API keys): never logged.
  std::map<std::string, std::string> Headers;
  bool TracesEnabled = true;
  std::string TracesExporterEndpoint;  // the full traces URL, used as it is
  bool MetricsEnabled = true;          // no metric pipeline is built here; see Launch
  std::string MetricsExporterEndpoint;
  std::string Protocol = "http/json";
  std::string LogLevel = "info";
  std::shared_ptr<LauncherLogger> Logger;  // none: the default logger (SetDefaultLauncherLogger)
  ErrorHandler errorHandler;               // none: the process-wide handler stays
  std::vector<std::string> Propagators = {"tracecontext", "baggage"};
  Attributes ResourceAttributes;
  SamplerPtr Sampler;  // none: every span is sampled
  // Filled by Launch before validation: these settings merged over Resource::FromEnvironment.
  Resource resource;
};

using Option = std::function<void(Config&)>;
using ShutdownFunc = std::function<void()>;

Option WithServiceName(std::string name);
// Sets the service name only when none is set yet (by the environment or an earlier option).
Option WithServiceNameIfEmpty(std::string name);
Option WithServiceVersion(std::string version);
Option WithExporterEndpoint(std::string endpoint);
Option WithDefaultExporterEndpoint(std::string endpoint);
Option WithExporterInsecure(bool insecure);
Option WithHeaders(std::map<std::string, std::string> headers);
Option WithTracesEnabled(bool on);
Option WithTracesExporterEndpoint(std::string endpoint);
Option WithMetricsEnabled(bool on);
Option WithMetricsExporterEndpoint(std::string endpoint);
Option WithLogLevel(std::string level);
Option WithLogger(std::shared_ptr<LauncherLogger> logger);
Option WithErrorHandler(ErrorHandler handler);
Option WithPropagators(std::vector<std::string> names);
Option WithResourceAttributes(Attributes attrs);  // added to those already set
Option WithSampler(SamplerPtr sampler);

// Process-wide launcher settings.
void SetDefaultLauncherLogger(std::shared_ptr<LauncherLogger> logger);
// Called with the final configuration before anything is built; an error stops the launch.
void SetConfigValidationHook(std::function<errors::Error(const Config&)> hook);

// Builds and installs the pipeline. With traces on and an OTLP endpoint, spans go through a
// batching processor to "<endpoint>/v1/traces" (or to TracesExporterEndpoint as it is). Fails on
// an unknown propagator, an unsupported protocol or a malformed endpoint; nothing is installed
// then. The shutdown function flushes and stops the pipeline within 5 s.
errors::Result<ShutdownFunc> Launch(const std::vector<Option>& options);

// The traces URL the configuration exports to; "" when it exports nothing over OTLP.
errors::Result<std::string> TracesURL(const Config& c);

// "1", "t", "T", "TRUE", "true", "True" and the false forms; nothing otherwise.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace gear::otel
