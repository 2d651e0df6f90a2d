#pragma once

// A small synchronous HTTP/1.1 server: one thread per connection, at most `max_connections` of
// them; requests of one connection are served in order (keep-alive). Every read and write is
// bounded by a time-out, request headers and bodies by a size limit. At the limit, a new
// connection takes the place of the one that has waited longest for a request (idle, or still
// sending its headers), which is closed; only while every connection is being served does a new
// one wait to be accepted. A closed connection's thread may still be ending meanwhile, so threads
// and descriptors stay below twice the limit.
//
// Close() stops everything at once: the listening socket and every open connection are shut
// down, handlers see their request context cancelled. Shutdown() is graceful: it stops accepting,
// closes idle connections and lets requests in progress finish. Sockets are woken with
// shutdown(2) and closed only by the thread that uses them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"
#include "gear/sync/context.h"

namespace gear::http {

// Returned by Serve after Close or Shutdown.
extern const errors::Error kServerClosed;  // "http: Server closed"

struct ServerOptions {
  std::string addr;  // "host:port"; port 0 picks a free one
  Handler handler;
  // The parent of every request's context.
  sync::Context base = sync::Context::Background();
  // Waiting for the first byte of a request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{120'000};
  // From the first byte of a request to the end of its headers.
  std::chrono::milliseconds read_header_timeout{10'000};
  // Reading the body.
  std::chrono::milliseconds read_body_timeout{60'000};
  // Writing one response.
  std::chrono::milliseconds write_timeout{60'000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  int max_connections = 64;  // see above: the longest waiting is closed to make room
  // Server-side failures (a handler that threw, an accept error); default: standard error.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes the server and waits for Serve and every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; fails at once (address in use, bad address).
  errors::Error Listen();
  // The bound address, "ip:port" ("[ip]:port" for IPv6); empty before Listen.
  std::string Addr() const;
  int Port() const;
  // Accepts and serves until Close or Shutdown (then kServerClosed) or an accept failure.
  // Listen must have succeeded. Runs on the caller's thread.
  errors::Error Serve();
  // Serves one already connected stream socket (one end of a socket pair, an inherited socket) on
  // the caller's thread until the connection ends, like a connection accepted by Serve; the server
  // takes `fd` over and closes it. Needs no Listen. kServerClosed after Close or Shutdown.
  errors::Error ServeConn(int fd);

  errors::Error Close();
  // Waits for requests in progress until ctx ends; then closes what is left and returns ctx's error.
  errors::Error Shutdown(const sync::Context& ctx);

  int OpenConnectionsForTest() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gear::http
