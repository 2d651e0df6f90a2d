#pragma once

// The agent's one control stream to the cloud: device lookups with a cache, and keepalives.
//
// Created and registered by Client::StartControl and owned by the client. A sending task keeps
// the stream open, reopening it with a growing back-off; each open stream has a receiving task
// (answers fill the cache and wake lookups) and a keepalive task. A lookup waits on an event loop
// (a timer for its timeout, a callback for its answer), not on a thread. DbFetchAsync, DbDrop,
// IsAlive and Status may be called from any thread, DbFetch from any but the client's loops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"
#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/event_loop.h"
#include "gear/sync/signal.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/bgp/ip.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_host.h"

namespace grpc {
class Channel;
class Status;
}  // namespace grpc

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

struct ClientControlMetrics {
  gear::metrics::Gauge Connected;
  gear::metrics::Counter ConnectsTotal;
  gear::metrics::Counter ReconnectsTotal;
  gear::metrics::Counter ErrorsTotal;
  gear::metrics::Counter DeniedErrorsTotal;
  gear::metrics::Counter KeepalivesRxTotal;
  gear::metrics::Counter KeepalivesTxTotal;
  gear::metrics::Counter KeepaliveTimeoutsTotal;
  gear::metrics::Counter RequestsTotal;
  gear::metrics::Counter RequestCacheHitsTotal;
  gear::metrics::Counter RequestErrorsTotal;
  gear::metrics::Counter RequestsSentTotal;
  gear::metrics::Counter RequestTimeoutsTotal;
  gear::metrics::Counter ResponsesReceivedTotal;
};
GEAR_METRIC_RECORD(ClientControlMetrics, (Connected, help("gRPC control stream is connected")),
                   (ConnectsTotal, help("gRPC control stream connection attempts")),
                   (ReconnectsTotal, help("gRPC control stream reconnection attempts")),
                   (ErrorsTotal, help("Control stream errors")),
                   (DeniedErrorsTotal, help("Unauthenticated responses from server")),
                   (KeepalivesRxTotal, help("Keepalives received")),
                   (KeepalivesTxTotal, help("Keepalives sent")),
                   (KeepaliveTimeoutsTotal, help("Keepalive failures total")),
                   (RequestsTotal, help("Control requests serviced (from cache or via gRPC)")),
                   (RequestCacheHitsTotal, help("Control requests served from cache")),
                   (RequestErrorsTotal, help("Errors making control requests via gRPC")),
                   (RequestsSentTotal, help("Control requests sent to server via gRPC")),
                   (RequestTimeoutsTotal, help("Control request timeouts")),
                   (ResponsesReceivedTotal, help("Control responses received from server")));

// The lookups waiting for the answer to one request: each is told (on its own loop) when it comes.
struct dbWait {
  std::vector<std::function<void()>> answered;
};

// One lookup cache entry. Guarded by the channel's mu.
struct dbEntry {
  std::shared_ptr<const pb::ControlResponse> resp;  // nothing until the first answer
  gear::sync::TimePoint timeout{};                  // expiry; the zero time until then
  std::uint32_t counter = 0;                        // uses left; 0: unlimited
  std::shared_ptr<dbWait> waitch;                   // a request is in flight: who waits for it
};

// What the status view shows.
struct ControlStatus {
  bool connected = false;
  std::chrono::system_clock::time_point since{};  // last change of stream state
  std::uint64_t cnt = 0;                          // messages received on the current stream
  std::chrono::system_clock::time_point sinceKeepaliveRx{};
  std::chrono::system_clock::time_point sinceKeepaliveTx{};
  std::chrono::milliseconds lastKeepaliveLatency{0};  // round trip of the last answered keepalive
};

class ClientControl : public std::enable_shared_from_this<ClientControl> {
 public:
  struct Fetched {
    std::shared_ptr<const pb::ControlResponse> resp;  // nothing: the lookup failed
    bool sent = false;  // this very call put the request on the stream
  };

  // `cli` hosts the channel: it outlives the channel's use of it (client_host.h).
  ClientControl(ControlHost* cli, gear::logger::Logger log);
  ~ClientControl();
  ClientControl(const ClientControl&) = delete;
  ClientControl& operator=(const ClientControl&) = delete;

  // Looks the router at `peer` up for a connection to `local`: from the cache when a live answer
  // is there, else by a request on the stream (merged with one already in flight for the same
  // router), waiting at most the request timeout for room in the queue and for the answer. `done`
  // runs once, on `loop`'s thread, with the outcome; nothing blocks meanwhile (the waits are a
  // timer of the loop). The client's end settles a waiting lookup at once, as a failure.
  void DbFetchAsync(const bgp::AddrPort& peer, const bgp::AddrPort& local,
                    gear::sync::EventLoop& loop, std::function<void(Fetched)> done);
  // The same, waiting for the outcome (on one of the client's loops: never call it on one).
  Fetched DbFetch(const bgp::AddrPort& peer, const bgp::AddrPort& local);
  // A live answer from the cache, at once (counted as a lookup answered by the cache); nothing
  // when the cache has none, and then nothing was asked.
  std::optional<Fetched> DbFetchCached(const bgp::AddrPort& peer, const bgp::AddrPort& local);
  // Forgets the cached answer for the router at `peer`.
  void DbDrop(const bgp::AddrPort& peer, const bgp::AddrPort& local);
  // One keepalive round trip: true when the cloud answered within the request timeout.
  bool IsAlive();
  // Cancels the channel's context, closes its connection and unregisters its metrics. Idempotent.
  void Stop();

  ControlStatus Status() const;
  const ClientControlMetrics& MetricsForTest() const { return mets; }
  std::size_t CacheSizeForTest() const;

 private:
  friend class Client;
  struct stream;
  struct lookup;

  // Started by Client::StartControl.
  gear::errors::Error start(std::shared_ptr<grpc::Channel> conn);
  void sendLoop();
  // One stream, from open to close; false when the channel's context ended.
  void runStream(const MD& omd, std::shared_ptr<grpc::Channel> conn);
  void recvLoop(std::shared_ptr<stream> s, gear::sync::CancelFunc cancelStream);
  void keepaliveLoop(gear::sync::Context streamCtx, gear::sync::CancelFunc cancelStream);
  void onResponse(pb::ControlResponse resp);
  // Logs and counts how a stream ended: its normal end, refused credentials or an error.
  void reportEnd(const grpc::Status& st);

  std::shared_ptr<dbEntry> dbAdd(const std::string& key);  // mu held
  void dbFlush();                                          // mu held
  // When the cache holds a live entry for key, what dbUse gives (nothing when the entry has no
  // answer); nullopt when it does not. mu held.
  std::optional<std::shared_ptr<const pb::ControlResponse>> liveAnswer(const std::string& key);
  // Takes the answer of an entry, applying the use rule; mu held.
  std::shared_ptr<const pb::ControlResponse> dbUse(const std::string& key);
  Fetched fail(std::string_view reason, const bgp::AddrPort& peer, const bgp::AddrPort& local,
               const std::string& key, const std::shared_ptr<dbEntry>& sender_entry);
  // The steps of a lookup waiting for its answer, on its loop's thread.
  void lookupSend(const std::shared_ptr<lookup>& l);
  void lookupAnswered(const std::shared_ptr<lookup>& l);
  void lookupExpired(const std::shared_ptr<lookup>& l);
  void lookupSettle(lookup& l, Fetched f);
  // Moves the requests of lookups waiting for room into `up`, first come first served, while
  // it has room: the sending task calls it after taking a request out.
  void admitRoomWaiters();

  ControlHost* const cli;
  gear::logger::Logger log;
  ClientControlMetrics mets;
  const ControlTiming timing;
  gear::sync::Context ctx = gear::sync::Context::Background();
  gear::sync::CancelFunc cancel;
  std::atomic<bool> connected{false};
  // Counts the streams that opened: a lookup whose request went out on an earlier one asks again.
  std::atomic<std::uint64_t> streamGen{0};
  std::shared_ptr<gear::sync::Chan<pb::ControlRequest>> up;
  std::once_flag stopped;

  mutable std::mutex mu;
  std::shared_ptr<grpc::Channel> gconn;  // guarded by mu: the channel's own connection
  std::chrono::system_clock::time_point since{};
  std::unordered_map<std::string, std::shared_ptr<dbEntry>> db;
  std::shared_ptr<gear::sync::Signal> ka;  // the keepalive in flight
  std::uint64_t cnt = 0;
  std::chrono::system_clock::time_point sinceKeepaliveRx{};
  std::chrono::system_clock::time_point sinceKeepaliveTx{};
  std::chrono::milliseconds lastKeepaliveLatency{0};
  // Lookups waiting for room in `up` (and some that gave up waiting), first come first served.
  // The sending task admits them itself, so that a burst of lookups goes through the queue as
  // fast as the stream takes it, however busy their loops are.
  std::deque<std::shared_ptr<lookup>> roomWaiters;
};

// The bound of the lookup cache.
inline constexpr std::size_t kMaxCacheEntries = 10000;

}  // namespace peerway::proxy
