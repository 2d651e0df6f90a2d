#pragma once

// The terminator's front object: one listener per configured listen address, one accept loop per
// listener, and one bounded queue of accepted connections for the session proxy. With MD5 support
// on it also owns the doorbell, exposes its knock queue and applies key updates to all listeners.
// Created, run, consumed and closed by the session proxy; Run blocks on the caller's task, the
// other members may be called from any thread.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "gear/metrics/record.h"
#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/wait_group.h"
#include "pkg/terminator/conn.h"
#include "pkg/terminator/door_knock.h"
#include "pkg/terminator/doorbell.h"
#include "pkg/terminator/listener.h"

namespace peerway::terminator {

inline constexpr std::size_t kConnQueueLen = 100;

struct MultiListenerConfig {
  std::vector<std::string> Listen;  // "host:port", IPv6 hosts in brackets
  bool DisableMD5Support = false;   // no doorbell, no just-in-time keys
  std::string KnockInterface;       // capture device; empty: "any"
};
void to_json(nlohmann::ordered_json& j, const MultiListenerConfig& c);

struct MultilistenerMetrics {
  gear::metrics::Gauge Listeners;
  gear::metrics::Counter AcceptedConnsTotal;
  gear::metrics::Counter AcceptErrorsTotal;
};
GEAR_METRIC_RECORD(MultilistenerMetrics, (Listeners, help("Currently active listeners")),
                   (AcceptedConnsTotal, help("Connections accepted across all listeners")),
                   (AcceptErrorsTotal, help("Errors encountered while accepting connections")));

using ConnQueue = gear::sync::Chan<std::shared_ptr<Conn>>;

class MultiListener : public std::enable_shared_from_this<MultiListener> {
 public:
  MultiListener(const MultiListener&) = delete;
  MultiListener& operator=(const MultiListener&) = delete;
  ~MultiListener();

  // Binds every listen address in order and accepts on all of them until ctx is cancelled
  // (which closes the listeners) or every accept loop has failed. A listener that cannot be
  // created fails Run at once; those already started run on until ctx is cancelled.
  gear::errors::Error Run(const gear::sync::Context& ctx);

  // The accepted connections; the consumer owns (and closes) each one it takes.
  std::shared_ptr<ConnQueue> ConnChan() const { return conns_; }
  // The doorbell's knocks; null without MD5 support (a Select never fires on it).
  std::shared_ptr<gear::sync::Chan<DoorKnock>> KnockChan() const;

  // Applies the key (empty: removal) to each listener in creation order; stops at and returns the
  // first error.
  gear::errors::Error SetMD5Password(const DoorKnock& knock, std::string_view password);

  // Stops the doorbell and removes the metrics. The listeners are closed by cancelling Run's
  // context. Idempotent.
  void Close();

  // The listeners created so far, in creation order (a snapshot).
  std::vector<std::shared_ptr<Listener>> Listeners() const;
  const MultilistenerMetrics& Metrics() const { return metrics_; }
  const Doorbell* DoorbellForTest() const { return doorbell_.get(); }

 private:
  friend gear::errors::Result<std::shared_ptr<MultiListener>> NewMultiListener(
      const gear::logger::Logger& log, gear::metrics::Manager& mgr, MultiListenerConfig cfg);
  MultiListener(const gear::logger::Logger& log, gear::metrics::Manager& mgr,
                MultiListenerConfig cfg);
  void handleListener(const gear::sync::Context& ctx, std::shared_ptr<Listener> l);

  using ListenerList = std::vector<std::shared_ptr<Listener>>;

  MultiListenerConfig cfg_;
  gear::logger::Logger log_;
  gear::metrics::Manager* mgr_;
  MultilistenerMetrics metrics_;
  std::unique_ptr<Doorbell> doorbell_;
  std::shared_ptr<ConnQueue> conns_;

  mutable std::mutex mu_;
  // Published whole on every append, so readers iterate a list nobody changes.
  std::shared_ptr<const ListenerList> listeners_;  // guarded by mu_
  // Close each listener when Run's context ends (the accept loops' watchers).
  std::vector<gear::sync::CancelRegistration> watchers_;  // guarded by mu_
  // Cancel the contexts of Run: the destructor stops loops that outlived a failed Run.
  std::vector<gear::sync::CancelFunc> run_cancels_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  gear::sync::WaitGroup loops_;                      // running accept loops
};

// Registers the metrics and, unless MD5 support is disabled, starts the doorbell.
gear::errors::Result<std::shared_ptr<MultiListener>> NewMultiListener(
    const gear::logger::Logger& log, gear::metrics::Manager& mgr, MultiListenerConfig cfg);

}  // namespace peerway::terminator
