#include "pkg/proxy/client_control.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/proxy/grpc_status.h"
#include "pkg/proxy/key.h"

namespace peerway::proxy {

namespace errors = gear::errors;
using gear::sync::Clock;
using SysClock = std::chrono::system_clock;

namespace {

// The lookup for a router's connection; its tuple is also the cache key.
pb::ControlRequest lookupRequest(const std::string& proto, const bgp::AddrPort& peer,
                                 const bgp::AddrPort& local) {
  pb::ControlRequest req;
  req.set_proto(proto);
  req.set_device_ip(peer.ip.String());
  req.set_device_port(peer.port);
  req.set_proxy_ip(local.ip.String());
  req.set_proxy_port(local.port);
  return req;
}

// Whether the call ended with the cloud's status alone, without headers ("trailers only"), as
// gRPC's callback API tells its reactors.
bool endedWithoutHeaders(grpc::ClientContext& gctx) {
  grpc::ClientBidiReactor<pb::ControlRequest, pb::ControlResponse> probe;
  return probe.InternalTrailersOnly(gctx.c_call());
}

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "Invalid-State";
}

}  // namespace

void ApplyMetadata(const MD& md, grpc::ClientContext& ctx) {
  for (const auto& [k, vals] : md) {
    if (!ValidMetadataKey(k)) continue;
    for (const auto& v : vals) {
      if (ValidMetadataValue(v)) ctx.AddMetadata(k, v);
    }
  }
}

// One open control stream. Shared by the sending task and the stream's receiving task, which may
// still be finishing while the next stream opens.
struct ClientControl::stream {
  // Keeps the connection up while the call lives. Declared first, it goes last: when the channel
  // was stopped meanwhile, its last reference is dropped here, where ThreadSanitizer sees the
  // release, rather than inside gRPC's ClientContext destructor.
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext gctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ControlRequest, pb::ControlResponse>> rw;
  // How the call ended, set by the receiving task before it fires `ended`.
  grpc::Status status;
  gear::sync::Signal ended;
  // Declared last so that it goes first: cancelling must not touch a destroyed gctx.
  gear::sync::CancelRegistration reg;
};

// ---- Client ----

errors::Error Client::StartControl() {
  auto c =
      std::make_shared<ClientControl>(static_cast<ControlHost*>(this),
                                      log.With().Str("component", "proxy/client-control").Logger());
  if (metMan != nullptr) metMan->MustRegisterLabeledStruct(&c->mets, lbls);

  c->log.Info().Str("target", cfg.Target).Msg("Connecting to control stream");
  std::shared_ptr<grpc::Channel> conn = Dial(cfg.Target, cfg.Insecure);
  if (!conn) {
    c->Stop();
    return errors::Errorf("could not dial {}", cfg.Target);
  }
  return c->start(std::move(conn));
}

// ---- ClientControl ----

ClientControl::ClientControl(ControlHost* cli, gear::logger::Logger log)
    : cli(cli), log(std::move(log)), timing(cli->controlTiming()) {}

ClientControl::~ClientControl() = default;

errors::Error ClientControl::start(std::shared_ptr<grpc::Channel> conn) {
  {
    std::lock_guard lock(mu);
    gconn = std::move(conn);
  }
  up = std::make_shared<gear::sync::Chan<pb::ControlRequest>>(10);
  std::tie(ctx, cancel) = gear::sync::WithCancel(cli->context());

  if (auto err = cli->ccUp(shared_from_this())) {
    if (!errors::Is(err, errors::kCanceled)) log.Info().Err(err).Msg("Could not register");
    Stop();
    return err;
  }
  log.Info().Msg("Starting control stream");
  gear::sync::GoCounted(cli->tasks(), "ctl-send",
                        [self = shared_from_this()] { self->sendLoop(); });
  return {};
}

void ClientControl::Stop() {
  std::call_once(stopped, [this] {
    if (cancel) cancel();
    std::shared_ptr<grpc::Channel> conn;
    {
      std::lock_guard lock(mu);
      conn = std::move(gconn);
    }
    conn.reset();
    if (cli->metrics() != nullptr)
      (void)cli->metrics()->UnregisterLabeledStruct(&mets, cli->labels());
  });
}

void ClientControl::sendLoop() {
  const MD omd = md(cli->identity(), log);
  std::shared_ptr<grpc::Channel> conn;
  {
    std::lock_guard lock(mu);
    conn = gconn;
  }
  if (conn) {
    for (std::int64_t attempt = 0; !ctx.Done(); attempt++) {
      mets.ConnectsTotal.Inc();
      if (attempt > 0) {
        log.Info()
            .Int("try", attempt)
            .Str("grpc-state", stateName(conn->GetState(false)))
            .Msg("Re-connecting...");
        mets.ReconnectsTotal.Inc();
        std::int64_t units = attempt >= 64 ? timing.backoffCapUnits
                                           : std::min(attempt * attempt, timing.backoffCapUnits);
        if (ctx.WaitFor(units * timing.backoffUnit)) break;
        grpc_connectivity_state st = conn->GetState(false);
        if (st != GRPC_CHANNEL_IDLE && st != GRPC_CHANNEL_READY) {
          log.Info().Str("grpc-state", stateName(st)).Msg("Waiting for gRPC state change");
          while (!ctx.Done() && !conn->WaitForStateChange(st, SysClock::now() + timing.statePoll)) {
          }
          if (ctx.Done()) break;
        }
      }
      // Requests queued while no stream was open are stale by now, except the newest.
      while (up->Len() > 1) (void)up->TryRecv();
      admitRoomWaiters();

      runStream(omd, conn);

      bool delivered = false;
      {
        std::lock_guard lock(mu);
        if (cnt > 0) {
          cnt = 0;
          dbFlush();
          delivered = true;
        }
        since = SysClock::now();
      }
      // A stream that worked restarts the back-off: the next attempt waits one unit.
      if (delivered) attempt = 0;
      mets.Connected.Set(0);
      connected = false;
    }
  }
  conn.reset();
  Stop();
  (void)cli->ccDown(this);
  log.Info().Msg("Stopped control stream");
}

void ClientControl::runStream(const MD& omd, std::shared_ptr<grpc::Channel> conn) {
  auto [sctx, scancel] = gear::sync::WithCancel(ctx);
  auto s = std::make_shared<stream>();
  s->channel = conn;
  ApplyMetadata(omd, s->gctx);
  log.Info().Object("client-metadata", mdRedact(omd)).Msg("Opening control stream");

  s->reg = sctx.OnCancel([g = &s->gctx] { g->TryCancel(); });
  // While the connection is down (an outage, the cloud restarting) the stream waits for gRPC to
  // connect again instead of failing at once: an outage is one attempt, not a growing back-off,
  // and the stream is back as soon as the connection is.
  s->gctx.set_wait_for_ready(true);
  auto stub = pb::ProxyService::NewStub(conn);
  s->rw = stub->Control(&s->gctx);
  if (!s->rw) {
    log.Warn().Err(errors::Errorf("could not open the control stream")).Msg("Open failure");
    mets.ErrorsTotal.Inc();
    scancel();
    return;
  }

  s->rw->WaitForInitialMetadata();
  // The stream is open once the cloud's headers arrived. A cloud that answers at once with its
  // status alone (refused credentials, typically) never opened it.
  if (!sctx.Done() && endedWithoutHeaders(s->gctx)) {
    grpc::Status st = s->rw->Finish();
    if (refusedCredentials(st)) {
      reportEnd(st);
    } else {
      log.Warn().Err(statusError(st)).Msg("Could not fetch server headers");
      mets.ErrorsTotal.Inc();
    }
    scancel();
    return;
  }
  // The synchronous API reports a call that failed before the server answered only as empty
  // headers; with the connection not ready, that is what happened, and the call's status says why.
  if (sctx.Done() ||
      (s->gctx.GetServerInitialMetadata().empty() && conn->GetState(false) != GRPC_CHANNEL_READY)) {
    const bool cancelled = sctx.Done();
    // Finishing is required before the call is destroyed; after TryCancel it returns at once.
    s->gctx.TryCancel();
    grpc::Status st = s->rw->Finish();
    log.Warn().Err(cancelled ? sctx.Err() : statusError(st)).Msg("Could not fetch server headers");
    mets.ErrorsTotal.Inc();
    scancel();
    return;
  }

  log.Debug()
      .Object("server-metadata", serverMD(s->gctx.GetServerInitialMetadata()))
      .Msg("Connected");
  mets.Connected.Set(1);
  streamGen++;
  connected = true;
  {
    std::lock_guard lock(mu);
    since = SysClock::now();
  }

  auto self = shared_from_this();
  gear::sync::GoCounted(cli->tasks(), "ctl-recv",
                        [self, s, scancel] { self->recvLoop(s, scancel); });
  gear::sync::GoCounted(cli->tasks(), "ctl-keepalive",
                        [self, sctx, scancel] { self->keepaliveLoop(sctx, scancel); });

  for (;;) {
    auto r = up->Recv(sctx);
    if (!r.ok()) break;
    admitRoomWaiters();
    cli->beforeControlSend(*r.value);
    if (!s->rw->Write(*r.value)) {
      // The synchronous API only says that the call is over; how it ended is what the receiving
      // task reads (at once: nothing more can arrive). A normal end is the end of the stream.
      grpc::Status st(grpc::StatusCode::UNKNOWN, "the call ended before its status was read");
      if (s->ended.WaitFor(timing.requestTimeout)) st = s->status;
      if (!st.ok()) {
        mets.ErrorsTotal.Inc();
        log.Warn().Err(statusError(st)).Msg("Stream write error");
      }
      // Keep the request for the next stream.
      pb::ControlRequest req = std::move(*r.value);
      if (up->TrySend(req) != gear::sync::SendStatus::kOk) {
        log.Warn().Msg("Could not queue retry");
      }
      break;
    }
  }
  (void)s->rw->WritesDone();
  scancel();
}

void ClientControl::recvLoop(std::shared_ptr<stream> s, gear::sync::CancelFunc cancelStream) {
  pb::ControlResponse resp;
  while (s->rw->Read(&resp)) {
    onResponse(std::move(resp));
    resp.Clear();
  }
  s->status = s->rw->Finish();
  s->ended.Fire();
  reportEnd(s->status);
  cancelStream();
}

void ClientControl::reportEnd(const grpc::Status& st) {
  errors::Error err = statusError(st);
  if (refusedCredentials(st)) {
    log.Error().Err(err).Msg("Permission denied - CHECK YOUR CREDENTIALS");
    mets.DeniedErrorsTotal.Inc();
  } else if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) {
    log.Debug().Err(err).Msg("Stream read end");
  } else {
    log.Info().Err(err).Msg("Stream read error");
    mets.ErrorsTotal.Inc();
  }
}

void ClientControl::onResponse(pb::ControlResponse resp) {
  std::lock_guard lock(mu);
  cnt++;
  if (resp.action() == pb::CONTROL_ACTION_KEEPALIVE) {
    mets.KeepalivesRxTotal.Inc();
    sinceKeepaliveRx = SysClock::now();
    if (ka) {
      ka->Fire();
      ka.reset();
    }
    return;
  }
  std::string key = tup2key(ctlTuple::Of(resp));
  auto it = db.find(key);
  std::shared_ptr<dbEntry> e = it != db.end() ? it->second : dbAdd(key);
  e->timeout = Clock::now() + std::chrono::seconds(resp.ttl_seconds());
  e->counter = resp.ttl_counter();
  e->resp = std::make_shared<const pb::ControlResponse>(std::move(resp));
  if (e->waitch) {
    // Each only posts to its loop: cheap enough under the lock.
    for (auto& tell : e->waitch->answered) tell();
    e->waitch.reset();
  }
}

void ClientControl::keepaliveLoop(gear::sync::Context streamCtx,
                                  gear::sync::CancelFunc cancelStream) {
  int fails = 0;
  gear::sync::TimePoint next = Clock::now() + timing.keepalive;
  while (!streamCtx.WaitUntil(next)) {
    const gear::sync::TimePoint t = Clock::now();
    next += timing.keepalive;
    if (next <= t) next = t + timing.keepalive;  // ticks missed while busy are dropped

    mets.KeepalivesTxTotal.Inc();
    {
      std::lock_guard lock(mu);
      sinceKeepaliveTx = SysClock::now();
    }
    if (IsAlive()) {
      auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
      log.Debug().Int("latency-ms", latency.count()).Msg("Server alive");
      {
        std::lock_guard lock(mu);
        lastKeepaliveLatency = latency;
      }
      fails = 0;
      continue;
    }
    fails++;
    log.Warn().Int("fail", fails).Msg("Server keep-alive timeout");
    mets.KeepaliveTimeoutsTotal.Inc();
    if (fails >= 3) {
      log.Warn().Msg("Too many keep-alive timeouts, aborting control stream");
      cancelStream();
      break;
    }
  }
}

bool ClientControl::IsAlive() {
  auto [tctx, tcancel] = gear::sync::WithTimeout(cli->context(), timing.requestTimeout);
  std::shared_ptr<gear::sync::Signal> sig;
  bool sender = false;
  {
    std::lock_guard lock(mu);
    if (ka) {
      sig = ka;
    } else {
      sig = ka = std::make_shared<gear::sync::Signal>();
      sender = true;
    }
  }
  bool ok = true;
  if (sender) {
    pb::ControlRequest req;
    req.set_action(pb::CONTROL_ACTION_KEEPALIVE);
    ok = up->Send(tctx, std::move(req)) == gear::sync::SendStatus::kOk;
  }
  if (ok) ok = sig->Wait(tctx);
  if (!ok) {
    std::lock_guard lock(mu);
    if (ka == sig) ka.reset();
  }
  tcancel();
  return ok;
}

// A lookup waiting for its answer. Touched on its loop's thread only.
struct ClientControl::lookup {
  gear::sync::EventLoop* loop = nullptr;
  std::function<void(Fetched)> done;  // emptied when settled
  bgp::AddrPort peer, local;
  std::string key;
  std::shared_ptr<dbEntry> entry;
  bool sender = false;     // this lookup puts the request on the stream
  pb::ControlRequest req;  // the sender's request
  // Guarded by mu, as the sending task admits a lookup waiting for room (admitRoomWaiters).
  bool waitsForRoom = false;   // it waits in roomWaiters
  bool queued = false;         // its request is in the queue
  std::uint64_t queuedOn = 0;  // ... of the stream that was open then
  gear::sync::TimePoint began;
  gear::sync::TimePoint deadline;
  gear::sync::EventLoop::Timer timer;  // the deadline, or the next look for an open stream
  gear::sync::CancelRegistration onClientEnd;
};

namespace {
// How often a sender looks whether the stream is open again.
constexpr auto kStreamOpenPoll = std::chrono::milliseconds(100);
}  // namespace

void ClientControl::DbFetchAsync(const bgp::AddrPort& peer, const bgp::AddrPort& local,
                                 gear::sync::EventLoop& loop, std::function<void(Fetched)> done) {
  mets.RequestsTotal.Inc();
  pb::ControlRequest req = lookupRequest(cli->proto(), peer, local);
  std::string key = tup2key(ctlTuple::Of(req));

  std::unique_lock lock(mu);
  if (auto live = liveAnswer(key)) {
    lock.unlock();
    mets.RequestCacheHitsTotal.Inc();
    loop.Post([done = std::move(done), resp = std::move(*live)] { done({resp, false}); });
    return;
  }
  std::shared_ptr<dbEntry> e;
  if (auto it = db.find(key); it != db.end()) {
    e = it->second;
  } else {
    e = dbAdd(key);
  }
  mets.RequestsSentTotal.Inc();
  auto l = std::make_shared<lookup>();
  l->loop = &loop;
  l->done = std::move(done);
  l->peer = peer;
  l->local = local;
  l->key = std::move(key);
  l->entry = e;
  l->began = Clock::now();
  l->deadline = l->began + timing.requestTimeout;
  if (!e->waitch) {
    l->sender = true;
    l->req = std::move(req);
    e->waitch = std::make_shared<dbWait>();
  }
  // The cache holds this: a weak reference, so that the channel does not keep itself.
  e->waitch->answered.push_back([weak = weak_from_this(), l] {
    l->loop->Post([weak, l] {
      if (auto self = weak.lock()) self->lookupAnswered(l);
    });
  });
  lock.unlock();

  auto self = shared_from_this();

  loop.Post([self, l] {
    l->onClientEnd = self->cli->context().OnCancel(
        [self, l] { l->loop->Post([self, l] { self->lookupExpired(l); }); });
    if (l->sender) {
      self->lookupSend(l);
    } else {
      l->timer = l->loop->After(l->deadline - Clock::now(), [self, l] { self->lookupExpired(l); });
    }
  });
}

void ClientControl::lookupSend(const std::shared_ptr<lookup>& l) {
  if (!l->done) return;
  const auto now = Clock::now();
  auto self = shared_from_this();
  if (!connected && !up->Closed()) {
    // Queued now, the request would be dropped as stale when the stream opens: it waits for the
    // stream, and its time for an answer starts then.
    if (now - l->began >= timing.lookupConnectWait) {
      lookupExpired(l);
      return;
    }
    l->deadline = now + timing.requestTimeout;
    l->timer = l->loop->After(kStreamOpenPoll, [self, l] { self->lookupSend(l); });
    return;
  }
  const auto left = l->deadline - now;
  bool queued = false, waiting = false;
  {
    std::lock_guard lock(mu);
    // Lookups waiting for room only ever wait while the queue is full, and the sending task
    // admits them in turn: a newcomer joins them.
    while (!roomWaiters.empty() && !roomWaiters.front()->waitsForRoom) roomWaiters.pop_front();
    if (roomWaiters.empty() && up->TrySend(l->req) == gear::sync::SendStatus::kOk) {
      queued = l->queued = true;
      l->queuedOn = streamGen;
    } else if (left > gear::sync::Duration::zero() && !up->Closed()) {
      if (!l->waitsForRoom) roomWaiters.push_back(l);
      waiting = l->waitsForRoom = true;
    }
  }
  if (!queued && !waiting) {
    lookupExpired(l);
    return;
  }
  // The answer is due by the same deadline, whether the request is queued now or later.
  l->timer = l->loop->After(left, [self, l] { self->lookupExpired(l); });
}

void ClientControl::admitRoomWaiters() {
  std::lock_guard lock(mu);
  while (!roomWaiters.empty()) {
    lookup& w = *roomWaiters.front();
    if (w.waitsForRoom) {
      if (up->TrySend(w.req) != gear::sync::SendStatus::kOk) return;
      w.waitsForRoom = false;
      w.queued = true;
      w.queuedOn = streamGen;
    }
    roomWaiters.pop_front();
  }
}

void ClientControl::lookupAnswered(const std::shared_ptr<lookup>& l) {
  if (!l->done) return;
  std::shared_ptr<const pb::ControlResponse> resp;
  {
    std::lock_guard lock(mu);
    resp = dbUse(l->key);
  }
  mets.ResponsesReceivedTotal.Inc();
  lookupSettle(*l, {std::move(resp), l->sender});
}

// The deadline passed or the client ended.
void ClientControl::lookupExpired(const std::shared_ptr<lookup>& l) {
  if (!l->done) return;
  const auto now = Clock::now();
  bool queued;
  std::uint64_t queuedOn;
  {
    std::lock_guard lock(mu);
    l->waitsForRoom = false;  // no longer admitted, if it waited for room
    queued = l->queued;
    queuedOn = l->queuedOn;
  }
  if (!cli->context().Done() && now - l->began < timing.lookupConnectWait) {
    // The stream the request went out on ended before its answer came (or none was open): ask
    // again on the next one. Lookups that joined wait for that.
    auto self = shared_from_this();
    if (l->sender && queued && (!connected || streamGen != queuedOn)) {
      {
        std::lock_guard lock(mu);
        l->queued = false;
      }
      l->deadline = now + timing.requestTimeout;
      lookupSend(l);
      return;
    }
    if (!l->sender && !connected) {
      l->timer = l->loop->After(timing.requestTimeout, [self, l] { self->lookupExpired(l); });
      return;
    }
    if (l->sender && !queued && !connected && !up->Closed()) {
      // It waited for room, and the stream ended meanwhile: it waits for the next one.
      lookupSend(l);
      return;
    }
  }
  if (l->sender && !queued) {
    lookupSettle(*l, fail("failed: queue", l->peer, l->local, l->key, l->entry));
    return;
  }
  mets.RequestTimeoutsTotal.Inc();
  lookupSettle(*l,
               fail("failed: timeout", l->peer, l->local, l->key, l->sender ? l->entry : nullptr));
}

void ClientControl::lookupSettle(lookup& l, Fetched f) {
  auto done = std::exchange(l.done, nullptr);
  l.timer.Cancel();
  l.onClientEnd.Reset();
  l.entry.reset();
  done(std::move(f));
}

ClientControl::Fetched ClientControl::DbFetch(const bgp::AddrPort& peer,
                                              const bgp::AddrPort& local) {
  // A live answer comes back at once, without a turn through a loop.
  if (auto cached = DbFetchCached(peer, local)) return std::move(*cached);
  gear::sync::Signal settled;
  Fetched out;
  DbFetchAsync(peer, local, cli->ioLoop(), [&](Fetched f) {
    out = std::move(f);
    settled.Fire();
  });
  (void)settled.Wait(gear::sync::Context::Background());  // bounded by the request timeout
  return out;
}

std::optional<ClientControl::Fetched> ClientControl::DbFetchCached(const bgp::AddrPort& peer,
                                                                   const bgp::AddrPort& local) {
  const std::string key = tup2key(ctlTuple::Of(lookupRequest(cli->proto(), peer, local)));
  std::lock_guard lock(mu);
  auto live = liveAnswer(key);
  if (!live) return std::nullopt;
  mets.RequestsTotal.Inc();
  mets.RequestCacheHitsTotal.Inc();
  return Fetched{std::move(*live), false};
}

ClientControl::Fetched ClientControl::fail(std::string_view reason, const bgp::AddrPort& peer,
                                           const bgp::AddrPort& local, const std::string& key,
                                           const std::shared_ptr<dbEntry>& sender_entry) {
  log.Warn()
      .Str("peer", peer.String())
      .Str("local", local.String())
      .Str("key", key)
      .Msgf("DbFetch: {}", reason);
  mets.RequestErrorsTotal.Inc();
  if (sender_entry) {
    std::lock_guard lock(mu);
    if (auto it = db.find(key); it != db.end() && it->second == sender_entry) db.erase(it);
  }
  return {nullptr, false};
}

void ClientControl::DbDrop(const bgp::AddrPort& peer, const bgp::AddrPort& local) {
  const std::string key = tup2key(ctlTuple::Of(lookupRequest(cli->proto(), peer, local)));
  std::lock_guard lock(mu);
  db.erase(key);
}

std::optional<std::shared_ptr<const pb::ControlResponse>> ClientControl::liveAnswer(
    const std::string& key) {
  auto it = db.find(key);
  if (it == db.end() || it->second->timeout <= Clock::now()) return std::nullopt;
  return dbUse(key);
}

std::shared_ptr<const pb::ControlResponse> ClientControl::dbUse(const std::string& key) {
  auto it = db.find(key);
  if (it == db.end()) return nullptr;
  dbEntry& e = *it->second;
  std::shared_ptr<const pb::ControlResponse> resp = e.resp;
  if (!resp) return nullptr;
  if (e.counter == 1) {
    db.erase(it);
  } else if (e.counter > 1) {
    e.counter--;
  }
  return resp;
}

std::shared_ptr<dbEntry> ClientControl::dbAdd(const std::string& key) {
  const gear::sync::TimePoint now = Clock::now();
  // Sweep expired answers a few at a time: stop at the first live one. Entries whose request is
  // in flight are kept (their lookups are waiting for the answer) but do not stop the sweep.
  for (auto it = db.begin(); it != db.end();) {
    const dbEntry& e = *it->second;
    if (e.waitch) {
      ++it;
    } else if (e.timeout < now) {
      it = db.erase(it);
    } else {
      break;
    }
  }
  if (db.size() >= kMaxCacheEntries) {
    auto victim =
        std::find_if(db.begin(), db.end(), [](const auto& kv) { return !kv.second->waitch; });
    db.erase(victim != db.end() ? victim : db.begin());
  }
  auto e = std::make_shared<dbEntry>();
  db[key] = e;
  return e;
}

// Answers of the stream that ended go; entries whose lookups wait for an answer stay (without
// their old answer), so that the answer to their request on the next stream wakes them.
void ClientControl::dbFlush() {
  for (auto it = db.begin(); it != db.end();) {
    if (it->second->waitch) {
      it->second->resp.reset();
      it->second->timeout = {};
      it->second->counter = 0;
      ++it;
    } else {
      it = db.erase(it);
    }
  }
}

ControlStatus ClientControl::Status() const {
  ControlStatus st;
  st.connected = connected;
  std::lock_guard lock(mu);
  st.since = since;
  st.cnt = cnt;
  st.sinceKeepaliveRx = sinceKeepaliveRx;
  st.sinceKeepaliveTx = sinceKeepaliveTx;
  st.lastKeepaliveLatency = lastKeepaliveLatency;
  return st;
}

std::size_t ClientControl::CacheSizeForTest() const {
  std::lock_guard lock(mu);
  return db.size();
}

}  // namespace peerway::proxy
