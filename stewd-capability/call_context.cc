/*
 * Carries the cancellation of a gRPC server call over to a context, by polling the call from a
 * separate thread.
 */
#include "stewd-capability/call_context.h"

#include <chrono>

namespace stewd {

namespace {
// How soon a cancelled call is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

CallContext::CallContext(grpc::ServerContext* call) {
  std::tie(ctx_, cancel_) = gear::sync::WithCancel(gear::sync::Context::Background());
  watcher_ = gear::sync::Go("capability-call", [ctx = ctx_, cancel = cancel_, call] {
    while (!ctx.WaitFor(kPollInterval)) {
      if (call->IsCancelled()) cancel();
    }
  });
}

CallContext::~CallContext() {
  // Cancelling first ends the watcher's loop; Join then ensures that call is no longer used.
  cancel_();
  watcher_.Join();
}

}  // namespace stewd
