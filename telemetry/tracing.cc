/*
 * Runs the OpenTelemetry set-up at start and keeps the shutdown function it returns, which Close
 * calls later.
 */
#include "telemetry/tracing.h"

#include <string>

#include "gear/otel/otel.h"

namespace telemetry {

std::unique_ptr<Tracing> InitTracing(std::string_view serviceName, std::string_view version,
                                     bool disabled, const Logger& log) {
  log.Info().Msg("Starting otel tracing");
  gear::otel::ShutdownFunc close = gear::otel::ConfigureOpenTelemetry(
      {gear::otel::WithServiceNameIfEmpty(std::string(serviceName)),
       gear::otel::WithServiceVersion(std::string(version)),
       gear::otel::WithTracesEnabled(!disabled), gear::otel::WithMetricsEnabled(false)},
      log.Base());
  return std::make_unique<Tracing>(TracingConfig{disabled}, std::move(close), log);
}

void Tracing::Close() {
  log.Info().Msg("otel shutting down");
  // An empty shutdown function is skipped, while the record above is written either way.
  if (close) close();
}

}  // namespace telemetry
