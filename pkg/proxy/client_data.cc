#include "pkg/proxy/client_data.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <uuid/uuid.h>

#include <charconv>
#include <utility>

#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/proxy/grpc_status.h"
#include "pkg/proxy/pmd.h"
#include "pkg/terminator/conn.h"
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

}  // namespace

// ---- ClientData ----

ClientData::ClientData(SessionHost* cli, std::shared_ptr<terminator::Conn> conn)
    : cli(cli),
      loop(&cli->ioLoop()),
      conn(std::move(conn)),
      since(SysClock::now()),
      started(Clock::now()),
      router(*this->conn, cli->Buffers(),
             RouterCounters{mets.UpstreamBytesTotal, mets.DownstreamBytesTotal, mets.ErrorsTotal},
             log) {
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
  if (!fetchThen) return;  // the answer to a lookup the session's end gave up on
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
  router.Start(*loop, RouterSide::Events{[this] { sendNext(); }, [this] { routerWrote(); }});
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

  auto channel = gc->Channel();
  if (!channel) {
    dlog.Info().Err(errors::Errorf("connection closed")).Msg("Open failure");
    mets.ErrorsTotal.Inc();
    finish();
    return;
  }
  stream_ = std::make_shared<DataStream>();
  phase = Phase::kOpening;
  stream_->Start(*this, std::move(channel), mdJoin(pm, md), ctx);
  if (streamed) return;  // later streams send after reconciling with the cloud's headers
  // The session's first stream: the cloud has nothing of it, so there is nothing to reconcile and
  // the router's first bytes go out with the stream's headers instead of a round trip later.
  stream_->sentEarly = true;
  phase = Phase::kStreaming;
  sending = stream_.get();
  killSent = false;
  sendNext();
}

void ClientData::HeadersDone(DataStream& s, bool ok) {
  if (ctx.Done() || !ok) {
    // streamDone says why, once the call is over.
    s.headersFailed = true;
    s.Context().TryCancel();
    s.CloseSending();
    return;
  }
  const auto& hdrs = s.Context().GetServerInitialMetadata();
  MD got = serverMD(hdrs);
  dlog.Debug().Object("server-metadata", got).Msg("Fetched server metadata");
  {
    gear::sync::MutexLock lock(strM);
    smd = std::move(got);
  }

  const std::uint64_t srv = headerCounter(hdrs);
  if (s.sentEarly) {
    if (srv != 0) {
      // A count for a session the cloud cannot know; what this stream sent cannot be squared
      // with it.
      dlog.Info()
          .Uint64("cli-counter-up", ledger.Up())
          .Uint64("srv-counter-up", srv)
          .Msg("counter-up does not match, killing session");
      cancel();
      return;
    }
  } else if (!reconcile(srv)) {
    finish();  // ends the stream
    return;
  }

  streamed = true;
  s.reading = true;
  s.ReadNext();
  if (s.turnEnded) return;  // its turn ended before the headers came (a KILL sent, a write failed)
  mets.Connected.Set(1);
  streamConnected = true;
  if (s.sentEarly) return;  // sending already

  phase = Phase::kStreaming;
  sending = &s;
  killSent = false;
  sendNext();
}

bool ClientData::reconcile(std::uint64_t srv) {
  const std::uint64_t L = ledger.Up();
  RequestLedger::Reconciled r{};
  keeping([&] { r = ledger.Reconcile(srv); });
  switch (r) {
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

void ClientData::endTurn(DataStream& s) {
  if (s.turnEnded) return;
  s.turnEnded = true;
  if (&s != sending) return;
  if (inFlight == nullptr) {
    turnOver();
    return;
  }
  // After a RESTART the cloud reads what was sent before it ends the call; a write stuck on a
  // cloud that stopped reading gets the call cut after the drain time.
  timer = loop->After(cli->dataTiming().drain, [g = &s.Context()] { g->TryCancel(); });
}

void ClientData::turnOver() {
  DataStream& s = *std::exchange(sending, nullptr);
  timer.Cancel();
  s.turnEnded = true;
  s.CloseSending();

  dlog.Info().Msg("Closing data stream");
  mets.Connected.Set(0);
  streamConnected = false;

  phase = Phase::kPausing;
  if (ctx.Done()) {
    afterPause();
  } else {
    timer = loop->After(cli->dataTiming().pause, [this] { afterPause(); });
    endIfRouterGone();
  }
}

void ClientData::afterPause() {
  // Requests counted as sent may still be on their way to the cloud, which reads them until it
  // sees the end of our side: cutting the call now would lose them. Give it time to end.
  phase = Phase::kDraining;
  if (stream_->done) {
    afterDrain();
  } else if (ctx.Done()) {
    stream_->Context().TryCancel();  // its end comes soon
  } else {
    timer = loop->After(cli->dataTiming().drain, [g = &stream_->Context()] { g->TryCancel(); });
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
      // Neither a retry nor a lookup under way (which may be waiting for the control stream) holds
      // the end up; the lookup's answer, when it comes, is dropped.
      timer.Cancel();
      if (fetchThen) fetchFailed(ctx.Err());
      break;
    case Phase::kStreaming:
      if (sending != nullptr) endTurn(*sending);
      break;
    case Phase::kPausing:
      if (timer.Cancel()) afterPause();
      break;
    case Phase::kDraining:
      timer.Cancel();
      stream_->Context().TryCancel();
      break;
    default:  // the call is cut already (cutOnSessionEnd); its end moves the session on
      break;
  }
}

void ClientData::sendNext() {
  if (sending == nullptr) {
    if (phase == Phase::kOpening || phase == Phase::kPausing || phase == Phase::kDraining ||
        phase == Phase::kFetching) {
      endIfRouterGone();
    }
    return;
  }
  if (inFlight != nullptr) return;
  DataStream& s = *sending;
  if (s.turnEnded || ctx.Done()) {
    turnOver();
    return;
  }
  const DataRequest* m = reqRead();
  if (m == nullptr) return;
  inFlight = m;
  const Client::SendFault fault = cli->sendFault(*this, *m);
  inFlightFailed = fault != Client::SendFault::kNone;
  if (fault == Client::SendFault::kBeforeWrite) {
    WriteDone(s, false);
    return;
  }
  s.StartWrite(m);
}

void ClientData::WriteDone(DataStream&, bool ok) {
  const DataRequest& m = *std::exchange(inFlight, nullptr);
  const bool failed = !ok || inFlightFailed;
  bool killCounted = false;
  keeping([&] { killCounted = ledger.WriteDone(m, !failed); });
  if (!failed && cli->keptBytes().Value() > static_cast<double>(cli->dataTiming().clientKeepBytes)) {
    keeping([&] { ledger.ReleaseCounted(); });
  }
  if (failed) {
    // A failed write only says that the call is over; how it ended comes with OnDone, which
    // logs it.
    mets.ErrorsTotal.Inc();
    sending->sendFailed = true;
    turnOver();
    return;
  }
  mets.UpstreamMessagesTotal.Inc();
  if (!keepTimer.Pending()) keepNext();
  if (killCounted) {
    dlog.Info().Msg("Sent KILL");
    killSent = true;
    turnOver();
    return;
  }
  sendNext();
}

void ClientData::keepNext() {
  if (auto oldest = ledger.OldestCounted()) {
    keepTimer = loop->After(*oldest + kKeepAfterCounted - Clock::now(), [this] { keepExpired(); });
  }
}

void ClientData::keepExpired() {
  // Only the stream they were counted on having stayed up proves that the cloud has them; after
  // it ended, the next stream's count says what it has.
  if (sending == nullptr || sending->done) return;
  keeping([&] { ledger.ReleaseCountedBefore(Clock::now() - kKeepAfterCounted); });
  keepNext();
}

void ClientData::keeping(const std::function<void()>& change) {
  const std::size_t before = ledger.KeptBytes();
  change();
  const std::size_t now = ledger.KeptBytes();
  if (now != before) cli->keptBytes().Add(static_cast<double>(now) - static_cast<double>(before));
}

void ClientData::endIfRouterGone() {
  if (!router.ReadEnded() || ctx.Done()) return;
  std::shared_ptr<grpc::Channel> ch = gc ? gc->Channel() : nullptr;
  const grpc_connectivity_state st = ch ? ch->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
  if (st == GRPC_CHANNEL_READY) return;
  // Before the first stream a connection still being made is no outage; one that failed is.
  if (!streamed && st != GRPC_CHANNEL_TRANSIENT_FAILURE && st != GRPC_CHANNEL_SHUTDOWN) return;
  log.Info().Msg("Router gone while the cloud is out of reach, ending session");
  cancel();
}

const DataRequest* ClientData::reqRead() {
  if (const DataRequest* again = ledger.Resend()) return again;
  if (!router.HasReads() && !router.ReadEnded()) return nullptr;
  DataRequest& req = ledger.Begin();
  if (router.HasReads()) {
    router.TakeReads(req);
  } else {
    req.set_action(pb::DATA_ACTION_KILL);
  }
  return &req;
}

void ClientData::ReadDone(DataStream& s, bool ok) {
  if (!ok) {
    endTurn(s);  // the call is over; OnDone says how
    return;
  }
  ledger.Received();
  mets.DownstreamMessagesTotal.Inc();
  if (s.in.data_size() > 0) {
    if (router.WriteClosed()) {  // nobody writes to the router any more
      endTurn(s);
      s.RemoveHold();
      return;
    }
    router.Deliver(s.in);
    if (!router.Backlogged()) {
      // The next message comes in while these go out to the router.
      afterWrite(s);
      s.RemoveHold();
      router.Write();
      if (router.WriteClosed()) endTurn(s);
      return;
    }
    router.Write();
    if (router.WriteClosed()) {
      endTurn(s);
      s.RemoveHold();
      return;
    }
    if (router.Backlogged() && s.in.action() != pb::DATA_ACTION_KILL) {
      // Wait until the router has taken most of it; the read's hold keeps the call until then. (A
      // KILL goes on: the session's end gives the rest time to go out.)
      paused = s.shared_from_this();
      return;
    }
  }
  afterWrite(s);
  s.RemoveHold();
}

void ClientData::afterWrite(DataStream& s) {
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
    dlog.Error().RawJSON("resp", protoJSON(s.in.ToProto())).Msg("Unknown action code");
    mets.ErrorsTotal.Inc();
  }
  s.in.Clear();
  s.ReadNext();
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

void ClientData::StreamDone(DataStream& s, const grpc::Status& st) {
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

void ClientData::routerWrote() {
  if (phase == Phase::kFlushing && router.Due() == 0) {
    loop->Post([self = shared_from_this()] {
      if (self->phase == Phase::kFlushing) self->cleanup();
    });
  }
  if (!paused || (router.Backlogged() && !router.WriteClosed())) return;
  std::shared_ptr<DataStream> s = std::move(paused);
  // After a failed write the stream is let go with what it held, as nothing reaches the router.
  if (!router.WriteClosed()) afterWrite(*s);
  s->RemoveHold();
}

void ClientData::finish() {
  if (gc) (void)cli->Pool()->Put(std::exchange(gc, nullptr));
  if (drainDown && router.Due() > 0 && !router.WriteClosed()) {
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
    stream_->CloseSending();
    return;  // streamDone goes on
  }
  ended();
}

void ClientData::ended() {
  phase = Phase::kEnded;
  stream_.reset();
  timer.Cancel();  // also lets go of the loop: the session may outlive it
  keepTimer.Cancel();
  onCancel.Reset();
  // From here on the event loop does not touch the session.
  router.Stop();
  const auto lasted = Clock::now() - started;
  if (lasted >= std::chrono::seconds(10)) {
    log.Info()
        .Int("duration", std::chrono::duration_cast<std::chrono::seconds>(lasted).count())
        .Msg("Connection closed");
  }
  keeping([&] { ledger.Release(); });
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
