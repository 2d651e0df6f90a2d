#pragma once

// The admin HTTP server: a local server on which other components register GET endpoints with a
// help text. It lists them as a JSON index at "/" and serves the runtime profiles under
// "/debug/pprof". The agent owns one for its whole run; endpoints may be registered from any
// thread, before or after Run starts; requests are served concurrently on connection threads.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"
#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "gear/sync/signal.h"

namespace peerway::admin {

struct Endpoint {
  std::string Path;
  std::string Help;
  gear::http::HandlerFunc HandleFunc;  // preferred; wrapped by safeHandler
  gear::http::Handler Handler;         // used when HandleFunc is absent; not wrapped
  std::string Url;                     // filled by the server
};
// {"Path", "Help", "Url"}: the handlers are not serialised.
void to_json(nlohmann::ordered_json& j, const Endpoint& e);

// Runs a handler function; an exception escaping it is answered with 500 and
// "Handler failed: <what>\n" instead of dropping the connection.
gear::http::HandlerFunc safeHandler(gear::http::HandlerFunc h);

// Routes the runtime profiles under "/debug/pprof" (an index, the named profiles, CPU profile,
// trace, command line and symbol lookup). Fixed routes: a failure aborts.
void AddProfilingRoutes(gear::http::Router& router);

class Server {
 public:
  ~Server();

  gear::errors::Error RegisterEndpoint(Endpoint e);
  // Removes the endpoint and its route; unknown paths are ignored.
  void UnregisterEndpoint(const std::string& path);

  // Serves until ctx ends (then every connection is closed at once and the result is success)
  // or serving fails. A listening failure (address in use) is returned at once.
  gear::errors::Error Run(const gear::sync::Context& ctx);

  // The address actually listened on ("127.0.0.1:34567"), once Run is serving; empty before.
  std::string ListenAddrForTest() const;
  // Fires when Run is serving.
  const gear::sync::Signal& OnlineForTest() const { return online_; }

  const std::string Name;
  const std::string BaseURL;

 private:
  friend gear::errors::Result<std::unique_ptr<Server>> NewServer(const gear::sync::Context&,
                                                                 std::string, std::string,
                                                                 const gear::logger::Logger&);
  Server(const gear::sync::Context& ctx, std::string name, std::string addr,
         const gear::logger::Logger& log);
  void initProfiling();
  gear::http::HTTPError indexEndpoint(gear::http::RequestContext& c);

  gear::sync::Context ctx_;
  std::string addr_;
  gear::logger::Logger log_;
  gear::http::Router router_;
  std::unique_ptr<gear::http::Server> http_;
  gear::sync::Signal online_;

  mutable std::mutex mu_;
  std::map<std::string, Endpoint> endpoints_;  // guarded by mu_
};

// Never fails in practice; the context is the base context of every request.
gear::errors::Result<std::unique_ptr<Server>> NewServer(const gear::sync::Context& ctx,
                                                        std::string name, std::string addr,
                                                        const gear::logger::Logger& log);

}  // namespace peerway::admin
