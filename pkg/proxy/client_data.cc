#include "pkg/proxy/client_data.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <span>
#include <utility>

#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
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

std::size_t requestBytes(const pb::DataRequest& m) {
  std::size_t n = 0;
  for (const auto& chunk : m.data()) n += chunk.size();
  return n;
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

// A data stream. The session task opens it; its reactions (on gRPC's threads) and the event loop
// feed it.
// The session task keeps the stream and the session until the stream's OnDone, and lets go of
// them on threads of our own: the last reference to a channel must never be dropped on a gRPC
// callback thread, where destroying the channel tears down the queue that thread is serving.
struct ClientData::stream final : grpc::ClientBidiReactor<pb::DataRequest, pb::DataResponse>,
                                  std::enable_shared_from_this<ClientData::stream> {
  enum class Headers { kWaiting, kArrived, kFailed };

  std::shared_ptr<grpc::Channel> channel;  // keeps the connection up while the call lives
  grpc::ClientContext gctx;
  ClientData* owner = nullptr;
  gear::sync::CancelFunc scancel;       // ends this stream's turn in the stream loop
  bool sendOpen = false;                // session task only: the sending side holds the call open
  std::atomic<bool> reading{false};     // reads were started (set before the first one)
  std::atomic<bool> sendFailed{false};  // a write failed: OnDone reports how the call ended
  pb::DataResponse in;  // the read in progress; its action waits here while the stream is paused

  std::mutex mu;
  std::condition_variable cv;
  Headers headers = Headers::kWaiting;  // guarded by mu
  grpc::Status status;                  // guarded by mu; set by OnDone

  // Declared last so that it goes first: a cancellation must not reach a destroyed stream.
  gear::sync::CancelRegistration cutOnSessionEnd;  // the session context cuts the call

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu);
    headers = ok ? Headers::kArrived : Headers::kFailed;
    cv.notify_all();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      scancel();  // the call is over; OnDone says how
      return;
    }
    owner->ledger.Received();
    owner->mets.DownstreamMessagesTotal.Inc();
    owner->onRead(*this);
  }
  void OnWriteDone(bool ok) override { owner->sendDone(ok); }
  // The last reaction: the session task may destroy the stream as soon as streamDone returns.
  void OnDone(const grpc::Status& st) override { owner->streamDone(*this, st); }
};

struct ClientData::params {
  std::shared_ptr<const pb::ControlResponse> resp;
  gear::logger::Logger log;  // the session's logger with "device"
};

// ---- ClientData ----

ClientData::ClientData(Client* cli, std::shared_ptr<terminator::Conn> conn)
    : cli(cli),
      conn(std::move(conn)),
      since(SysClock::now()),
      started(Clock::now()),
      ledger(cli->Buffers()) {
  std::tie(ctx, cancel) = gear::sync::WithCancel(Context::Background());
}

// Runs on whichever task lets go last, possibly after the client is gone: touches nothing of it.
ClientData::~ClientData() = default;

const bgp::AddrPort& ClientData::Peer() const { return conn->Peer; }

std::optional<MD> ClientData::ServerMetadata() const {
  std::lock_guard lock(strM);
  return smd;
}

void ClientData::Abort() { cancel(); }

void ClientData::Kill() { conn->Close(); }

errors::Error Client::StartData(std::shared_ptr<terminator::Conn> c) {
  auto s = std::make_shared<ClientData>(this, c);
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
  lbls = conn->Labels(cli->lbls);
  if (cli->metMan != nullptr) {
    cli->metMan->MustRegisterLabeledStruct(&mets, lbls);
    metsRegistered = true;
  }

  up = std::make_shared<gear::sync::Chan<BufferPool::Buffer>>(kDataQueueLen);
  md = sessionMD(cli->identity(), sessid, cli->Proto, conn->Peer, conn->Local, log);

  if (auto err = cli->connUp(shared_from_this())) {
    log.Info().Err(err).Msg("Could not register");
    if (metsRegistered) (void)cli->metMan->UnregisterLabeledStruct(&mets, lbls);
    metsRegistered = false;
    cancel();
    return err;
  }
  releaseOnCancel = ctx.OnCancel([this] { releasePaused(); });
  log.Debug().Msg("Starting");
  gear::sync::GoCounted(cli->wg, "proxy-session", [self = shared_from_this()] { self->run(); });
  return {};
}

void ClientData::run() {
  std::shared_ptr<GrpcConn> gc;
  const DataTiming timing = cli->dataTiming;

  auto p = fetchParams();
  if (p.ok()) {
    gc = cli->Pool() != nullptr ? cli->Pool()->Get() : nullptr;
    if (!gc) log.Warn().Msg("Could not get a gRPC connection, aborting");
  }
  if (gc) {
    area = cli->Buffers().Get();
    want = kFirstReadSize;
    // The loop reads the router from here on (the first reads may already be waiting).
    errors::Error err = terminator::ErrNetClosing;
    if (auto fd = conn->TCP().Borrow()) {
      sock.emplace(std::move(*fd));
      err = cli->ioLoop().Add(
          sock->fd(), [this](gear::sync::EventLoop::Ready r) { onSocket(r); }, watch);
    }
    if (err) endReading(err);

    std::optional<params> prm = std::move(*p);
    for (bool first = true; !ctx.Done(); first = false) {
      mets.ConnectsTotal.Inc();
      if (!first) mets.ReconnectsTotal.Inc();
      log.Debug().Msg("Connecting...");
      if (!prm) {
        auto again = fetchParams();
        if (!again.ok()) break;
        prm = std::move(*again);
      }
      dlog = prm->log;

      MD pm = pmd(prm->resp->metadata(), ledger.Up(), ledger.Down(), dlog);
      auto [sctx, scancel] = gear::sync::WithCancel(ctx);
      dlog.Info().Object("client-metadata", mdRedact(pm)).Msg("Opening data stream");

      auto s = std::make_shared<stream>();
      stream_ = s;
      s->scancel = scancel;
      ApplyMetadata(mdJoin(pm, md), s->gctx);
      s->channel = gc->Channel();
      if (!s->channel) {
        dlog.Info().Err(errors::Errorf("connection closed")).Msg("Open failure");
        mets.ErrorsTotal.Inc();
        scancel();
        stream_.reset();
        break;
      }
      // Ending the session cuts its call at once; ending only the stream lets what was already
      // sent reach the cloud first (see the pause and the drain below).
      s->cutOnSessionEnd = ctx.OnCancel([g = &s->gctx] { g->TryCancel(); });
      pb::ProxyService::NewStub(s->channel)->async()->Data(&s->gctx, s.get());
      s->owner = this;
      s->sendOpen = true;
      s->AddHold();  // the sending side; released by closeSending
      wgDown.Add(1);
      s->StartCall();
      bool arrived;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->headers != stream::Headers::kWaiting; });
        arrived = s->headers == stream::Headers::kArrived;
      }
      if (ctx.Done() || !arrived) {
        s->gctx.TryCancel();
        closeSending(*s);
        wgDown.Wait();
        grpc::Status st;
        {
          std::lock_guard lock(s->mu);
          st = s->status;
        }
        if (!ctx.Done() && refusedCredentials(st)) {
          // The cloud refused the credentials at once, without headers.
          refused(st);
        } else {
          dlog.Warn()
              .Err(ctx.Done() ? ctx.Err() : statusError(st))
              .Msg("Could not fetch server headers");
        }
        scancel();
        stream_.reset();
        break;
      }
      const auto& hdrs = s->gctx.GetServerInitialMetadata();
      MD got = serverMD(hdrs);
      dlog.Debug().Object("server-metadata", got).Msg("Fetched server metadata");
      {
        std::lock_guard lock(strM);
        smd = std::move(got);
      }

      if (reconcile(headerCounter(hdrs)) == Next::kLeave) break;  // cleanup ends the stream

      mets.Connected.Set(1);
      streamConnected = true;
      s->reading = true;
      s->StartRead(&s->in);

      const bool killed = grpcUpstream(*s, sctx, scancel);

      dlog.Info().Msg("Closing data stream");
      mets.Connected.Set(0);
      streamConnected = false;

      (void)ctx.WaitFor(timing.pause);
      scancel();
      // Requests counted as sent may still be on their way to the cloud, which reads them until
      // it sees the end of our side: cutting the call now would lose them. Give it time to end.
      {
        auto [dctx, dcancel] = gear::sync::WithTimeout(ctx, timing.drain);
        (void)wgDown.Wait(dctx);
        dcancel();
      }
      s->gctx.TryCancel();
      wgDown.Wait();
      stream_.reset();
      prm.reset();
      if (killed) break;
    }
  }
  if (gc) (void)cli->Pool()->Put(gc);
  cleanup();
}

errors::Result<ClientData::params> ClientData::fetchParams() {
  const DataTiming timing = cli->dataTiming;
  const auto start = Clock::now();
  auto [dctx, dcancel] = gear::sync::WithDeadline(ctx, start + timing.fetchDeadline);
  ClientControl::Fetched f;
  for (;;) {
    auto cc = cli->Control();
    if (cc) f = cc->DbFetch(conn->Peer, conn->Local);
    if (f.resp) break;
    mets.ErrorsTotal.Inc();  // "nil params"
    if (dctx.WaitFor(timing.fetchRetry)) break;
  }
  dcancel();
  if (!f.resp) {
    errors::Error err = dctx.Err();
    if (ctx.Done()) err = ctx.Err();
    log.Warn().Err(err).Msg("Could not fetch params");
    return err;
  }
  const pb::ControlResponse& resp = *f.resp;
  const std::string shown = paramsJSON(resp);
  log.Debug()
      .RawJSON("params", shown)
      .Int("delay_ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())
      .Msg("Fetched params");

  if (resp.action() == pb::CONTROL_ACTION_BLOCK_IP) {
    if (f.sent) {
      log.Info()
          .Uint64("ttl_seconds", resp.ttl_seconds())
          .Uint64("ttl_counter", resp.ttl_counter())
          .Str("device_ip", resp.device_ip())
          .Msg("Deny-listed an INVALID / UNKNOWN device");
    } else {
      log.Debug().Msg("Still blocking invalid device");
    }
    mets.BlockResponsesTotal.Inc();
    return errors::Errorf("unknown device");
  }

  params p;
  p.resp = f.resp;
  p.log = log.With()
              .Str("device", fmt::format("{}:{}:{}-{}", resp.company_id(), resp.device_name(),
                                         resp.device_id(), conn->AFI.String()))
              .Logger();
  return p;
}

ClientData::Next ClientData::reconcile(std::uint64_t srv) {
  const std::uint64_t L = ledger.Up();
  switch (ledger.Reconcile(srv)) {
    case RequestLedger::Reconciled::kContinue:
      return Next::kContinue;
    case RequestLedger::Reconciled::kLeave:
      return Next::kLeave;
    case RequestLedger::Reconciled::kMismatch:
      break;
  }
  dlog.Info()
      .Uint64("cli-counter-up", L)
      .Uint64("srv-counter-up", srv)
      .Msg("counter-up does not match, killing session");
  return Next::kContinue;  // the KILL now pending goes out next
}

bool ClientData::grpcUpstream(stream& s, const Context& sctx,
                              const gear::sync::CancelFunc& scancel) {
  {
    std::lock_guard lock(sendM);
    sending = &s;
    sendCtx = sctx;
    sendOver = false;
    killSent = false;
  }
  // The end of the turn (a RESTART, the session ending) is seen by sendNext between writes.
  gear::sync::CancelRegistration onStreamEnd = sctx.OnCancel([this] { sendNext(); });
  sendNext();
  bool killed;
  {
    std::unique_lock lock(sendM);
    // After a RESTART the stream context ends and the cloud reads what was sent before it ends the
    // call; a write stuck on a cloud that stopped reading gets the call cut after the drain time.
    std::optional<gear::sync::TimePoint> cutAt;
    bool cut = false;
    while (!sendOver) {
      if (const pb::DataRequest* m = std::exchange(startHere, nullptr)) {
        lock.unlock();
        s.StartWrite(m);
        lock.lock();
        continue;
      }
      if (!cut && sctx.Done()) {
        if (!cutAt) cutAt = Clock::now() + cli->dataTiming.drain;
        if (sendCv.wait_until(lock, *cutAt) == std::cv_status::timeout && !sendOver) {
          cut = true;
          lock.unlock();
          s.gctx.TryCancel();
          lock.lock();
        }
      } else {
        sendCv.wait(lock);
      }
    }
    sending = nullptr;
    killed = killSent;
  }
  onStreamEnd.Reset();
  closeSending(s);
  scancel();
  return killed;
}

void ClientData::sendNext() {
  stream* s;
  const pb::DataRequest* m;
  bool tookReads = false;
  bool fail = false;
  bool handOver = false;
  {
    std::lock_guard lock(sendM);
    if (sending == nullptr || sendOver || inFlight != nullptr) return;
    if (sendCtx.Done()) {
      sendOver = true;
      sendCv.notify_all();
      return;
    }
    m = reqRead(tookReads);
    if (m == nullptr) return;
    s = sending;
    inFlight = m;
    const auto fault =
        cli->sendFaultForTest ? cli->sendFaultForTest(*this, *m) : Client::SendFault::kNone;
    fail = fault == Client::SendFault::kBeforeWrite;
    inFlightFailed = fault != Client::SendFault::kNone;
    if (!fail && requestBytes(*m) >= kHandOver) {
      // Serialising and sending a large request takes a while: the session task does it, while
      // the event loop goes on reading and gRPC's threads go on receiving.
      startHere = m;
      handOver = true;
      sendCv.notify_all();
    }
  }
  if (tookReads) {
    // Room in the queue again: a read held back for want of it goes in now.
    bool wake;
    {
      std::lock_guard lock(readM);
      wake = held.has_value();
    }
    if (wake) watch.Wake();
  }
  if (fail) {
    sendDone(false);
    return;
  }
  if (!handOver) s->StartWrite(m);
}

void ClientData::sendDone(bool ok) {
  {
    std::lock_guard lock(sendM);
    const pb::DataRequest& m = *std::exchange(inFlight, nullptr);
    const bool failed = !ok || inFlightFailed;
    const bool killCounted = ledger.WriteDone(m, !failed);
    if (failed) {
      // A failed write only says that the call is over; how it ended comes with OnDone, which
      // logs it.
      mets.ErrorsTotal.Inc();
      if (sending != nullptr) sending->sendFailed = true;
      sendOver = true;
      sendCv.notify_all();
      return;
    }
    mets.UpstreamMessagesTotal.Inc();
    if (killCounted) {
      dlog.Info().Msg("Sent KILL");
      killSent = true;
      sendOver = true;
      sendCv.notify_all();
      return;
    }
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

void ClientData::onRead(stream& s) {
  if (s.in.data_size() > 0) {
    std::unique_lock lock(writeM);
    if (writeClosed) {  // nobody writes to the router any more
      lock.unlock();
      s.scancel();
      return;
    }
    const bool wasIdle = unwritten.empty();
    for (auto& chunk : *s.in.mutable_data()) {
      unwrittenBytes += chunk.size();
      unwritten.push_back(std::move(chunk));
    }
    s.in.clear_data();
    // A small message (a keepalive, an update) is written here, at once; larger ones by the event
    // loop, while gRPC's thread goes on receiving.
    if (wasIdle && unwrittenBytes < kHandOver) {
      writeUnwritten();
    } else {
      watch.Wake();
    }
    if (writeClosed) {
      lock.unlock();
      s.scancel();
      return;
    }
    if (unwrittenBytes > kMaxUnwrittenBytes && s.in.action() != pb::DATA_ACTION_KILL) {
      // Wait until the router has taken most of it; the hold keeps the call until then. (A KILL
      // goes on: the session's end gives the rest time to go out.)
      s.AddHold();
      paused = s.shared_from_this();
      return;
    }
  }
  afterWrite(s);
}

void ClientData::afterWrite(stream& s) {
  const pb::DataAction action = s.in.action();
  if (action == pb::DATA_ACTION_KILL) {
    dlog.Info().Msg("Received KILL, aborting");
    drainDown = true;
    cancel();
    if (auto cc = cli->Control()) cc->DbDrop(conn->Peer, conn->Local);
    s.scancel();
    return;
  }
  if (action == pb::DATA_ACTION_RESTART) {
    // The sending step now closes our side; the cloud reads what was sent before and ends the
    // call, which ends the reads.
    s.scancel();
  } else if (action != pb::DATA_ACTION_UNSPECIFIED) {
    dlog.Error().RawJSON("resp", protoJSON(s.in)).Msg("Unknown action code");
    mets.ErrorsTotal.Inc();
  }
  s.in.Clear();
  s.StartRead(&s.in);
}

void ClientData::releasePaused() {
  std::shared_ptr<stream> s;
  {
    std::lock_guard lock(writeM);
    s = std::move(paused);
  }
  if (s) s->RemoveHold();  // it reads no further; the action of its last message is dropped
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
  s.scancel();
  {
    std::lock_guard lock(s.mu);
    s.status = st;
  }
  wgDown.Done();  // last: the stream and the session may go away from here on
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
    {
      std::lock_guard lock(readM);
      if (held) {
        if (up->TrySend(*held) != gear::sync::SendStatus::kOk) break;  // still full
        held.reset();
        queued = true;
      }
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
    {
      // Under readM: sendNext, having taken from the queue, looks for a held read under it too.
      std::lock_guard lock(readM);
      if (up->TrySend(out) != gear::sync::SendStatus::kOk) {
        held = std::move(out);
        break;
      }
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
  up->Close();  // the sending step turns this into a KILL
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
  written.notify_all();
}

void ClientData::tcpUpstream() {
  std::shared_ptr<stream> s;
  bool closed;
  {
    std::lock_guard lock(writeM);
    if (unwritten.empty()) return;
    writeUnwritten();
    if (!paused || (unwrittenBytes > kMaxUnwrittenBytes && !writeClosed)) return;
    s = std::move(paused);
    closed = writeClosed;
  }
  // After a failed write the stream is let go with what it held, as nothing reaches the router.
  if (!closed) afterWrite(*s);
  s->RemoveHold();
}

void ClientData::cleanup() {
  if (drainDown) {
    // The cloud's last words (a NOTIFICATION, typically) go to the router before it is cut off;
    // a router that does not read gets the pause, then the connection is closed anyway.
    std::unique_lock lock(writeM);
    (void)written.wait_for(lock, cli->dataTiming.pause,
                           [&] { return unwritten.empty() || writeClosed; });
  }
  conn->Close();
  cancel();  // cuts the call and lets go of a stream waiting for room
  if (stream_) {
    closeSending(*stream_);
    stream_.reset();
  }
  wgDown.Wait();
  // From here on the event loop does not touch the session.
  watch.Remove();
  sock.reset();
  {
    std::lock_guard lock(writeM);
    writeClosed = true;
    unwritten.clear();
  }
  cli->Buffers().Put(std::move(area));
  {
    std::lock_guard lock(readM);
    if (held) cli->Buffers().Put(std::move(*held));
    held.reset();
  }
  const auto lasted = Clock::now() - started;
  if (lasted >= std::chrono::seconds(10)) {
    log.Info()
        .Int("duration", std::chrono::duration_cast<std::chrono::seconds>(lasted).count())
        .Msg("Connection closed");
  }
  ledger.Release();
  if (metsRegistered) (void)cli->metMan->UnregisterLabeledStruct(&mets, lbls);
  metsRegistered = false;
  cli->connDown(this);
  // The client's task count drops when the session task returns (GoCounted).
}

}  // namespace peerway::proxy
