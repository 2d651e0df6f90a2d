#pragma once

// One proxied BGP session: a router's accepted TCP connection relayed byte for byte to the cloud
// over a sequence of data streams, with message counters reconciled whenever a stream is reopened.
//
// Created by Client::StartData and owned by the client's session set until it ends. A session has
// no thread of its own: all of its mutable state belongs to one of the client's event loops, the
// one that serves its router socket. The lookups, the stream loop (open, reconcile, the send step,
// the pause, the drain) and the end are continuations and timers on that loop. Abort, Kill and the
// accessors for the admin views may be called from any thread.
//
// Its parts: the router side (router_side.h) reads and writes the router's socket; each data
// stream (data_stream.h) is a callback-API call whose reactions only hand their events to the
// loop; the ledger (request_ledger.h) keeps the requests and the counters; the buffers come from
// the client's pool (buffer_pool.h). The session here is the state machine that ties them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"
#include "gear/sync/context.h"
#include "gear/sync/event_loop.h"
#include "gear/sync/mutex.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/bgp/ip.h"
#include "pkg/proxy/buffer_pool.h"
#include "pkg/proxy/data_stream.h"
#include "pkg/proxy/md.h"
#include "pkg/proxy/request_ledger.h"
#include "pkg/proxy/router_side.h"
#include "pkg/terminator/utils.h"

namespace grpc {
class Status;
}

namespace peerway::terminator {
class Conn;
}

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

class Client;
class GrpcConn;
class SessionHost;

struct ClientDataMetrics {
  gear::metrics::Gauge Connected;
  gear::metrics::Counter ConnectsTotal;
  gear::metrics::Counter ReconnectsTotal;
  gear::metrics::Counter ErrorsTotal;
  gear::metrics::Counter DeniedErrorsTotal;
  gear::metrics::Counter BlockResponsesTotal;
  gear::metrics::Counter UpstreamMessagesTotal;
  gear::metrics::Counter DownstreamMessagesTotal;
  gear::metrics::Counter UpstreamBytesTotal;
  gear::metrics::Counter DownstreamBytesTotal;
};
GEAR_METRIC_RECORD(ClientDataMetrics, (Connected, help("gRPC data stream is connected")),
                   (ConnectsTotal, help("gRPC data stream connection attempts")),
                   (ReconnectsTotal, help("gRPC data stream reconnection attempts")),
                   (ErrorsTotal, help("Data stream errors")),
                   (DeniedErrorsTotal, help("Unauthenticated responses from server")),
                   (BlockResponsesTotal, help("Block-IP responses from server")),
                   (UpstreamMessagesTotal, help("Messages sent/queued for tx to server")),
                   (DownstreamMessagesTotal, help("Messages received from server")),
                   (UpstreamBytesTotal, help("Bytes sent upstream to server")),
                   (DownstreamBytesTotal, help("Bytes received from server")));

// Timing of the sessions, and what they keep for resends together. The defaults are the
// production values; tests shorten them.
struct DataTiming {
  // Lookups of a session's parameters are retried at this interval ...
  std::chrono::milliseconds fetchRetry{1'000};
  // ... until this long after the first attempt started.
  std::chrono::milliseconds fetchDeadline{60'000};
  // Pause between the end of a data stream and the next lookup.
  std::chrono::milliseconds pause{1'000};
  // How long a stream whose sending side was closed may take to end by itself (the cloud reading
  // what was sent before it) before it is cut.
  std::chrono::milliseconds drain{10'000};
  // What all sessions of the client keep for resends together (see kClientKeepBytes).
  std::size_t clientKeepBytes = kClientKeepBytes;
};

class ClientData final : public std::enable_shared_from_this<ClientData>, DataStream::Owner {
 public:
  ClientData(SessionHost* cli, std::shared_ptr<terminator::Conn> conn);
  ~ClientData();
  ClientData(const ClientData&) = delete;
  ClientData& operator=(const ClientData&) = delete;

  // Cancels the session context: the session ends without waiting for anything.
  void Abort();
  // Closes the router's connection, which makes the session send a KILL and end.
  void Kill();

  // ---- read by the admin views ----
  const bgp::AddrPort& Peer() const;
  std::chrono::system_clock::time_point Since() const { return since; }
  const std::string& SessionID() const { return sessid; }
  // The response headers of the current or last data stream; nothing before the first.
  std::optional<MD> ServerMetadata() const;
  bool StreamConnected() const { return streamConnected.load(); }

  const ClientDataMetrics& MetricsForTest() const { return mets; }
  std::uint64_t CounterUpForTest() const { return ledger.Up(); }
  std::uint64_t CounterDownForTest() const { return ledger.Down(); }

 private:
  friend class Client;
  // A lookup's answer for the next stream.
  struct params {
    std::shared_ptr<const pb::ControlResponse> resp;
    gear::logger::Logger log;  // the session's logger with "device"
  };
  using ParamsThen = std::function<void(gear::errors::Result<params>)>;

  // What the session is waiting for. Each phase has at most one timer running (`timer`).
  enum class Phase {
    kFetching,   // a lookup's answer, or the retry interval after a failed one
    kOpening,    // the stream's response headers (not on the session's first stream)
    kStreaming,  // the stream's turn: the send step (timer: the cut of a write stuck after it)
    kPausing,    // the pause after a turn
    kDraining,   // the cloud ending the call by itself (timer: the drain time)
    kFlushing,   // the cloud's last words reaching the router before the end (timer: the pause)
    kEnding,     // the last stream's end
    kEnded,
  };

  // Steps 2-6 of StartData, after the client made the object. Starts the session on its loop.
  gear::errors::Error start();

  // ---- the session's steps, each run on its loop's thread ----
  // Looks the router up, retrying failed attempts until the fetch deadline; `then` gets the
  // parameters or the error.
  void fetchParams(ParamsThen then);
  void fetchAttempt();
  // An attempt's outcome: the answer (nothing when it failed), and whether this attempt put the
  // request on the control stream.
  void fetchDone(std::shared_ptr<const pb::ControlResponse> resp, bool sent);
  void fetchFailed(const gear::errors::Error& err);
  // The first parameters: takes a pooled connection, lets the loop read the router, opens the
  // first stream.
  void begin(gear::errors::Result<params> p);
  // One pass of the stream loop: the next stream, with parameters fetched again when needed.
  void nextPass();
  void open();
  // ---- the stream's events (DataStream::Owner) ----
  gear::sync::EventLoop& Executor() override { return *loop; }
  // The stream's headers came (or not): reconciliation, then the stream's turn (the session's
  // first stream began its turn when it opened: the cloud's count must be 0).
  void HeadersDone(DataStream& s, bool ok) override;
  // A read of the stream ended: the message's chunks become due to the router. Within a bound its
  // action is carried out and the next read started (afterWrite) before they are written, so that
  // the next message comes in meanwhile; beyond it the stream waits, holding the call, until the
  // router has taken most of it (routerWrote) or the session ends (releasePaused).
  void ReadDone(DataStream& s, bool ok) override;
  // The end of a write: counts it, then goes on with sendNext.
  void WriteDone(DataStream& s, bool ok) override;
  // The call is over.
  void StreamDone(DataStream& s, const grpc::Status& st) override;

  // The cloud's "counter-up" (srv) against ours: false when the session is over.
  bool reconcile(std::uint64_t srv);
  // Ends the turn of stream s (a RESTART, its reads ending, the session ending); the send step
  // ends once no write is in flight, or the call is cut when one is stuck for the drain time.
  void endTurn(DataStream& s);
  // The send step is over: closes our side, then the pause.
  void turnOver();
  void afterPause();
  void afterDrain();
  // The session context ended (posted by its registration): whatever is waited for gives way.
  void onCancelled();
  // Starts the next write when none is in flight and there is something to send; ends the turn
  // when it has ended.
  void sendNext();
  // What goes out next: the request to send again, or a new one of the router's queued reads, or
  // a KILL once the router's side has ended. Nothing when there is nothing to send now.
  const DataRequest* reqRead();
  void afterWrite(DataStream& s);
  void releasePaused();
  // The cloud refused the credentials: tells the operator, counts it and ends the session.
  void refused(const grpc::Status& st);
  // The router's socket took more of what is due: a waiting stream goes on, a flushing end ends.
  void routerWrote();
  // Lets go of the requests the cloud has had long enough on the stream in its turn (see
  // RequestLedger), and waits for the next ones to be old enough.
  void keepNext();
  void keepExpired();
  // Runs a change of the ledger and tells the client's total how much what it keeps changed.
  void keeping(const std::function<void()>& change);
  // The router's side ended while no stream is up and the pooled connection is down: its last
  // bytes cannot reach the cloud before the link heals, so the session ends now rather than then.
  void endIfRouterGone();
  // The end: the pooled connection goes back, the cloud's last words reach the router (when it
  // ended the session), then the stream ends and ended() lets go of everything.
  void finish();
  void cleanup();
  void ended();

  SessionHost* const cli;
  gear::sync::EventLoop* const loop;  // the session's executor: it also serves the router socket
  gear::sync::Context ctx;            // a root of its own: the client ends sessions explicitly
  gear::sync::CancelFunc cancel;
  gear::logger::Logger log;
  ClientDataMetrics mets;
  std::map<std::string, std::string> lbls;
  bool metsRegistered = false;
  const std::shared_ptr<terminator::Conn> conn;
  const std::chrono::system_clock::time_point since;
  const gear::sync::TimePoint started;
  std::string sessid;
  MD md;  // fixed outgoing metadata of every stream

  // The requests and counters: the loop's (its counts may be read from any thread).
  RequestLedger ledger;

  mutable gear::sync::Mutex strM;
  std::optional<MD> smd GEAR_GUARDED_BY(strM);  // published by the loop for the admin views
  std::atomic<bool> streamConnected{false};

  // ---- everything below: the loop's thread only (after start) ----
  Phase phase = Phase::kFetching;
  gear::sync::EventLoop::Timer timer;  // the current phase's wait
  // log with "device": what the stream loop and the stream's reactions log with.
  gear::logger::Logger dlog;
  std::shared_ptr<GrpcConn> gc;  // the pooled connection, from the first lookup's success
  std::optional<params> prm;     // the parameters for the next stream
  bool firstPass = true;
  // The lookup in progress.
  ParamsThen fetchThen;
  gear::sync::TimePoint fetchStart;

  std::shared_ptr<DataStream> stream_;    // the current stream
  DataStream* sending = nullptr;          // the stream in its turn
  const DataRequest* inFlight = nullptr;  // the request being written
  bool inFlightFailed = false;            // a test fault for inFlight
  bool killSent = false;
  bool streamed = false;                   // a stream's headers came at least once
  gear::sync::EventLoop::Timer keepTimer;  // lets go of what the cloud has had long enough

  RouterSide router;
  std::shared_ptr<DataStream> paused;  // the stream waiting for the router
  // Set when the cloud ended the session with KILL: the chunks it sent with it are written to the
  // router before the connection is closed.
  bool drainDown = false;

  // Hands the session context's end to the loop (declared last: released first).
  gear::sync::CancelRegistration onCancel;
};

}  // namespace peerway::proxy
