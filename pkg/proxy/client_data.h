#pragma once

// One proxied BGP session: a router's accepted TCP connection relayed byte for byte to the cloud
// over a sequence of data streams, with message counters reconciled whenever a stream is reopened.
//
// Created by Client::StartData and owned jointly (std::shared_ptr) by the client's session set and
// the session task (lookups and the stream loop). The bytes themselves move without a thread of
// the session's own: the router's socket is served by one of the client's event loops, which reads
// it and writes what the cloud sent when the socket has room, and the data stream is a
// callback-API call whose reactions receive the cloud's messages and send the next request as the
// previous one completes (a large request is started by the session task, so that serialising it
// holds up neither the loop nor gRPC's threads). A session's keepalives thus wake no thread of its
// own. Abort, Kill and the accessors for the admin views may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"
#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/event_loop.h"
#include "gear/sync/wait_group.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/bgp/ip.h"
#include "pkg/proxy/buffer_pool.h"
#include "pkg/proxy/md.h"
#include "pkg/proxy/request_ledger.h"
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

// Timing of the sessions. The defaults are the production values; tests shorten them.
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
};

// Largest single TCP read, and the size at which a request stops taking further queued reads.
inline constexpr std::size_t kReadSize = 131072;
inline constexpr std::size_t kMaxRequestBytes = 1048576;
// Capacity of the upstream queue of a session (reads from the router waiting to go out).
inline constexpr std::size_t kDataQueueLen = 100;

// Builds a request from router reads: `first`, then without waiting those already queued in `q`,
// until the request holds kMaxRequestBytes or more. The buffers are moved into the chunk list.
void batchReads(gear::sync::Chan<BufferPool::Buffer>& q, BufferPool::Buffer first,
                pb::DataRequest& req);

class ClientData : public std::enable_shared_from_this<ClientData> {
 public:
  ClientData(Client* cli, std::shared_ptr<terminator::Conn> conn);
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
  struct stream;
  struct params;
  enum class Next { kContinue, kLeave };

  // Steps 2-6 of StartData, after the client made the object.
  gear::errors::Error start();
  void run();  // the session task
  gear::errors::Result<params> fetchParams();
  // The cloud's "counter-up" (srv) against ours: decides what the new stream sends first.
  Next reconcile(std::uint64_t srv);
  // The stream sending step, run by the session task: hands the stream to sendNext and sendDone
  // and waits until its turn ends (cutting a write that the cloud does not take within the drain
  // time once the turn was ended). True when a KILL was sent.
  bool grpcUpstream(stream& s, const gear::sync::Context& sctx,
                    const gear::sync::CancelFunc& scancel);
  // Starts the next write when none is in flight and there is something to send; ends the turn
  // when the stream context has ended. Called whenever that may have changed, from any thread;
  // a large request is left to the session task to start (startHere).
  void sendNext();
  // The end of a write (OnWriteDone): counts it, then goes on with sendNext.
  void sendDone(bool ok);
  // Ends the sending side of the stream (once).
  void closeSending(stream& s);
  // What goes out next: the request to send again, or a new one of the router's queued reads, or
  // a KILL once the router's side has ended. Nothing when there is nothing to send now;
  // `tookReads` is set when reads were taken from the queue. sendM held.
  const pb::DataRequest* reqRead(bool& tookReads);
  // The stream's receiving side, on gRPC's threads: the chunks of the message in the stream's read
  // buffer are written to the router (a small message at once, a larger one by the event loop),
  // then the message's action is carried out and the next read started (afterWrite). When more than
  // a bound is left unwritten the stream waits, holding the call, until the event loop has written
  // most of it (tcpUpstream) or the session ends (releasePaused).
  void onRead(stream& s);
  void afterWrite(stream& s);
  void releasePaused();
  void streamDone(stream& s, const grpc::Status& st);
  // The cloud refused the credentials: tells the operator, counts it and ends the session.
  void refused(const grpc::Status& st);
  // The event loop's handler for the router's socket.
  void onSocket(gear::sync::EventLoop::Ready ready);
  // Reads what the router sent into the upstream queue, without waiting; stops while the queue is
  // full (until sendNext takes from it) and ends the upstream side at the end of the connection.
  // Without readToEnd it stops at a short read.
  void tcpDownstream(bool readToEnd);
  void endReading(const gear::errors::Error& err);
  // Writes the unwritten chunks to the router as far as the socket takes them; on failure ends
  // writing. writeM held.
  void writeUnwritten();
  // The socket has room again, or onRead left chunks to write: writes them and lets a waiting
  // stream go on.
  void tcpUpstream();
  void cleanup();

  Client* const cli;
  gear::sync::Context ctx;  // a root of its own: the client ends sessions explicitly
  gear::sync::CancelFunc cancel;
  gear::logger::Logger log;
  // log with "device": what the stream loop and the stream's reactions log with. Written by the
  // session task before each stream starts.
  gear::logger::Logger dlog;
  ClientDataMetrics mets;
  std::map<std::string, std::string> lbls;
  bool metsRegistered = false;
  const std::shared_ptr<terminator::Conn> conn;
  const std::chrono::system_clock::time_point since;
  const gear::sync::TimePoint started;
  std::string sessid;
  MD md;  // fixed outgoing metadata of every stream

  // The requests and counters: changed by the session task between streams (reconcile) and by
  // the sending side under sendM while a stream is fed; counter_down by the stream's reactions.
  RequestLedger ledger;

  std::shared_ptr<stream> stream_;  // the current stream; session task only

  mutable std::mutex strM;
  std::optional<MD> smd;  // guarded by strM
  std::atomic<bool> streamConnected{false};

  // Sending: the session task hands the current stream over; reactions and the event loop move it.
  std::mutex sendM;
  std::condition_variable sendCv;              // sendOver, startHere or sendCtx changed
  stream* sending = nullptr;                   // guarded by sendM: the stream being fed
  gear::sync::Context sendCtx;                 // guarded by sendM: its turn
  const pb::DataRequest* inFlight = nullptr;   // guarded by sendM: the request being written
  const pb::DataRequest* startHere = nullptr;  // guarded by sendM: for the session task to start
  bool inFlightFailed = false;                 // guarded by sendM: a test fault for inFlight
  bool sendOver = true;                        // guarded by sendM: the turn has ended
  bool killSent = false;                       // guarded by sendM

  // The router's socket, on one of the client's event loops.
  std::optional<terminator::SharedFd::Use> sock;  // keeps the descriptor valid while watched
  gear::sync::EventLoop::Watch watch;
  // Reading: the event loop's thread only, but for the hand-over of a held read.
  BufferPool::Buffer area;
  std::size_t want = 0;
  bool readEnded = false;
  std::shared_ptr<gear::sync::Chan<BufferPool::Buffer>> up;
  std::mutex readM;
  std::optional<BufferPool::Buffer> held;  // guarded by readM: a read waiting for room in up
  // Writing: from the stream's reactions and the event loop's thread.
  std::mutex writeM;
  std::condition_variable written;     // unwritten became empty or writing ended
  std::vector<std::string> unwritten;  // guarded by writeM: chunks from unwrittenHead on are due
  std::size_t unwrittenHead = 0;       // guarded by writeM
  std::size_t unwrittenOff = 0;        // guarded by writeM: bytes of the head chunk written
  std::size_t unwrittenBytes = 0;      // guarded by writeM: what is due in all
  bool writeClosed = false;            // guarded by writeM: nothing reaches the router any more
  std::shared_ptr<stream> paused;      // guarded by writeM: the stream waiting for the router

  gear::sync::WaitGroup wgDown;  // calls started and not yet done
  // Set when the cloud ended the session with KILL: the chunks it sent with it are written to the
  // router before the connection is closed.
  std::atomic<bool> drainDown{false};
  // Ending the session lets go of a stream waiting for room (declared last: released first).
  gear::sync::CancelRegistration releaseOnCancel;
};

}  // namespace peerway::proxy
