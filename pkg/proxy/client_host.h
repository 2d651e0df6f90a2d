#pragma once

// What the client's children may use of the client that owns them: a session (`ClientData`) sees
// it as a SessionHost, the control channel (`ClientControl`) as a ControlHost. Client implements
// both privately and hands itself over as one or the other when it creates a child; the children
// reach nothing else of it.
//
// Lifetime: the host outlives every use by a child as long as the child holds a count of tasks()
// (a session from its start until its very last step, the control channel's tasks while they
// run). Every call may be made from any thread unless it says otherwise; the ones that take the
// client's lock (connUp, connDown, ccUp, ccDown, Control) must not be made under the control
// channel's lock, which comes after the client's.

#include <memory>
#include <string>

#include "gear/errors/errors.h"
#include "gear/metrics/metric.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/proxy/md.h"

namespace gear::metrics {
class Manager;
}
namespace gear::sync {
class Context;
class EventLoop;
class WaitGroup;
}  // namespace gear::sync

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

class BufferPool;
class ClientControl;
class ClientData;
class DataRequest;
class GrpcPool;
struct ControlTiming;
struct DataTiming;

// What a session uses of its client.
class SessionHost {
 public:
  // What a test's hook makes of an upstream send (see Client::SetSendFaultForTest).
  enum class SendFault { kNone, kBeforeWrite, kAfterWrite };

  // The event loop to serve a new session's router socket: the client's loops in turn.
  virtual gear::sync::EventLoop& ioLoop() = 0;
  // The read buffers shared by all sessions (also held by the slices gRPC sends from them).
  virtual const std::shared_ptr<BufferPool>& Buffers() = 0;
  // The pool of shared gRPC connections; nothing before the client started.
  virtual GrpcPool* Pool() const = 0;
  // The registered control channel, or nothing.
  virtual std::shared_ptr<ClientControl> Control() const = 0;
  // The credentials and identity sent as stream metadata.
  virtual Identity identity() const = 0;
  // The protocol name sent in lookups and stream metadata.
  virtual const std::string& proto() const = 0;
  virtual const DataTiming& dataTiming() const = 0;
  // Where sessions register their metrics (nothing: they do not), under labels() and their own.
  virtual gear::metrics::Manager* metrics() const = 0;
  virtual const gear::metrics::Labels& labels() const = 0;
  // The client's total of what its sessions keep for resends (RequestLedger::KeptBytes): each
  // session adds what its own changes by.
  virtual gear::metrics::Gauge& keptBytes() = 0;
  // Adds a live session unless the client is stopping (then the context's error).
  virtual gear::errors::Error connUp(const std::shared_ptr<ClientData>& s) = 0;
  // Removes a session from the live set.
  virtual void connDown(const ClientData* s) = 0;
  // The client's count of running tasks: a session holds one from a successful connUp until its
  // last step, which is its Done after connDown (the client may go away from there on).
  virtual gear::sync::WaitGroup& tasks() = 0;
  // The test hook's verdict for a send (kNone without a hook); on the session's loop.
  virtual SendFault sendFault(const ClientData& session, const DataRequest& req) = 0;

 protected:
  ~SessionHost() = default;
};

// What the control channel uses of its client.
class ControlHost {
 public:
  // The client's context: its end ends the channel and settles waiting lookups.
  virtual const gear::sync::Context& context() const = 0;
  virtual const ControlTiming& controlTiming() const = 0;
  // The credentials and identity sent as stream metadata.
  virtual Identity identity() const = 0;
  // The protocol name sent in lookups.
  virtual const std::string& proto() const = 0;
  // One of the client's event loops, for lookups made by a caller that waits.
  virtual gear::sync::EventLoop& ioLoop() = 0;
  // Where the channel registers its metrics (nothing: it does not), under labels().
  virtual gear::metrics::Manager* metrics() const = 0;
  virtual const gear::metrics::Labels& labels() const = 0;
  // The client's count of running tasks: the channel's tasks each hold one.
  virtual gear::sync::WaitGroup& tasks() = 0;
  // Registers cc as the client's control channel: the client's context error when it is
  // cancelled, "control service already set" when another one is registered.
  virtual gear::errors::Error ccUp(const std::shared_ptr<ClientControl>& cc) = 0;
  // Unregisters cc ("control service not registered" when cc is not the registered one). A
  // channel ending while the client still runs is fatal: the process exits.
  virtual gear::errors::Error ccDown(const ClientControl* cc) = 0;
  // Runs the test hook (absent in production) before a control request is written.
  virtual void beforeControlSend(const pb::ControlRequest& req) = 0;

 protected:
  ~ControlHost() = default;
};

}  // namespace peerway::proxy
