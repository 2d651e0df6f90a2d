#pragma once

// Requests, responses and handlers of our HTTP/1.1 server (gear/http/server.h).
//
// Two handler shapes exist. A plain `Handler` gets the request and a response writer and does
// everything itself. A router `HandlerFunc` gets a RequestContext with helpers (path and query
// parameters, JSON answers) and returns an HTTPError: none for success, an HTTP error (status and
// message, rendered as {"message": ...}), or an internal error (rendered as 500). Handlers run on
// the connection's thread; many run at once.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"

namespace gear::http {

// Header names compare case-insensitively.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string raw_query;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the client
  // Ends when the server closes (or the base context given to the server ends).
  sync::Context ctx = sync::Context::Background();

  // The first value, or "" when absent.
  std::string Header(std::string_view name) const;
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the first Write or WriteHeader are ignored.
  virtual Headers& Header() = 0;
  // Sets the status (once; 200 when never called).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body.
  virtual void Write(std::string_view data) = 0;
  // True once WriteHeader or Write was called.
  virtual bool Written() const = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// The outcome of a router handler function.
class HTTPError {
 public:
  HTTPError() = default;  // success
  // An internal failure: answered with 500 {"message":"Internal Server Error"} when nothing was
  // written yet; the error goes to the server's error log.
  HTTPError(errors::Error err)  // NOLINT(google-explicit-constructor)
      : code_(err ? 500 : 0), internal_(std::move(err)) {}
  // An HTTP error: answered with `code` and {"message": message}.
  HTTPError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ != 0; }
  int Code() const { return code_; }
  // The message shown to the client.
  std::string Message() const;
  const errors::Error& Internal() const { return internal_; }

 private:
  int code_ = 0;
  std::string message_;
  errors::Error internal_;
};

// Standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

// The request as a router handler function sees it.
class RequestContext {
 public:
  RequestContext(const Request& req, ResponseWriter& w,
                 std::map<std::string, std::string> params)
      : req_(req), w_(w), params_(std::move(params)) {}

  const Request& Req() const { return req_; }
  ResponseWriter& Response() { return w_; }
  const sync::Context& Ctx() const { return req_.ctx; }
  // A ":name" path segment's value, "" when absent.
  std::string Param(std::string_view name) const;
  std::string QueryParam(std::string_view name) const { return req_.Query(name); }

  // JSON answer by the process-wide codec: compact and followed by "\n"; indented by two spaces
  // when the request has the query parameter "pretty".
  HTTPError JSON(int code, const nlohmann::ordered_json& value);
  HTTPError String(int code, std::string_view text);  // text/plain; charset=UTF-8
  HTTPError Blob(int code, std::string_view content_type, std::string_view data);
  HTTPError NoContent(int code);

 private:
  const Request& req_;
  ResponseWriter& w_;
  std::map<std::string, std::string> params_;
};

using HandlerFunc = std::function<HTTPError(RequestContext& c)>;

}  // namespace gear::http
