/*
 * Ties a health checker to the telemetry server: NewHealthCheck creates it and registers its
 * handler, then Start and Close run and stop it.
 */
#include "telemetry/healthcheck.h"

#include <chrono>

#include "gear/precond/precond.h"

namespace telemetry {

std::unique_ptr<HealthCheck> NewHealthCheck(const gear::sync::Context& ctx, Server& server) {
  (void)ctx;  // the checker runs under the context given to Start
  std::unique_ptr<HealthCheck> hc(new HealthCheck());
  hc->checker = gear::health::Checks();
  gear::errors::Error err = server.RegisterEndpoint(
      {"/hc", "Health Check: Inspect the health/state of service components", nullptr,
       hc->checker->Handler(), ""});
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  return hc;
}

void HealthCheck::Start(const gear::sync::Context& ctx) { checker->Start(ctx); }

void HealthCheck::Close() {
  // Built on the background context, so the stop gets its full time even if the context given to
  // Start has already ended.
  auto [ctx, cancel] =
      gear::sync::WithTimeout(gear::sync::Context::Background(), std::chrono::seconds(10));
  checker->Stop(ctx);
  cancel();
}

}  // namespace telemetry
