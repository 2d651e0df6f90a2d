#pragma once

// The session proxy as a whole: it owns the control channel, the pool of shared gRPC connections,
// the set of live sessions and the terminator's multi-listener. Its accept task turns accepted
// BGP connections into sessions and doorbell knocks into just-in-time TCP-MD5 keys.
//
// The agent makes it from a fixed configuration, then calls Start once and Stop once (Stop also
// tolerates a Start that failed half-way). Its sessions and its control channel use it through
// the narrow host interfaces of client_host.h. Registration (ccUp/ccDown, connUp/connDown) and
// the admin views are safe from any thread; the client's lock is always taken before the control
// channel's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"
#include "gear/sync/context.h"
#include "gear/sync/event_loop.h"
#include "gear/sync/mutex.h"
#include "gear/sync/wait_group.h"
#include "pkg/proxy/client_data.h"
#include "pkg/proxy/client_host.h"
#include "pkg/proxy/md.h"
#include "pkg/terminator/multi_listener.h"

namespace gear::metrics {
class Manager;
}
namespace gear::http {
class RequestContext;
class HTTPError;
}  // namespace gear::http
namespace grpc {
class Channel;
}
namespace peerway::admin {
class Server;
}

namespace peerway::proxy {

class ClientControl;
class GrpcPool;

// Timing of the control channel. The defaults are the production values; tests shorten them.
struct ControlTiming {
  // Interval of keepalive round trips on an open stream.
  std::chrono::milliseconds keepalive{60'000};
  // Unit of the reconnect back-off: attempt n waits min(n², backoffCapUnits) units.
  std::chrono::milliseconds backoffUnit{1'000};
  std::int64_t backoffCapUnits = 3600;
  // How long a lookup or a keepalive waits for room in the queue and for its answer.
  std::chrono::milliseconds requestTimeout{10'000};
  // How long a lookup waits for the control stream to be open (and, when the stream its request
  // went out on ended, to be asked again on the next one) before it fails.
  std::chrono::milliseconds lookupConnectWait{60'000};
  // Longest single wait for a gRPC connectivity change before checking for cancellation.
  std::chrono::milliseconds statePoll{250};
};

// The client's own metric record under the client's label set.
struct ClientMetrics {
  // Knocks that left the router without an MD5 key: the lookup failed, the router was refused
  // or the answer carried no key. A router that signs and gets no key knocks again with every
  // SYN it retransmits; an unsigned router knocks once per connection attempt.
  gear::metrics::Counter KnocksWithoutKeyTotal;
  // What the sessions sent and keep until the cloud provably has it, so that a broken connection
  // loses nothing: up to 4 MiB for 25 s after a session last sent.
  gear::metrics::Gauge UpstreamKeptBytes;
};
GEAR_METRIC_RECORD(ClientMetrics,
                   (KnocksWithoutKeyTotal, help("Knocks after which the router has no MD5 key")),
                   (UpstreamKeptBytes,
                    help("Bytes sent to the cloud and kept for a resend until it has them")));

// The proxy client's configuration, fixed when the client is made. The defaults are the
// production values (timings included); tests shorten the timings. The multi-listener's own
// (Listen, DisableMD5Support, KnockInterface) are those of its base.
struct ClientConfig : terminator::MultiListenerConfig {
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
  DataTiming dataTiming;
  // How long Stop gives live sessions to deliver their KILL before cancelling them.
  std::chrono::milliseconds killGrace{1'000};
};

// The sessions and the control channel reach the client only as their host (client_host.h),
// which it is privately.
class Client final : private SessionHost, private ControlHost {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& Config() const { return cfg; }

  // Brings the client up: instance identifier, labels and metrics, the admin views (when an admin
  // server is given), the connection pool, the control channel, the multi-listener and the accept
  // task. On failure everything started so far is stopped again.
  gear::errors::Error Start(const gear::sync::Context& parent, gear::metrics::Manager& metrics,
                            admin::Server* adminServer, const gear::logger::Logger& logger);
  // Ends every session (each first gets killGrace to deliver its KILL), the listeners, the control
  // channel and every task, then closes the pooled connections. Idempotent.
  void Stop();

  // The registered control channel, or nothing (before registration and after it ended).
  std::shared_ptr<ClientControl> Control() const override;

  // ---- admin views: JSON bodies ----
  nlohmann::ordered_json StatusView() const;
  nlohmann::ordered_json SessionsView() const;
  // 400 for a missing or malformed address, 404 when no live session comes from it.
  gear::http::HTTPError SessionView(gear::http::RequestContext& c) const;

  // ---- test hooks (absent in production) ----
  // Consulted before every upstream send of every session: lets a test make a send fail before
  // or after the request went out. May be set, or cleared, while sessions run: a replaced hook is
  // not running any more once the setter returns.
  using SendFault = SessionHost::SendFault;
  using SendFaultFunc = std::function<SendFault(const ClientData& session, const DataRequest& req)>;
  void SetSendFaultForTest(SendFaultFunc f);
  // Called before each control request is written: lets a test end the call under the write.
  // Set before the control channel starts.
  std::function<void(const pb::ControlRequest& req)> beforeControlSendForTest;

  // Sets up what Start does before it starts anything (the context under `parent`, the logger,
  // the metrics manager, the labels), with `instance` as the instance identifier; for tests that
  // run the control channel alone (StartControlForTest).
  void PrepareForTest(const gear::sync::Context& parent, gear::metrics::Manager& metrics,
                      const gear::logger::Logger& logger, std::string instance);
  gear::errors::Error StartControlForTest() { return StartControl(); }
  ControlHost& ControlHostForTest() { return *this; }

  const std::string& InstanceForTest() const { return inst; }
  const gear::metrics::Labels& LabelsForTest() const { return lbls; }
  gear::sync::WaitGroup& TasksForTest() { return wg; }
  GrpcPool* PoolForTest() const { return gpool.get(); }
  std::shared_ptr<terminator::MultiListener> ListenerForTest() const { return multiListener(); }
  const ClientMetrics& MetricsForTest() const { return mets; }
  void HandleKnockForTest(const terminator::DoorKnock& knock) { handleKnock(knock); }
  std::vector<std::shared_ptr<ClientData>> SessionsForTest() const;

 private:
  // ---- the hosts' calls (client_host.h) ----
  gear::sync::EventLoop& ioLoop() override;
  const std::shared_ptr<BufferPool>& Buffers() override { return bpool; }
  GrpcPool* Pool() const override { return gpool.get(); }
  Identity identity() const override;
  const std::string& proto() const override { return cfg.Proto; }
  const DataTiming& dataTiming() const override { return cfg.dataTiming; }
  const ControlTiming& controlTiming() const override { return cfg.controlTiming; }
  const gear::sync::Context& context() const override { return ctx; }
  gear::metrics::Manager* metrics() const override { return metMan; }
  const gear::metrics::Labels& labels() const override { return lbls; }
  gear::metrics::Gauge& keptBytes() override { return mets.UpstreamKeptBytes; }
  gear::sync::WaitGroup& tasks() override { return wg; }
  gear::errors::Error connUp(const std::shared_ptr<ClientData>& s) override;
  void connDown(const ClientData* s) override;
  gear::errors::Error ccUp(const std::shared_ptr<ClientControl>& cc) override;
  gear::errors::Error ccDown(const ClientControl* cc) override;
  SendFault sendFault(const ClientData& session, const DataRequest& req) override;
  void beforeControlSend(const pb::ControlRequest& req) override;

  // Creates the control channel, registers it and starts its sending task.
  gear::errors::Error StartControl();
  // Creates a session for an accepted connection and starts it on one of the client's event
  // loops. On error the connection is closed.
  gear::errors::Error StartData(std::shared_ptr<terminator::Conn> conn);
  // The pool's factory: a lazily dialled connection to Target, or nothing.
  std::shared_ptr<grpc::Channel> newGrpcConnection();

  std::shared_ptr<terminator::MultiListener> multiListener() const;
  void handleConns();
  // A knock: the key from the cached answer at once, else once the cloud answered (on a loop).
  void handleKnock(const terminator::DoorKnock& knock);
  // The lookup's outcome for a knock (nothing: it failed; `sent`: it asked the cloud).
  void knockAnswered(const terminator::DoorKnock& knock,
                     const std::shared_ptr<const pb::ControlResponse>& resp, bool sent);
  // What Start and PrepareForTest set up first: the context under `parent`, the logger, the
  // metrics manager, the instance identifier and the labels.
  void prepare(const gear::sync::Context& parent, gear::metrics::Manager& metrics,
               const gear::logger::Logger& logger, std::string instance);
  void registerViews();
  void unregisterViews();

  const ClientConfig cfg;

  // ---- set up when the client starts ----
  gear::sync::Context ctx = gear::sync::Context::Background();  // the client's context
  gear::sync::CancelFunc cancel;
  gear::logger::Logger log;
  gear::metrics::Manager* metMan = nullptr;
  gear::metrics::Labels lbls;  // "siteid", "cid", "instance"
  std::string inst;            // instance identifier (canonical UUID)
  gear::sync::WaitGroup wg;    // the client's running tasks and live sessions

  admin::Server* adminSrv = nullptr;
  ClientMetrics mets;
  bool metsRegistered = false;
  bool viewsRegistered = false;
  std::unique_ptr<GrpcPool> gpool;
  const std::shared_ptr<BufferPool> bpool = std::make_shared<BufferPool>();
  std::vector<std::unique_ptr<gear::sync::EventLoop>> loops;  // made with the client
  std::atomic<std::size_t> nextLoop{0};

  gear::sync::Mutex sendFaultMu;  // held while the hook runs
  SendFaultFunc sendFaultForTest GEAR_GUARDED_BY(sendFaultMu);

  gear::sync::WaitGroup wgListen;  // the listener task
  std::mutex stopMu;               // serialises Stop
  bool stopped = false;            // guarded by stopMu

  mutable std::mutex mu;
  std::shared_ptr<ClientControl> cc;                                         // guarded by mu
  std::shared_ptr<terminator::MultiListener> listener;                       // guarded by mu
  std::unordered_map<const ClientData*, std::shared_ptr<ClientData>> conns;  // guarded by mu
};

}  // namespace peerway::proxy
