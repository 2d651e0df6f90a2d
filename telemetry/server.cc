/*
 * Serves registered GET endpoints and a JSON index of them over HTTP. RegisterEndpoint fills both
 * the router, which answers requests, and the map under mu, from which the index is built. Run
 * opens the listener and starts two tasks, one serving and one waiting for the context to end and
 * then shutting the server down.
 */
#include "telemetry/server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "gear/precond/precond.h"

namespace telemetry {

namespace http = gear::http;
using gear::errors::Error;

// BaseURL is declared before the addr member, so it reads the parameter before the move empties
// it. The body needs this->addr for the same reason.
Server::Server(const gear::sync::Context& ctx, std::string name, std::string addr,
               const gear::logger::Logger& log)
    : Name(std::move(name)),
      BaseURL("http://" + addr),
      addr(std::move(addr)),
      log(log.With().Str("component", "telemetry-server").Logger()) {
  std::tie(this->ctx, stop) = gear::sync::WithCancel(ctx);
  http::ServerOptions o;
  o.addr = this->addr;
  o.handler = router.AsHandler();
  o.base = this->ctx;
  o.error_log = [this](std::string_view m) { this->log.Error().Msg(std::string(m)); };
  http = std::make_unique<http::Server>(std::move(o));
}

Server::~Server() {
  // Ending the context first wakes the stopping task; otherwise its Join could wait forever.
  // Neither task is joinable if Run was not called or could not listen.
  stop();
  if (stopping.Joinable()) stopping.Join();
  (void)http->Close();  // never run: nothing to wait for
  if (serving.Joinable()) serving.Join();
}

std::unique_ptr<Server> NewServer(const gear::sync::Context& ctx, std::string_view name,
                                  std::string_view addr, int port,
                                  const gear::logger::Logger& log) {
  std::string host = addr.empty() ? std::string("127.0.0.1") : std::string(addr);
  std::unique_ptr<Server> s(
      new Server(ctx, std::string(name), fmt::format("{}:{}", host, port), log));
  Server* raw = s.get();
  Error err = s->RegisterEndpoint({"/", "Telemetry Endpoint List",
                                   [raw](http::RequestContext& c) { return raw->indexEndpoint(c); },
                                   nullptr, ""});
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  return s;
}

Error Server::RegisterEndpoint(Endpoint e) {
  // Held across the check and the insertion, so two threads cannot both claim one path.
  std::lock_guard lock(mu);
  if (endpoints.count(e.Path) > 0) {
    return gear::errors::Errorf("telemetry endpoint already registered: {}", e.Path);
  }
  Error err = e.HandleFunc ? router.GET(e.Path, peerway::admin::safeHandler(e.HandleFunc))
                           : router.AddHandler("GET", e.Path, e.Handler);
  if (err) return err;
  e.Url = BaseURL + e.Path;
  log.Info()
      .Str("url", e.Url)
      .Str("endpoint", e.Path)
      .Str("help", e.Help)
      .Msg("Telemetry endpoint registered");
  endpoints[e.Path] = std::move(e);
  return {};
}

void Server::InitProfiling() {
  std::lock_guard lock(mu);
  peerway::admin::AddProfilingRoutes(router);
  endpoints["/debug/pprof"] = Endpoint{"/debug/pprof", "Runtime profiling information", nullptr,
                                       nullptr, BaseURL + "/debug/pprof"};
}

http::HTTPError Server::indexEndpoint(http::RequestContext& c) {
  nlohmann::ordered_json doc;
  {
    std::lock_guard lock(mu);
    doc["Service"] = Name;
    // ordered_json stores its members in a vector: adding another key to doc while list is in use
    // could invalidate the reference.
    auto& list = doc["Endpoints"] = nlohmann::ordered_json::array();
    // std::map keeps the paths in ascending byte order.
    for (const auto& [path, e] : endpoints) list.push_back(e);
  }
  return c.JSON(200, doc);
}

std::string Server::ListenAddr() const {
  std::string bound = http->Addr();
  return bound.empty() ? addr : bound;
}

Error Server::Run() {
  // Listening on the caller's thread lets a taken port be returned as an error before either task
  // starts.
  if (Error err = http->Listen()) return err;
  serving = gear::sync::Go("telemetry-srv", [this] {
    Error err = http->Serve();
    if (!ctx.Done() && err && !gear::errors::Is(err, http::kServerClosed)) {
      log.Fatal().Err(err).Msg("Failed to start telemetry server");
    }
  });
  stopping = gear::sync::Go("telemetry-stop", [this] {
    ctx.Wait();
    log.Info().Msg("Shutting down telemetry server");
    // ctx has already ended here, so Shutdown gets a context that never does; requests in progress
    // have no time limit.
    if (Error err = http->Shutdown(gear::sync::Context::Background())) {
      log.Error().Err(err).Msg("Failed to shutdown telemetry server");
    }
  });
  return {};
}

}  // namespace telemetry
