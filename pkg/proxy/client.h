#pragma once

// The session proxy as a whole: configuration, the client's context and task count, and the
// registration of its control channel.
//
// This is the part of the proxy client the control channel builds on. The agent fills the
// configuration members; the client's start-up (or a test) sets up ctx, log, metMan, lbls and
// inst before StartControl. Registration and lookup of the control channel are safe from any
// thread; the client's lock is always taken before the control channel's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/sync/context.h"
#include "gear/sync/wait_group.h"
#include "pkg/proxy/md.h"

namespace gear::metrics {
class Manager;
}

namespace peerway::proxy {

class ClientControl;

// Timing of the control channel. The defaults are the production values; tests shorten them.
struct ControlTiming {
  // Interval of keepalive round trips on an open stream.
  std::chrono::milliseconds keepalive{60'000};
  // Unit of the reconnect back-off: attempt n waits min(n², backoffCapUnits) units.
  std::chrono::milliseconds backoffUnit{1'000};
  std::int64_t backoffCapUnits = 3600;
  // How long a lookup or a keepalive waits for room in the queue and for its answer.
  std::chrono::milliseconds requestTimeout{10'000};
  // Longest single wait for a gRPC connectivity change before checking for cancellation.
  std::chrono::milliseconds statePoll{250};
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- configuration ----
  std::string Target = "localhost:8080";  // "host:port" of the cloud's gRPC service
  bool Insecure = false;                  // plaintext instead of TLS
  std::string Proto = "BGP";              // protocol name sent in lookups
  std::int64_t Multi = 10;                // sessions per pooled gRPC connection
  std::string Email;
  std::string Token;
  std::int64_t SiteID = 0;
  std::int64_t CompanyID = 0;
  std::string Version;
  ControlTiming controlTiming;

  // ---- set up when the client starts ----
  gear::sync::Context ctx = gear::sync::Context::Background();  // the client's context
  gear::sync::CancelFunc cancel;
  gear::logger::Logger log;
  gear::metrics::Manager* metMan = nullptr;
  gear::metrics::Labels lbls;  // "siteid", "cid", "instance"
  std::string inst;            // instance identifier (canonical UUID)
  gear::sync::WaitGroup wg;    // the client's running tasks

  // The credentials and identity sent as stream metadata.
  Identity identity() const;

  // Creates the control channel, registers it and starts its sending task.
  gear::errors::Error StartControl();

  // Registers cc as the client's control channel: the client's context error when it is
  // cancelled, "control service already set" when another one is registered.
  gear::errors::Error ccUp(const std::shared_ptr<ClientControl>& cc);
  // Unregisters cc ("control service not registered" when cc is not the registered one). A
  // channel ending while the client still runs is fatal: the process exits.
  gear::errors::Error ccDown(const ClientControl* cc);
  // The registered control channel, or nothing (before registration and after it ended).
  std::shared_ptr<ClientControl> Control() const;

 private:
  mutable std::mutex mu;
  std::shared_ptr<ClientControl> cc;  // guarded by mu
};

}  // namespace peerway::proxy
