#pragma once

// The telemetry server: a small local HTTP server of the telemetry bundle on which the bundle's
// members register GET endpoints with a help text ("/version", "/hc", "/metrics"). It lists them
// as a JSON index at "/" and serves the runtime profiles under "/debug/pprof". Unlike the admin
// server it stops gracefully: requests in progress finish when its context ends. Endpoints may be
// registered from any thread; requests are served concurrently on connection threads.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"
#include "pkg/admin/server.h"

namespace telemetry {

// Path, help, handler and absolute URL: the admin server's endpoint shape.
using Endpoint = peerway::admin::Endpoint;

class Server {
 public:
  ~Server();  // stops serving (gracefully) and waits for the serving and stopping tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "telemetry endpoint already registered: <path>" for a path that is taken (the first
  // registration stays). A HandleFunc that throws is answered 500 "Handler failed: <what>\n".
  gear::errors::Error RegisterEndpoint(Endpoint e);
  // The "/debug/pprof" routes, listed in the index.
  void InitProfiling();
  // Opens the listener (its error is returned at once) and starts serving; serving stops
  // gracefully when the context given to NewServer ends. Call once.
  gear::errors::Error Run();

  // The bound address once Run succeeded ("127.0.0.1:34567"), else the configured one.
  std::string ListenAddr() const;

  const std::string Name;
  const std::string BaseURL;  // "http://" + the configured address

 private:
  friend std::unique_ptr<Server> NewServer(const gear::sync::Context&, std::string_view,
                                           std::string_view, int, const gear::logger::Logger&);
  Server(const gear::sync::Context& ctx, std::string name, std::string addr,
         const gear::logger::Logger& log);
  gear::http::HTTPError indexEndpoint(gear::http::RequestContext& c);

  gear::sync::Context ctx;  // ends with NewServer's context or with the destructor
  gear::sync::CancelFunc stop;
  std::string addr;
  gear::logger::Logger log;
  gear::http::Router router;
  std::unique_ptr<gear::http::Server> http;
  gear::sync::Thread serving, stopping;

  mutable std::mutex mu;
  std::map<std::string, Endpoint> endpoints;  // guarded by mu
};

// The server on addr:port (an empty addr means "127.0.0.1"), with the index endpoint "/".
// Nothing listens before Run.
std::unique_ptr<Server> NewServer(const gear::sync::Context& ctx, std::string_view name,
                                  std::string_view addr, int port, const gear::logger::Logger& log);

}  // namespace telemetry
