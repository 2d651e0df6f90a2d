/*
 * Runs one HTTP exchange at a time on a reused libcurl handle. Do sets every option afresh, and
 * two callbacks steer the transfer through a Transfer on Do's stack: one collects the body up to a
 * limit, the other stops the exchange when the context ends. After the transfer, Do works out
 * which of these causes ended it.
 */
#include "telemetry/forwarder/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "gear/redact/redact.h"

namespace telemetry::forwarder {
namespace {

struct Transfer {
  const gear::sync::Context* ctx;
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// The limit is checked before appending: with limit 10 and 8 bytes held, a chunk of 2 fits and one
// of 3 is refused.
std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body->size() + len > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body->append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

// The process-wide libcurl setup must run once before any handle exists. A handle that cannot be
// made is reported by Do.
HttpClient::HttpClient() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

gear::errors::Result<HttpResponse> HttpClient::Do(const gear::sync::Context& ctx,
                                                  const HttpRequest& req) {
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return gear::errors::Errorf("cannot create an HTTP client");
  if (ctx.Done()) return ctx.Err();
  // Drops the old options, among them pointers to the previous call's locals, but keeps live
  // connections.
  curl_easy_reset(c);

  HttpResponse resp;
  Transfer transfer{&ctx, &resp.body, req.max_response_bytes};
  curl_slist* headers = nullptr;
  // libcurl would otherwise wait for "100 Continue" before sending a large body.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name resolution time-outs
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls the progress function only when this is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must outlive the transfer. The explicit size allows
    // zero bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Checked before rc, because an abort by a callback would otherwise show as a plain libcurl
  // error.
  if (ctx.Done()) return ctx.Err();
  if (transfer.too_large) {
    return gear::errors::Errorf("{} {}: answer longer than {} bytes", req.method,
                                gear::redact::URL(req.url), req.max_response_bytes);
  }
  if (rc != CURLE_OK) {
    return gear::errors::Errorf("{} {}: {}", req.method, gear::redact::URL(req.url),
                                curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace telemetry::forwarder
