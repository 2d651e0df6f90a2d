#pragma once

// Tracing set-up for the services of the gear family. A *profile* chosen by GEAR_OTEL_PROFILE
// ("gear" by default, "disabled", "honeycomb", "stdout", "zipkin") supplies launcher options and
// may replace the tracer provider afterwards; common options (resource, logger, propagators
// "b3", "tracecontext" and "baggage", sampler from GEAR_OTEL_TRACE_SAMPLE_RATE) come first,
// the caller's options after the profile's. One info record sums the result up:
//   "profile:gear service:peerway-agent version:1.2.3 traces:false metrics:false sampler:none"
//
// A failed set-up never stops the service: ConfigureOpenTelemetry then leaves no-op providers
// and returns a shutdown function that does nothing. Called once per process, on the caller's
// thread; the returned shutdown function is meant to be called once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/otel/launcher.h"

namespace gear::otel {

// Never fails: on any error it writes the warn record "otel configuration error, disabling
// otel.", installs no-op providers and returns a function that does nothing.
ShutdownFunc ConfigureOpenTelemetry(const std::vector<Option>& options, const logger::Logger& log);
errors::Result<ShutdownFunc> ConfigureOpenTelemetryWithErrors(const std::vector<Option>& options,
                                                              const logger::Logger& log);

// Exporter endpoint GEAR_OTEL_HONEYCOMB_ENDPOINT (or the operator's collector) with the headers
// "x-otlp-version" and "x-honeycomb-team" (the API key).
Option WithHoneycomb(const std::string& apiKey);

// The final launcher configuration of the last set-up that reached the launcher.
std::optional<Config> LastConfiguration();

// The launcher's logger and error handler over a gear logger: errors become error records
// "otel error", debug messages debug records, and a message the launcher reports as fatal two
// error records (the process goes on). Thread-safe.
class LoggerAdapter final : public LauncherLogger {
 public:
  LoggerAdapter(std::string name, logger::Logger log)
      : name_(std::move(name)), log_(std::move(log)) {}
  void Debugf(const std::string& msg) override;
  void Fatalf(const std::string& msg) override;
  void Handle(const errors::Error& err) const;

 private:
  std::string name_;
  logger::Logger log_;
};

}  // namespace gear::otel
