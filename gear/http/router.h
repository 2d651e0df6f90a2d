#pragma once

// Routes requests by method and path to handlers.
//
// Paths are matched segment by segment: literal segments exactly, ":name" segments against any
// one non-empty segment (its value is the path parameter `name`); literal segments win over
// parameters. A path without a route answers 404, a path routed for other methods 405 (with
// "Allow"), both with a JSON body {"message": ...}. Routes may be added while requests are
// served; Serve may run on many threads at once.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"

namespace gear::http {

class Router {
 public:
  Router();
  ~Router();

  // Fails when the method and path are already routed or the path is malformed.
  errors::Error Add(std::string_view method, std::string_view path, HandlerFunc h);
  // A plain handler: it answers by itself; nothing is wrapped around it.
  errors::Error AddHandler(std::string_view method, std::string_view path, Handler h);
  errors::Error GET(std::string_view path, HandlerFunc h) { return Add("GET", path, std::move(h)); }
  errors::Error POST(std::string_view path, HandlerFunc h) { return Add("POST", path, std::move(h)); }
  // True when the route existed.
  bool Remove(std::string_view method, std::string_view path);

  // Where internal errors returned by handler functions are reported (default: nowhere).
  void SetErrorLog(std::function<void(const Request&, const errors::Error&)> log);

  void Serve(ResponseWriter& w, const Request& r) const;
  // The router as a server handler.
  Handler AsHandler() const;

 private:
  struct Node;
  struct Route;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root_;  // guarded by mu_
  std::function<void(const Request&, const errors::Error&)> error_log_;  // guarded by mu_
};

// Writes {"message": message} with the status code (used for router and server errors).
void WriteJSONError(ResponseWriter& w, int code, std::string_view message);

}  // namespace gear::http
