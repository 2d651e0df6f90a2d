#pragma once

// A blocking HTTP client over one libcurl easy handle, reused from request to request so that
// connections are kept alive. Proxies come from the environment (http_proxy, https_proxy,
// no_proxy) as libcurl reads them. One thread uses a client at a time; a request in progress
// ends early when its context ends.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"

namespace telemetry::forwarder {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  std::chrono::milliseconds timeout{20'000};  // the whole exchange
  std::size_t max_response_bytes = 1 << 20;   // a longer answer fails the request
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer with a status is a response; a transport failure, a time-out, an oversized
  // answer or the end of ctx is an error (whose text never holds request headers).
  gear::errors::Result<HttpResponse> Do(const gear::sync::Context& ctx, const HttpRequest& req);

 private:
  void* curl_;  // CURL*; kept out of the header
};

}  // namespace telemetry::forwarder
