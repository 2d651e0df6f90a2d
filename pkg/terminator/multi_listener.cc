/*
 * Accepts TCP connections on several addresses and feeds them into one bounded queue, while
 * passing key updates on to the listening sockets. NewMultiListener must come first, since it
 * registers the metrics and starts the doorbell; Run then binds the addresses and starts one
 * accept loop for each. The loops share the queue, the metrics and the WaitGroup, and mu_ guards
 * the listener list and the shutdown state. Cancelling Run's context ends the loops, whereas Close
 * deals with the doorbell and the metrics.
 */
#include "pkg/terminator/multi_listener.h"

#include "gear/sync/thread.h"

namespace peerway::terminator {

using gear::errors::Error;
using gear::errors::Result;

void to_json(nlohmann::ordered_json& j, const MultiListenerConfig& c) {
  j = nlohmann::ordered_json::object();
  j["Listen"] = c.Listen;
  j["DisableMD5Support"] = c.DisableMD5Support;
  j["KnockInterface"] = c.KnockInterface;
}

// The queue and the empty list exist from the start, so ConnChan and Listeners work before Run is
// called.
MultiListener::MultiListener(const gear::logger::Logger& log, gear::metrics::Manager& mgr,
                             MultiListenerConfig cfg)
    : cfg_(std::move(cfg)),
      log_(log.With().Str("component", "terminator/listener").Logger()),
      mgr_(&mgr),
      conns_(std::make_shared<ConnQueue>(kConnQueueLen)),
      listeners_(std::make_shared<const ListenerList>()) {}

MultiListener::~MultiListener() {
  std::vector<gear::sync::CancelFunc> cancels;
  {
    // Copied so that the cancel functions are called without mu_ held.
    std::lock_guard lock(mu_);
    cancels = run_cancels_;
  }
  // Loops left running by a Run that failed, or whose context is still live: stop them before
  // the members they use go away.
  for (auto& cancel : cancels) cancel();
  // The loops hold a plain `this`, so every one must have ended before the members are destroyed.
  loops_.Wait();
  Close();
}

Result<std::shared_ptr<MultiListener>> NewMultiListener(const gear::logger::Logger& log,
                                                        gear::metrics::Manager& mgr,
                                                        MultiListenerConfig cfg) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<MultiListener> ml(new MultiListener(log, mgr, std::move(cfg)));
  mgr.MustRegisterStruct(&ml->metrics_);
  if (!ml->cfg_.DisableMD5Support) {
    auto d = NewDoorbell(ml->log_, mgr, DoorbellConfig{ml->cfg_.KnockInterface, ml->cfg_.Listen});
    if (!d.ok()) {
      (void)mgr.UnregisterStruct(&ml->metrics_);
      {
        // The metrics are already unregistered here. Setting closed_ makes the destructor's Close
        // return early instead of removing them a second time.
        std::lock_guard lock(ml->mu_);
        ml->closed_ = true;
      }
      return gear::errors::Wrapf(d.err(), "failed to start JIT MD5 configuration helper");
    }
    ml->doorbell_ = std::move(d).value();
  }
  ml->log_.Info().Object("config", ml->cfg_).Msg("Connection listener initialized");
  return ml;
}

std::shared_ptr<gear::sync::Chan<DoorKnock>> MultiListener::KnockChan() const {
  // Close stops the doorbell but keeps the object, so the queue can still be fetched afterwards.
  return doorbell_ != nullptr ? doorbell_->KnockChan() : nullptr;
}

std::vector<std::shared_ptr<Listener>> MultiListener::Listeners() const {
  std::lock_guard lock(mu_);
  return *listeners_;
}

Error MultiListener::Run(const gear::sync::Context& parent) {
  auto [ctx, cancel] = gear::sync::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    // Stored before the first bind, so that an early return below still leaves the destructor a
    // way to stop loops already started.
    run_cancels_.push_back(cancel);
  }
  for (const auto& address : cfg_.Listen) {
    auto l = NewListener(ctx, log_, address);
    if (!l.ok()) return l.err();
    std::shared_ptr<Listener> listener = std::move(l).value();
    {
      std::lock_guard lock(mu_);
      auto next = std::make_shared<ListenerList>(*listeners_);
      next->push_back(listener);
      listeners_ = std::move(next);
      // The watcher: cancellation closes the socket, which wakes the blocked accept.
      watchers_.push_back(ctx.OnCancel([listener] { (void)listener->Close(); }));
    }
    gear::sync::GoCounted(loops_, "accept-loop",
                          [this, ctx = ctx, listener] { handleListener(ctx, listener); });
  }
  // Accept failures show up in the log and the metrics only: Run returns no error even when every
  // loop ended on one.
  loops_.Wait();
  return {};
}

void MultiListener::handleListener(const gear::sync::Context& ctx, std::shared_ptr<Listener> l) {
  // Counts running loops, not open sockets. A listener whose loop failed leaves the gauge but
  // stays in listeners_, so it is still given key updates.
  metrics_.Listeners.Inc();
  l->Log().Info().Msg("Listening for new connections");
  for (;;) {
    auto accepted = l->Accept();
    if (!accepted.ok()) {
      // Accept also fails when the watcher closes the socket; with the context done that is a
      // normal end and not an error.
      if (!ctx.Done()) {
        // No retry: this listener accepts nothing more, its socket stays open until cancellation.
        metrics_.AcceptErrorsTotal.Inc();
        l->Log().Error().Err(accepted.err()).Msg("Failed to accept connection");
      }
      break;
    }
    std::unique_ptr<TCPConn> tcp = std::move(accepted).value();
    // A connection can arrive just as the context is cancelled; it is closed here instead of being
    // queued.
    if (ctx.Done()) {
      (void)tcp->Close();
      break;
    }
    // The connection gets a weak pointer. A strong one would form a cycle while it sits in conns_,
    // and neither object would be freed.
    auto conn = NewConn(log_, weak_from_this(), std::move(tcp));
    if (!conn.ok()) {
      metrics_.AcceptErrorsTotal.Inc();
      l->Log().Error().Err(conn.err()).Msg("Failed to parse incoming connection");
      continue;  // the failed Conn was never made; its socket went with `tcp`
    }
    // Counted before the queue has room: with 100 queued and one waiting in Send, the counter
    // reads 101.
    metrics_.AcceptedConnsTotal.Inc();
    // Waits for room, but not past cancellation: nobody takes connections after that.
    std::shared_ptr<Conn> c = conn.value();
    if (conns_->Send(ctx, c) != gear::sync::SendStatus::kOk) {
      c->Close();
      break;
    }
  }
  metrics_.Listeners.Dec();
}

Error MultiListener::SetMD5Password(const DoorKnock& knock, std::string_view password) {
  std::shared_ptr<const ListenerList> listeners;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer is enough to keep this list alive, so the socket calls run without mu_. A
    // listener added after this point misses the update.
    listeners = listeners_;
  }
  for (const auto& l : *listeners) {
    if (auto err = l->SetMD5Password(knock, password)) return err;
  }
  return {};
}

void MultiListener::Close() {
  {
    std::lock_guard lock(mu_);
    // The flag is tested and set under one lock, so only one caller does the work below. A second
    // caller may return before the first has finished.
    if (closed_) return;
    closed_ = true;
  }
  if (doorbell_ != nullptr) doorbell_->Close();
  (void)mgr_->UnregisterStruct(&metrics_);
  log_.Info().Msg("MultiListener shut down");
}

}  // namespace peerway::terminator
