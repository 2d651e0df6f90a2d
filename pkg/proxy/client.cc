/*
 * Runs a proxy client from start to shutdown. Start sets up metrics, admin views and the gRPC
 * pool, then the control stream, then the listener, and leaves handleConns to pass connections to
 * StartData and knocks to handleKnock. A knock's parameters come from the control channel, at once
 * or later on an event loop, and end in knockAnswered, which sets the MD5 password on the
 * listener. mu guards the listener, the control channel and the session map. Stop does its work
 * once, also when Start fails halfway.
 */
#include "pkg/proxy/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/proxy/pmd.h"

namespace peerway::proxy {

namespace errors = gear::errors;
using gear::sync::Context;

// Defined with the sessions.
errors::Result<std::string> newUUID();

// Router sockets are served by a few event loops, about one for every two cores: an idle session
// costs a wake-up on one of them for each of its messages and no thread of its own.
Client::Client(ClientConfig config) : cfg(std::move(config)) {
  // hardware_concurrency may return 0, which the clamp turns into 1. 6 cores give 3 loops, 32 give
  // 4.
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < n; ++i)
    loops.push_back(std::make_unique<gear::sync::EventLoop>("proxy-io"));
}

// The client's tasks use its members: they end before the members go (Stop is idempotent). This
// matters when a run ends on a failure without the orderly cleanup.
Client::~Client() { Stop(); }

gear::sync::EventLoop& Client::ioLoop() {
  // Takes the loops in turn. Relaxed order is enough, as the counter guards no other data.
  return *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

Identity Client::identity() const {
  Identity id;
  id.Email = cfg.Email;
  id.Token = cfg.Token;
  id.Version = cfg.Version;
  id.Instance = inst;
  id.SiteID = cfg.SiteID;
  id.CompanyID = cfg.CompanyID;
  return id;
}

errors::Error Client::Start(const Context& parent, gear::metrics::Manager& metrics,
                            admin::Server* adminServer, const gear::logger::Logger& logger) {
  auto id = newUUID();
  if (!id.ok()) return id.err();
  // Comes before the rest because it sets the logger, ctx, metMan and the labels used below.
  prepare(parent, metrics, logger.With().Str("component", "proxy/client").Logger(), *id);
  adminSrv = adminServer;

  metMan->MustRegisterLabeledStruct(&mets, lbls);
  metsRegistered = true;

  if (adminSrv != nullptr) registerViews();

  gpool = std::make_unique<GrpcPool>(cfg.Multi);
  gpool->SetNew([this] { return newGrpcConnection(); });

  if (auto err = StartControl()) {
    // Undoes what is set up so far; Stop copes with parts that do not exist yet, such as the
    // listener.
    Stop();
    return errors::Wrapf(err, "could not connect to the target gRPC server");
  }

  auto ml = terminator::NewMultiListener(log, *metMan, cfg);
  if (!ml.ok()) {
    Stop();
    return errors::Wrapf(ml.err(), "failed to initialize connection listener");
  }
  {
    std::lock_guard lock(mu);
    listener = *ml;
  }

  gear::sync::GoCounted(wg, "proxy-accept", [this] { handleConns(); });
  return {};
}

std::shared_ptr<grpc::Channel> Client::newGrpcConnection() {
  auto ch = Dial(cfg.Target, cfg.Insecure, DataChannelArgs());
  if (!ch) {
    log.Error()
        .Err(errors::Errorf("could not dial {}", cfg.Target))
        .Msg("Could not connect gRPC target");
  }
  return ch;
}

void Client::handleConns() {
  std::shared_ptr<terminator::MultiListener> ml = multiListener();

  // The listener task. It has a count of its own, which it leaves before running Stop (which
  // waits for it) on failure.
  wgListen.Add(1);
  gear::sync::Go("proxy-listen", [this, ml, c = ctx] {
    errors::Error err = ml->Run(c);
    // An error once the context is done belongs to a normal stop. Only one that comes while the
    // client should be running is fatal.
    const bool failed = err && !c.Done();
    wgListen.Done();
    if (failed) {
      Stop();
      log.Fatal().Err(err).Msg("Connection listener failed");
    }
  }).Detach();

  auto conns_ch = ml->ConnChan();
  auto knocks_ch = ml->KnockChan();
  // Plain pointers, so that a closed queue can be set to null below; conns_ch and knocks_ch keep
  // the queues alive.
  gear::sync::Chan<std::shared_ptr<terminator::Conn>>* cq = conns_ch.get();
  gear::sync::Chan<terminator::DoorKnock>* kq = knocks_ch.get();
  for (;;) {
    std::optional<std::shared_ptr<terminator::Conn>> conn;
    std::optional<terminator::DoorKnock> knock;
    bool conn_closed = false, knock_closed = false;
    int i = gear::sync::Select(
        ctx,
        gear::sync::OnRecv(cq,
                           [&](std::optional<std::shared_ptr<terminator::Conn>> c) {
                             // An empty optional means that the queue is closed.
                             if (c)
                               conn = std::move(c);
                             else
                               conn_closed = true;
                           }),
        gear::sync::OnRecv(kq, [&](std::optional<terminator::DoorKnock> k) {
          if (k)
            knock = std::move(k);
          else
            knock_closed = true;
        }));
    if (i == gear::sync::kSelectCanceled) break;
    // A closed queue fires on every Select: stop watching it.
    if (conn_closed) cq = nullptr;
    if (knock_closed) kq = nullptr;
    if (conn && *conn) {
      std::shared_ptr<terminator::Conn> c = std::move(*conn);
      // A connection that cannot be started is logged, and the loop goes on with the next one.
      if (auto err = StartData(c)) c->Log.Error().Err(err).Msg("Data failed");
    }
    if (knock) handleKnock(*knock);
    // Nothing is left to receive, so the task waits for the cancel instead of spinning.
    if (cq == nullptr && kq == nullptr) {
      (void)ctx.Wait();
      break;
    }
  }
}

void Client::handleKnock(const terminator::DoorKnock& knock) {
  // The shared pointer keeps the channel alive through this call even if ccDown clears cc
  // meanwhile.
  auto c = Control();
  if (!c) {
    knockAnswered(knock, nullptr, false);
    return;
  }
  if (auto cached = c->DbFetchCached(knock.SrcAddr(), knock.DstAddr())) {
    knockAnswered(knock, cached->resp, cached->sent);
    return;
  }
  // The cloud's answer comes on a loop; meanwhile the accept task goes on with other routers.
  wg.Add(1);
  // The count was added while the accept task still holds its own, so wg cannot reach zero in
  // between and Stop waits for the answer. knock is captured by value, as the caller's object may
  // be gone by then.
  c->DbFetchAsync(knock.SrcAddr(), knock.DstAddr(), ioLoop(),
                  [this, knock](ClientControl::Fetched f) {
                    knockAnswered(knock, f.resp, f.sent);
                    wg.Done();  // last: the client may go away from here on
                  });
}

void Client::knockAnswered(const terminator::DoorKnock& knock,
                           const std::shared_ptr<const pb::ControlResponse>& resp, bool sent) {
  std::string shown = "null";
  if (resp) {
    shown = paramsJSON(*resp);
  }
  log.Debug().RawJSON("params", shown).Msg("Fetched params");
  // A knock is counted once at most: for no answer, a block, a failed update or an empty password.
  if (!resp) {
    mets.KnocksWithoutKeyTotal.Inc();
    log.Warn().Object("knock", knock).Msg("Could not fetch device params");
    return;
  }
  if (resp->action() == pb::CONTROL_ACTION_BLOCK_IP) {
    mets.KnocksWithoutKeyTotal.Inc();
    log.Debug().Object("knock", knock).Msg("Server asked to drop connection");
    return;
  }
  std::shared_ptr<terminator::MultiListener> ml = multiListener();
  if (!ml) return;
  // An empty password is passed on too, and is counted only once the update has succeeded.
  if (auto err = ml->SetMD5Password(knock, resp->tcp_md5())) {
    mets.KnocksWithoutKeyTotal.Inc();
    log.Warn().Err(err).Msg("Failed to update connection MD5 password");
    return;
  }
  if (resp->tcp_md5().empty()) mets.KnocksWithoutKeyTotal.Inc();
  if (sent) {
    log.Info()
        .Object("knock", knock)
        .RawJSON("params", shown)
        .Msg("Updated connection MD5 password");
  }
}

void Client::Stop() {
  std::lock_guard stop_lock(stopMu);
  // A second caller waits on stopMu until the first is through, so the tasks have ended when
  // either returns.
  if (stopped) return;
  stopped = true;

  // Cancelled before mu is taken. connUp and ccUp look at ctx under mu, so a session or channel is
  // either registered in time for the steps below or turned away.
  if (cancel) cancel();

  // The grace period is spent only if there were sessions, and without mu held, so that they can
  // leave through connDown.
  bool live = false;
  {
    std::lock_guard lock(mu);
    for (auto& [p, s] : conns) s->Kill();
    live = !conns.empty();
  }
  // Each session reads the end of its router connection and sends a KILL meanwhile.
  if (live) (void)Context::Background().WaitFor(cfg.killGrace);

  {
    std::lock_guard lock(mu);
    if (listener) listener->Close();
    if (cc) cc->Stop();
    // Reaches the sessions that are still registered after the grace period.
    for (auto& [p, s] : conns) s->Abort();
  }
  // wg goes first: the accept task counted in it adds the count to wgListen, so the other order
  // could miss the listener task.
  wg.Wait();
  wgListen.Wait();
  // The pool and the metrics go after the waits, since the tasks may use them until they end.
  if (gpool) gpool->Flush();
  if (metsRegistered && metMan != nullptr) {
    (void)metMan->UnregisterLabeledStruct(&mets, lbls);
    metsRegistered = false;
  }
  unregisterViews();
}

void Client::SetSendFaultForTest(SendFaultFunc f) {
  gear::sync::MutexLock lock(sendFaultMu);
  sendFaultForTest = std::move(f);
}

Client::SendFault Client::sendFault(const ClientData& session, const DataRequest& req) {
  gear::sync::MutexLock lock(sendFaultMu);
  return sendFaultForTest ? sendFaultForTest(session, req) : SendFault::kNone;
}

void Client::beforeControlSend(const pb::ControlRequest& req) {
  if (beforeControlSendForTest) beforeControlSendForTest(req);
}

void Client::PrepareForTest(const Context& parent, gear::metrics::Manager& metrics,
                            const gear::logger::Logger& logger, std::string instance) {
  prepare(parent, metrics, logger, std::move(instance));
}

void Client::prepare(const Context& parent, gear::metrics::Manager& metrics,
                     const gear::logger::Logger& logger, std::string instance) {
  log = logger;
  // Either the parent or Stop can end ctx, and with it the accept loop.
  std::tie(ctx, cancel) = gear::sync::WithCancel(parent);
  metMan = &metrics;
  inst = std::move(instance);
  lbls = {{"siteid", std::to_string(cfg.SiteID)},
          {"cid", std::to_string(cfg.CompanyID)},
          {"instance", inst}};
}

errors::Error Client::ccUp(const std::shared_ptr<ClientControl>& c) {
  std::lock_guard lock(mu);
  if (auto err = ctx.Err()) return err;
  if (cc) return errors::Errorf("control service already set");
  cc = c;
  return {};
}

errors::Error Client::ccDown(const ClientControl* c) {
  std::lock_guard lock(mu);
  // Only the registered channel can clear the slot, so a late call from another one changes
  // nothing.
  if (cc == nullptr || cc.get() != c) return errors::Errorf("control service not registered");
  cc.reset();
  // Losing the control stream is fatal unless the client is already stopping.
  if (!ctx.Done()) log.Fatal().Msg("gRPC control stream died");
  return {};
}

std::shared_ptr<ClientControl> Client::Control() const {
  std::lock_guard lock(mu);
  return cc;
}

errors::Error Client::connUp(const std::shared_ptr<ClientData>& s) {
  std::lock_guard lock(mu);
  if (!ctx.Done()) conns.emplace(s.get(), s);
  return ctx.Err();
}

void Client::connDown(const ClientData* s) {
  std::lock_guard lock(mu);
  // Erasing a pointer that is not in the map does nothing, so a session that connUp turned away
  // may call this too.
  conns.erase(s);
}

std::shared_ptr<terminator::MultiListener> Client::multiListener() const {
  std::lock_guard lock(mu);
  return listener;
}

std::vector<std::shared_ptr<ClientData>> Client::SessionsForTest() const {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<ClientData>> out;
  // The copied pointers keep the sessions alive for the caller after they leave conns.
  for (const auto& [p, s] : conns) out.push_back(s);
  return out;
}

}  // namespace peerway::proxy
