#include "pkg/proxy/client_data.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <utility>

#include "gear/metrics/manager.h"
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/proxy/grpc_status.h"
#include "pkg/proxy/pmd.h"
#include "pkg/terminator/conn.h"
#include "pkg/terminator/tcp_conn.h"
#include "pkg/terminator/utils.h"

namespace peerway::proxy {

namespace errors = gear::errors;
using gear::sync::Clock;
using gear::sync::Context;
using SysClock = std::chrono::system_clock;

// ---- helpers shared with the client ----

errors::Result<std::string> newUUID() {
  uuid_t u;
  // uuid_generate_random reads the kernel's random source; it has no error result, but a
  // version-4 UUID must carry its version and variant bits, so check them.
  uuid_generate_random(u);
  if ((u[6] >> 4) != 4 || (u[8] & 0xc0) != 0x80) return errors::Errorf("could not draw a uuid");
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

namespace {

// "counter-up" of the server's headers: 0 when absent, empty or not a decimal number.
std::uint64_t headerCounter(const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  auto it = m.find("counter-up");
  if (it == m.end()) return 0;
  std::uint64_t v = 0;
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return 0;
  return v;
}

std::span<std::byte> bytesOf(std::string& s) {
  return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}
std::span<const std::byte> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads at least this large hand their buffer over whole; smaller ones are copied into a pooled
// buffer of their own size so that a queue of small reads does not pin full-size buffers.
constexpr std::size_t kHandOver = kReadSize / 4;
constexpr std::size_t kFirstReadSize = 4096;
// What the cloud sent and the router's socket has not taken yet, beyond which the stream stops
// reading: enough to keep the socket busy while the next message arrives.
constexpr std::size_t kMaxUnwrittenBytes = 4 * kMaxRequestBytes;

}  // namespace

void batchReads(gear::sync::Chan<BufferPool::Buffer>& q, BufferPool::Buffer first,
                pb::DataRequest& req) {
  std::size_t total = first.size();
  req.add_data(std::move(first));
  while (total < kMaxRequestBytes) {
    auto more = q.TryRecv();
    if (!more) break;
    total += more->size();
    req.add_data(std::move(*more));
  }
}

// ---- one data stream ----

// A data stream: a callback-API call whose reactions, on gRPC's threads, only post their events to
// the session's loop, where the session handles them in order. Each posted event keeps the stream
// alive; the session keeps itself until the stream's OnDone was handled, and lets go of the stream
// on its loop: the last reference to a channel must never be dropped on a gRPC callback thread,
// where destroying the channel tears down the queue that thread is serving.
struct ClientData::stream final : grpc::ClientBidiReactor<pb::DataRequest, pb::DataResponse>,
                                  std::enable_shared_from_this<ClientData::stream> {
  std::shared_ptr<grpc::Channel> channel;  // keeps the connection up while the call lives
  grpc::ClientContext gctx;
  // Set by the loop before the call starts, read by the reactions. gRPC orders the two through its
  // own synchronisation, which ThreadSanitizer cannot see; the release and acquire make the
  // hand-over of the stream (and of what the loop set up before it) visible to it.
  std::atomic<ClientData*> owner{nullptr};
  // The session's loop only:
  bool sendOpen = false;       // the sending side holds the call open
  bool reading = false;        // reads were started
  bool headersFailed = false;  // the call ended before its headers (or the session did)
  bool sendFailed = false;     // a write failed: OnDone reports how the call ended
  bool turnEnded = false;      // the stream's turn is over: nothing new is sent on it
  bool done = false;           // OnDone was handled
  pb::DataResponse in;  // the read in progress; its action waits here while the stream is paused

  // Declared last so that it goes first: a cancellation must not reach a destroyed stream.
  gear::sync::CancelRegistration cutOnSessionEnd;  // the session context cuts the call at once

  void OnReadInitialMetadataDone(bool ok) override {
    post([ok](ClientData& d, stream& s) { d.headersDone(s, ok); });
  }
  // A read that completed holds the call until the loop has started the next one (or let go of
  // the stream): without a read or a hold the call could end, and its operations with it, before
  // the loop comes to it. Writes and the headers are covered by the sending side's hold.
  void OnReadDone(bool ok) override {
    if (ok) AddHold();
    post([ok](ClientData& d, stream& s) { d.readDone(s, ok); });
  }
  void OnWriteDone(bool ok) override {
    post([ok](ClientData& d, stream&) { d.sendDone(ok); });
  }
  // The last reaction.
  void OnDone(const grpc::Status& st) override {
    post([st](ClientData& d, stream& s) { d.streamDone(s, st); });
  }

  template <typename F>
  void post(F f) {
    ClientData* const d = owner.load(std::memory_order_acquire);
    d->loop->Post([d, self = shared_from_this(), f = std::move(f)] { f(*d, *self); });
  }
};

// ---- ClientData ----

ClientData::ClientData(SessionHost* cli, std::shared_ptr<terminator::Conn> conn)
    : cli(cli),
      loop(&cli->ioLoop()),
      conn(std::move(conn)),
      since(SysClock::now()),
      started(Clock::now()),
      ledger(cli->Buffers()) {
  std::tie(ctx, cancel) = gear::sync::WithCancel(Context::Background());
}

// Runs wherever the last reference goes, possibly after the client is gone: touches nothing of it.
ClientData::~ClientData() = default;

const bgp::AddrPort& ClientData::Peer() const { return conn->Peer; }

std::optional<MD> ClientData::ServerMetadata() const {
  gear::sync::MutexLock lock(strM);
  return smd;
}

void ClientData::Abort() { cancel(); }

void ClientData::Kill() { conn->Close(); }

errors::Error Client::StartData(std::shared_ptr<terminator::Conn> c) {
  auto s = std::make_shared<ClientData>(static_cast<SessionHost*>(this), c);
  if (auto err = s->start()) {
    c->Close();
    return err;
  }
  return {};
}

errors::Error ClientData::start() {
  auto id = newUUID();
  if (!id.ok()) return id.err();
  sessid = *id;

  log = conn->Log.With().Str("component", "proxy/client-data").Str("sessid", sessid).Logger();
  lbls = conn->Labels(cli->labels());
  if (cli->metrics() != nullptr) {
    cli->metrics()->MustRegisterLabeledStruct(&mets, lbls);
    metsRegistered = true;
  }

  up = std::make_shared<gear::sync::Chan<BufferPool::Buffer>>(kDataQueueLen);
  md = sessionMD(cli->identity(), sessid, cli->proto(), conn->Peer, conn->Local, log);

  if (auto err = cli->connUp(shared_from_this())) {
    log.Info().Err(err).Msg("Could not register");
    if (metsRegistered) (void)cli->metrics()->UnregisterLabeledStruct(&mets, lbls);
    metsRegistered = false;
    cancel();
    return err;
  }
  log.Debug().Msg("Starting");
  // Counted until ended() has let go of everything of the client's.
  cli->tasks().Add(1);
  onCancel = ctx.OnCancel([weak = weak_from_this(), l = loop] {
    l->Post([weak] {
      if (auto self = weak.lock()) self->onCancelled();
    });
  });
  loop->Post([self = shared_from_this()] {
    self->fetchParams([s = self.get()](errors::Result<params> p) { s->begin(std::move(p)); });
  });
  return {};
}

void ClientData::fetchParams(ParamsThen then) {
  phase = Phase::kFetching;
  fetchThen = std::move(then);
  fetchStart = Clock::now();
  fetchAttempt();
}

void ClientData::fetchAttempt() {
  auto cc = cli->Control();
  if (!cc) {
    fetchDone(nullptr, false);
    return;
  }
  cc->DbFetchAsync(conn->Peer, conn->Local, *loop,
                   [self = shared_from_this()](ClientControl::Fetched f) {
                     self->fetchDone(std::move(f.resp), f.sent);
                   });
}

void ClientData::fetchDone(std::shared_ptr<const pb::ControlResponse> resp, bool sent) {
  const DataTiming& timing = cli->dataTiming();
  if (!resp) {
    mets.ErrorsTotal.Inc();  // "nil params"
    // An attempt already running is not cut short by the deadline or the session's end; the next
    // one is not made after them.
    const auto left = fetchStart + timing.fetchDeadline - Clock::now();
    if (ctx.Done()) {
      fetchFailed(ctx.Err());
    } else if (left <= timing.fetchRetry) {
      if (left <= gear::sync::Duration::zero()) {
        fetchFailed(errors::kDeadlineExceeded);
      } else {
        timer = loop->After(left, [this] { fetchFailed(errors::kDeadlineExceeded); });
      }
    } else {
      timer = loop->After(timing.fetchRetry, [this] { fetchAttempt(); });
    }
    return;
  }
  const pb::ControlResponse& r = *resp;
  const std::string shown = paramsJSON(r);
  log.Debug()
      .RawJSON("params", shown)
      .Int("delay_ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fetchStart).count())
      .Msg("Fetched params");

  if (r.action() == pb::CONTROL_ACTION_BLOCK_IP) {
    if (sent) {
      log.Info()
          .Uint64("ttl_seconds", r.ttl_seconds())
          .Uint64("ttl_counter", r.ttl_counter())
          .Str("device_ip", r.device_ip())
          .Msg("Deny-listed an INVALID / UNKNOWN device");
    } else {
      log.Debug().Msg("Still blocking invalid device");
    }
    mets.BlockResponsesTotal.Inc();
    std::exchange(fetchThen, nullptr)(errors::Errorf("unknown device"));
    return;
  }

  params p;
  p.log = log.With()
              .Str("device", fmt::format("{}:{}:{}-{}", r.company_id(), r.device_name(),
                                         r.device_id(), conn->AFI.String()))
              .Logger();
  p.resp = std::move(resp);
  std::exchange(fetchThen, nullptr)(std::move(p));
}

void ClientData::fetchFailed(const errors::Error& err) {
  log.Warn().Err(err).Msg("Could not fetch params");
  std::exchange(fetchThen, nullptr)(err);
}

void ClientData::begin(errors::Result<params> p) {
  if (!p.ok()) {
    finish();
    return;
  }
  gc = cli->Pool() != nullptr ? cli->Pool()->Get() : nullptr;
  if (!gc) {
    log.Warn().Msg("Could not get a gRPC connection, aborting");
    finish();
    return;
  }
  area = cli->Buffers().Get();
  want = kFirstReadSize;
  // The loop reads the router from here on (the first reads may already be waiting).
  errors::Error err = terminator::ErrNetClosing;
  if (auto fd = conn->TCP().Borrow()) {
    sock.emplace(std::move(*fd));
    err = loop->Add(
        sock->fd(), [this](gear::sync::EventLoop::Ready r) { onSocket(r); }, watch);
  }
  if (err) endReading(err);
  prm = std::move(*p);
  nextPass();
}

void ClientData::nextPass() {
  if (ctx.Done()) {
    finish();
    return;
  }
  mets.ConnectsTotal.Inc();
  if (!firstPass) mets.ReconnectsTotal.Inc();
  firstPass = false;
  log.Debug().Msg("Connecting...");
  if (prm) {
    open();
    return;
  }
  fetchParams([this](errors::Result<params> p) {
    if (!p.ok()) {
      finish();
      return;
    }
    prm = std::move(*p);
    open();
  });
}

void ClientData::open() {
  dlog = prm->log;
  MD pm = pmd(prm->resp->metadata(), ledger.Up(), ledger.Down(), dlog);
  dlog.Info().Object("client-metadata", mdRedact(pm)).Msg("Opening data stream");

  auto s = std::make_shared<stream>();
  ApplyMetadata(mdJoin(pm, md), s->gctx);
  s->channel = gc->Channel();
  if (!s->channel) {
    dlog.Info().Err(errors::Errorf("connection closed")).Msg("Open failure");
    mets.ErrorsTotal.Inc();
    finish();
    return;
  }
  stream_ = s;
  // Ending the session cuts its call at once; ending only the stream's turn lets what was already
  // sent reach the cloud first (see the pause and the drain).
  s->cutOnSessionEnd = ctx.OnCancel([g = &s->gctx] { g->TryCancel(); });
  pb::ProxyService::NewStub(s->channel)->async()->Data(&s->gctx, s.get());
  s->sendOpen = true;
  s->AddHold();  // the sending side; released by closeSending
  phase = Phase::kOpening;
  s->owner.store(this, std::memory_order_release);
  s->StartCall();
}

void ClientData::headersDone(stream& s, bool ok) {
  if (ctx.Done() || !ok) {
    // streamDone says why, once the call is over.
    s.headersFailed = true;
    s.gctx.TryCancel();
    closeSending(s);
    return;
  }
  const auto& hdrs = s.gctx.GetServerInitialMetadata();
  MD got = serverMD(hdrs);
  dlog.Debug().Object("server-metadata", got).Msg("Fetched server metadata");
  {
    gear::sync::MutexLock lock(strM);
    smd = std::move(got);
  }

  if (!reconcile(headerCounter(hdrs))) {
    finish();  // ends the stream
    return;
  }

  mets.Connected.Set(1);
  streamConnected = true;
  s.reading = true;
  s.StartRead(&s.in);

  phase = Phase::kStreaming;
  sending = &s;
  killSent = false;
  sendNext();
}

bool ClientData::reconcile(std::uint64_t srv) {
  const std::uint64_t L = ledger.Up();
  switch (ledger.Reconcile(srv)) {
    case RequestLedger::Reconciled::kContinue:
      return true;
    case RequestLedger::Reconciled::kLeave:
      return false;
    case RequestLedger::Reconciled::kMismatch:
      break;
  }
  dlog.Info()
      .Uint64("cli-counter-up", L)
      .Uint64("srv-counter-up", srv)
      .Msg("counter-up does not match, killing session");
  return true;  // the KILL now pending goes out next
}

void ClientData::endTurn(stream& s) {
  if (s.turnEnded) return;
  s.turnEnded = true;
  if (&s != sending) return;
  if (inFlight == nullptr) {
    turnOver();
    return;
  }
  // After a RESTART the cloud reads what was sent before it ends the call; a write stuck on a
  // cloud that stopped reading gets the call cut after the drain time.
  timer = loop->After(cli->dataTiming().drain, [g = &s.gctx] { g->TryCancel(); });
}

void ClientData::turnOver() {
  stream& s = *std::exchange(sending, nullptr);
  timer.Cancel();
  s.turnEnded = true;
  closeSending(s);

  dlog.Info().Msg("Closing data stream");
  mets.Connected.Set(0);
  streamConnected = false;

  phase = Phase::kPausing;
  if (ctx.Done()) {
    afterPause();
  } else {
    timer = loop->After(cli->dataTiming().pause, [this] { afterPause(); });
  }
}

void ClientData::afterPause() {
  // Requests counted as sent may still be on their way to the cloud, which reads them until it
  // sees the end of our side: cutting the call now would lose them. Give it time to end.
  phase = Phase::kDraining;
  if (stream_->done) {
    afterDrain();
  } else if (ctx.Done()) {
    stream_->gctx.TryCancel();  // its end comes soon
  } else {
    timer = loop->After(cli->dataTiming().drain, [g = &stream_->gctx] { g->TryCancel(); });
  }
}

void ClientData::afterDrain() {
  timer.Cancel();
  stream_.reset();
  prm.reset();
  if (killSent) {
    finish();
  } else {
    nextPass();
  }
}

void ClientData::onCancelled() {
  releasePaused();
  switch (phase) {
    case Phase::kFetching:
      // A lookup under way has its answer come; a retry not yet made is not made.
      if (timer.Cancel()) fetchFailed(ctx.Err());
      break;
    case Phase::kStreaming:
      if (sending != nullptr) endTurn(*sending);
      break;
    case Phase::kPausing:
      if (timer.Cancel()) afterPause();
      break;
    case Phase::kDraining:
      timer.Cancel();
      stream_->gctx.TryCancel();
      break;
    default:  // the call is cut already (cutOnSessionEnd); its end moves the session on
      break;
  }
}

void ClientData::sendNext() {
  if (sending == nullptr || inFlight != nullptr) return;
  stream& s = *sending;
  if (s.turnEnded || ctx.Done()) {
    turnOver();
    return;
  }
  bool tookReads = false;
  const pb::DataRequest* m = reqRead(tookReads);
  if (m == nullptr) return;
  inFlight = m;
  const Client::SendFault fault = cli->sendFault(*this, *m);
  inFlightFailed = fault != Client::SendFault::kNone;
  // Room in the queue again: a read held back for want of it goes in now.
  if (tookReads && held) watch.Wake();
  if (fault == Client::SendFault::kBeforeWrite) {
    sendDone(false);
    return;
  }
  s.StartWrite(m);
}

void ClientData::sendDone(bool ok) {
  const pb::DataRequest& m = *std::exchange(inFlight, nullptr);
  const bool failed = !ok || inFlightFailed;
  const bool killCounted = ledger.WriteDone(m, !failed);
  if (failed) {
    // A failed write only says that the call is over; how it ended comes with OnDone, which
    // logs it.
    mets.ErrorsTotal.Inc();
    sending->sendFailed = true;
    turnOver();
    return;
  }
  mets.UpstreamMessagesTotal.Inc();
  if (killCounted) {
    dlog.Info().Msg("Sent KILL");
    killSent = true;
    turnOver();
    return;
  }
  sendNext();
}

void ClientData::closeSending(stream& s) {
  if (!s.sendOpen) return;
  s.sendOpen = false;
  s.StartWritesDone();
  s.RemoveHold();
}

const pb::DataRequest* ClientData::reqRead(bool& tookReads) {
  if (const pb::DataRequest* again = ledger.Resend()) return again;
  const bool ended = up->Closed();  // before the last look: nothing can be queued after it
  auto first = up->TryRecv();
  if (!first && !ended) return nullptr;
  pb::DataRequest& req = ledger.Begin();
  if (first) {
    batchReads(*up, std::move(*first), req);
    tookReads = true;
  } else {
    req.set_action(pb::DATA_ACTION_KILL);
  }
  return &req;
}

void ClientData::readDone(stream& s, bool ok) {
  if (!ok) {
    endTurn(s);  // the call is over; OnDone says how
    return;
  }
  ledger.Received();
  mets.DownstreamMessagesTotal.Inc();
  if (s.in.data_size() > 0) {
    if (writeClosed) {  // nobody writes to the router any more
      endTurn(s);
      s.RemoveHold();
      return;
    }
    for (auto& chunk : *s.in.mutable_data()) {
      unwrittenBytes += chunk.size();
      unwritten.push_back(std::move(chunk));
    }
    s.in.clear_data();
    if (unwrittenBytes <= kMaxUnwrittenBytes) {
      // The next message comes in while these go out to the router.
      afterWrite(s);
      s.RemoveHold();
      writeUnwritten();
      if (writeClosed) endTurn(s);
      return;
    }
    writeUnwritten();
    if (writeClosed) {
      endTurn(s);
      s.RemoveHold();
      return;
    }
    if (unwrittenBytes > kMaxUnwrittenBytes && s.in.action() != pb::DATA_ACTION_KILL) {
      // Wait until the router has taken most of it; the read's hold keeps the call until then. (A
      // KILL goes on: the session's end gives the rest time to go out.)
      paused = s.shared_from_this();
      return;
    }
  }
  afterWrite(s);
  s.RemoveHold();
}

void ClientData::afterWrite(stream& s) {
  const pb::DataAction action = s.in.action();
  if (action == pb::DATA_ACTION_KILL) {
    dlog.Info().Msg("Received KILL, aborting");
    drainDown = true;
    cancel();
    if (auto cc = cli->Control()) cc->DbDrop(conn->Peer, conn->Local);
    endTurn(s);
    return;
  }
  if (action == pb::DATA_ACTION_RESTART) {
    // The send step now closes our side; the cloud reads what was sent before and ends the call,
    // which ends the reads.
    endTurn(s);
  } else if (action != pb::DATA_ACTION_UNSPECIFIED) {
    dlog.Error().RawJSON("resp", protoJSON(s.in)).Msg("Unknown action code");
    mets.ErrorsTotal.Inc();
  }
  s.in.Clear();
  s.StartRead(&s.in);
}

void ClientData::releasePaused() {
  // It reads no further; the action of its last message is dropped.
  if (auto s = std::move(paused)) s->RemoveHold();
}

void ClientData::refused(const grpc::Status& st) {
  dlog.Error().Err(statusError(st)).Msg("Permission denied - CHECK YOUR CREDENTIALS");
  mets.DeniedErrorsTotal.Inc();
  cancel();
}

void ClientData::streamDone(stream& s, const grpc::Status& st) {
  if (s.sendFailed) dlog.Info().Err(statusError(st)).Msg("gRPC send error");
  if (s.reading) {
    if (refusedCredentials(st)) {
      refused(st);
    } else if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) {
      dlog.Debug().Err(statusError(st)).Msg("Recv finished");
    } else {
      dlog.Info().Err(statusError(st)).Msg("Recv error");
      mets.ErrorsTotal.Inc();
    }
  }
  s.done = true;
  endTurn(s);
  if (s.headersFailed) {
    if (!ctx.Done() && refusedCredentials(st)) {
      // The cloud refused the credentials at once, without headers.
      refused(st);
    } else {
      dlog.Warn()
          .Err(ctx.Done() ? ctx.Err() : statusError(st))
          .Msg("Could not fetch server headers");
    }
    stream_.reset();
    finish();
    return;
  }
  if (phase == Phase::kDraining) {
    afterDrain();
  } else if (phase == Phase::kEnding) {
    ended();
  }
}

void ClientData::onSocket(gear::sync::EventLoop::Ready ready) {
  // After a plain edge a short read took all there was; otherwise read until a read finds nothing.
  if (ready.readable || ready.woken) tcpDownstream(ready.woken || ready.hangup);
  if (ready.writable || ready.woken) tcpUpstream();
}

void ClientData::tcpDownstream(bool readToEnd) {
  if (readEnded) return;
  BufferPool& pool = cli->Buffers();
  bool queued = false;
  // One loop serves many sessions: after this many reads in a row the others go first.
  constexpr int kReadsPerTurn = 16;
  int reads = 0;
  for (;;) {
    if (held) {
      if (up->TrySend(*held) != gear::sync::SendStatus::kOk) break;  // still full
      held.reset();
      queued = true;
    }
    if (++reads > kReadsPerTurn) {
      watch.Wake();
      break;
    }
    // Reads start at one page and grow to kReadSize once a read fills the area: growing a string
    // zero-fills it, so an idle session (keepalives only) keeps one page resident, not 128 KiB.
    area.resize(want);
    auto r = conn->TCP().ReadNow(bytesOf(area));
    if (!r.ok()) {
      endReading(r.err());
      queued = true;
      break;
    }
    const std::size_t n = *r;
    if (n == 0) break;  // nothing more until the socket says so
    // A read that did not fill the area took all there was, but for a close or urgent data behind
    // it: what arrives later makes the socket report again, so there is no need for a read that
    // finds nothing.
    const bool drained = !readToEnd && n < want;
    if (n == want) want = kReadSize;
    mets.UpstreamBytesTotal.Add(static_cast<double>(n));
    BufferPool::Buffer out;
    if (n >= kHandOver) {
      area.resize(n);
      out = std::move(area);
      area = pool.Get();
    } else {
      out = pool.Get();
      out.assign(area.data(), n);
    }
    if (up->TrySend(out) != gear::sync::SendStatus::kOk) {
      held = std::move(out);
      break;
    }
    queued = true;
    if (drained) break;
  }
  if (queued) sendNext();
}

void ClientData::endReading(const errors::Error& err) {
  if (!err || errors::Is(err, errors::kEOF)) {
    log.Debug().Msg("TCP connection end");
  } else if (errors::Is(err, terminator::ErrNetClosing)) {
    log.Debug().Msg("TCP read closing");
  } else if (errors::Is(err, terminator::Errno(EPIPE)) ||
             errors::Is(err, terminator::Errno(ECONNRESET))) {
    log.Debug().Msg("TCP client disconnected");
  } else {
    log.Info().Err(err).Msg("TCP read error");
  }
  readEnded = true;
  up->Close();  // the send step turns this into a KILL
  conn->Close();
}

void ClientData::writeUnwritten() {
  while (unwrittenHead < unwritten.size()) {
    const std::string& chunk = unwritten[unwrittenHead];
    auto w = conn->TCP().WriteNow(bytesOf(chunk).subspan(unwrittenOff));
    if (!w.ok()) {
      mets.ErrorsTotal.Inc();
      log.Info().Err(w.err()).Msg("TCP write error");
      writeClosed = true;
      conn->Close();
      break;
    }
    mets.DownstreamBytesTotal.Add(static_cast<double>(*w));
    unwrittenOff += *w;
    unwrittenBytes -= *w;
    if (unwrittenOff < chunk.size()) return;  // the socket is full
    ++unwrittenHead;
    unwrittenOff = 0;
  }
  unwritten.clear();
  unwrittenHead = 0;
  unwrittenOff = 0;
  unwrittenBytes = 0;
  if (phase == Phase::kFlushing) {
    loop->Post([self = shared_from_this()] {
      if (self->phase == Phase::kFlushing) self->cleanup();
    });
  }
}

void ClientData::tcpUpstream() {
  if (unwritten.empty()) return;
  writeUnwritten();
  if (!paused || (unwrittenBytes > kMaxUnwrittenBytes && !writeClosed)) return;
  std::shared_ptr<stream> s = std::move(paused);
  // After a failed write the stream is let go with what it held, as nothing reaches the router.
  if (!writeClosed) afterWrite(*s);
  s->RemoveHold();
}

void ClientData::finish() {
  if (gc) (void)cli->Pool()->Put(std::exchange(gc, nullptr));
  if (drainDown && !unwritten.empty() && !writeClosed) {
    // The cloud's last words (a NOTIFICATION, typically) go to the router before it is cut off;
    // a router that does not read gets the pause, then the connection is closed anyway.
    phase = Phase::kFlushing;
    timer = loop->After(cli->dataTiming().pause, [this] { cleanup(); });
    return;
  }
  cleanup();
}

void ClientData::cleanup() {
  timer.Cancel();
  conn->Close();
  cancel();  // cuts the call
  releasePaused();
  phase = Phase::kEnding;
  if (stream_ && !stream_->done) {
    closeSending(*stream_);
    return;  // streamDone goes on
  }
  ended();
}

void ClientData::ended() {
  phase = Phase::kEnded;
  stream_.reset();
  timer.Cancel();  // also lets go of the loop: the session may outlive it
  onCancel.Reset();
  // From here on the event loop does not touch the session.
  watch.Remove();
  sock.reset();
  writeClosed = true;
  unwritten.clear();
  cli->Buffers().Put(std::move(area));
  if (held) cli->Buffers().Put(std::move(*held));
  held.reset();
  const auto lasted = Clock::now() - started;
  if (lasted >= std::chrono::seconds(10)) {
    log.Info()
        .Int("duration", std::chrono::duration_cast<std::chrono::seconds>(lasted).count())
        .Msg("Connection closed");
  }
  ledger.Release();
  if (metsRegistered) (void)cli->metrics()->UnregisterLabeledStruct(&mets, lbls);
  metsRegistered = false;
  // The client's set lets go of the session in a function of its own, so that the session never
  // goes away under one of its steps.
  loop->Post([self = shared_from_this()] {
    SessionHost* const c = self->cli;
    c->connDown(self.get());
    c->tasks().Done();  // last: the client may go away from here on
  });
}

}  // namespace peerway::proxy
