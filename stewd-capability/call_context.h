#pragma once

// The context of one gRPC call on the synchronous API, for code that waits on contexts: it ends
// when the call is cancelled (by the client, its deadline, or the server's stop). That API has no
// cancellation callback, so a watcher thread polls the call while the handler runs. Made and
// dropped on the handler's thread.

#include <grpcpp/server_context.h>

#include "gear/sync/context.h"
#include "gear/sync/thread.h"

namespace stewd {

class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* call);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const gear::sync::Context& Ctx() const { return ctx_; }

 private:
  gear::sync::Context ctx_;
  gear::sync::CancelFunc cancel_;
  gear::sync::Thread watcher_;
};

}  // namespace stewd
