/*
 * Encodes spans as JSON and delivers them to a writer or by HTTP POST. StdoutExporter writes one
 * indented object per span, while JsonHttpExporter hands the whole batch to its encoder,
 * ZipkinJSON or OtlpJSON, and posts the text through its own HttpPoster. That poster reuses one
 * libcurl handle behind a mutex, so concurrent exports on the same exporter wait for each other.
 * Failures are returned to the caller, and nothing is retried here.
 */
#include "gear/otel/exporters.h"

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace gear::otel {
namespace {

using errors::Error;
using Json = nlohmann::ordered_json;

std::int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Splits the time into whole seconds for the calendar part and a zero-padded nanosecond rest:
// 1'500'000'000 ns becomes 1970-01-01T00:00:01.500000000Z. gmtime_r fills a local tm, so threads
// share no buffer.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = UnixNanos(t);
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", tm, ns % 1'000'000'000);
}

Json PlainValue(const AttributeValue& v) {
  return std::visit([](const auto& x) { return Json(x); }, v);
}

Json PlainAttributes(const Attributes& attrs) {
  // Starts as an object so that an empty attribute set prints as {} and not as null.
  Json out = Json::object();
  for (const auto& [k, v] : attrs) out[k] = PlainValue(v);
  return out;
}

// Shared by the stdout and Zipkin encoders. Having no default label lets compilers warn when a new
// SpanKind is not handled.
const char* KindName(SpanKind k) {
  switch (k) {
    case SpanKind::kServer:
      return "SERVER";
    case SpanKind::kClient:
      return "CLIENT";
    case SpanKind::kProducer:
      return "PRODUCER";
    case SpanKind::kConsumer:
      return "CONSUMER";
    case SpanKind::kInternal:
      break;
  }
  return "INTERNAL";
}

const char* StatusName(StatusCode c) {
  switch (c) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kError:
      return "ERROR";
    case StatusCode::kUnset:
      break;
  }
  return "UNSET";
}

// A null writer selects standard output. Spans are written one by one, so when a write fails the
// earlier spans of the batch are already out and the later ones are not attempted.
class StdoutExporter final : public SpanExporter {
 public:
  explicit StdoutExporter(logger::WriterPtr out) : out_(out ? std::move(out) : logger::Stdout()) {}
  Error Export(const sync::Context&, const std::vector<SpanData>& spans) override {
    for (const auto& s : spans) {
      auto written = out_->Write(StdoutSpanJSON(s).dump(2) + "\n");
      if (!written.ok()) return errors::Wrapf(written.err(), "writing span to standard output");
    }
    return {};
  }

 private:
  logger::WriterPtr out_;
};

// One libcurl handle reused for keep-alive; exports of one exporter are serialised.
class HttpPoster {
 public:
  HttpPoster(std::string url, std::string content_type, std::map<std::string, std::string> headers)
      : url_(std::move(url)) {
    static std::once_flag once;
    // libcurl's global setup has to come before the first handle, and call_once runs it a single
    // time for all posters in the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    // curl_slist_append copies the string, so the temporary may die at the end of the statement.
    headers_ = curl_slist_append(headers_, ("Content-Type: " + content_type).c_str());
    // A header name with nothing after the colon removes libcurl's own Expect header, so larger
    // bodies are not held back waiting for a "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& [k, v] : headers)
      headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
  }
  ~HttpPoster() {
    curl_slist_free_all(headers_);
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  // A copy would share the raw handle and header list, and both destructors would free them.
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // Sends body and returns an empty error only for a 2xx answer. The handle keeps its options
  // between calls, so those pointing at this call's body, response and ctx are set again each
  // time, under the lock that also covers the transfer.
  Error Post(const sync::Context& ctx, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    if (curl_ == nullptr) return errors::Errorf("http client unavailable");
    // Tested after taking the lock, since the context may have ended while another export held it.
    if (ctx.Done()) return ctx.Err();
    std::string response;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // libcurl keeps only the pointer, so body must stay unchanged until the transfer ends. The
    // explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a
    // multithreaded process.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    long timeout_ms = 0;  // none beyond ctx
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // To libcurl 0 means no limit, so a deadline that has passed or is under a millisecond away
      // must not end up as 0: 0.4 ms truncates to 0 and is raised to 1.
      timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    }
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpPoster::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response);
    // Checked several times a second: a cancelled context ends the transfer.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    // Called only because NOPROGRESS is switched off above.
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &HttpPoster::OnProgress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &ctx);
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      // A cancelled context shows up as an aborted transfer, so the context's own error is
      // reported in place of libcurl's text.
      if (ctx.Done()) return errors::Wrapf(ctx.Err(), "POST {}", url_);
      return errors::Errorf("POST {}: {}", url_, curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // libcurl treats any complete answer as success, so the HTTP status needs its own test.
    // Redirects are not followed by default, so a 3xx ends up here as an error too.
    if (status < 200 || status > 299) {
      if (response.size() > 200) response.resize(200);
      return errors::Errorf("POST {}: status {}: {}", url_, status, response);
    }
    return {};
  }

 private:
  // Returns the full chunk size even when part of it is dropped, because a smaller count would
  // make libcurl abort the transfer. With 4000 bytes stored, a chunk of 500 adds 96.
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    // Only the start of an answer is kept for error texts.
    if (s->size() < 4096) s->append(data, std::min<std::size_t>(size * n, 4096 - s->size()));
    return size * n;
  }
  // A nonzero result makes curl_easy_perform stop with an error, which Post then maps to the
  // context's error.
  static int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const sync::Context*>(ctx)->Done() ? 1 : 0;
  }

  std::mutex mu_;
  std::string url_;
  CURL* curl_ = nullptr;           // guarded by mu_
  curl_slist* headers_ = nullptr;  // guarded by mu_
};

class JsonHttpExporter final : public SpanExporter {
 public:
  using Encode = Json (*)(const std::vector<SpanData>&);
  JsonHttpExporter(std::string url, std::map<std::string, std::string> headers, Encode encode)
      : poster_(std::move(url), "application/json", std::move(headers)), encode_(encode) {}
  Error Export(const sync::Context& ctx, const std::vector<SpanData>& spans) override {
    // An empty batch succeeds without a request.
    if (spans.empty()) return {};
    return poster_.Post(ctx, encode_(spans).dump());
  }

 private:
  HttpPoster poster_;
  Encode encode_;
};

// Wraps the value in an object whose single key names its type, so true becomes {"boolValue":
// true}. Types are compared exactly, and whatever is not bool, int64 or double takes the string
// branch.
Json OtlpValue(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return {{"boolValue", x}};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return {{"intValue", std::to_string(x)}};  // 64-bit integers are strings in OTLP/JSON
        } else if constexpr (std::is_same_v<T, double>) {
          return {{"doubleValue", x}};
        } else {
          return {{"stringValue", x}};
        }
      },
      v);
}

// OTLP carries attributes as a list of key/value objects rather than as one object, unlike
// PlainAttributes.
Json OtlpAttributes(const Attributes& attrs) {
  Json out = Json::array();
  for (const auto& [k, v] : attrs) out.push_back({{"key", k}, {"value", OtlpValue(v)}});
  return out;
}

// Spelled out case by case so that the numbers sent do not depend on the order of SpanKind.
// Internal is 1, as the protocol reserves 0 for an unspecified kind.
int OtlpKind(SpanKind k) {
  switch (k) {
    case SpanKind::kServer:
      return 2;
    case SpanKind::kClient:
      return 3;
    case SpanKind::kProducer:
      return 4;
    case SpanKind::kConsumer:
      return 5;
    case SpanKind::kInternal:
      break;
  }
  return 1;
}

int OtlpStatus(StatusCode c) { return c == StatusCode::kOk ? 1 : c == StatusCode::kError ? 2 : 0; }

}  // namespace

// The ordered JSON type prints keys in the order they are assigned here, so moving a line changes
// the output. A span without a valid parent gets no parentSpanId.
Json StdoutSpanJSON(const SpanData& s) {
  Json out;
  out["name"] = s.name;
  out["traceId"] = s.context.trace_id.Hex();
  out["spanId"] = s.context.span_id.Hex();
  if (s.parent_span_id.IsValid()) out["parentSpanId"] = s.parent_span_id.Hex();
  if (!s.context.trace_state.empty()) out["traceState"] = s.context.trace_state;
  out["kind"] = KindName(s.kind);
  out["startTime"] = Rfc3339(s.start);
  out["endTime"] = Rfc3339(s.end);
  out["attributes"] = PlainAttributes(s.attributes);
  out["status"] = {{"code", StatusName(s.status)}, {"message", s.status_message}};
  out["scope"] = s.scope_name;
  out["resource"] = s.resource ? PlainAttributes(s.resource->Attrs()) : Json::object();
  return out;
}

Json ZipkinJSON(const std::vector<SpanData>& spans) {
  Json out = Json::array();
  for (const auto& s : spans) {
    Json z;
    z["traceId"] = s.context.trace_id.Hex();
    z["id"] = s.context.span_id.Hex();
    if (s.parent_span_id.IsValid()) z["parentId"] = s.parent_span_id.Hex();
    z["name"] = s.name;
    // Zipkin has no kind for internal spans, so the field is left out for them.
    if (s.kind != SpanKind::kInternal) z["kind"] = KindName(s.kind);
    auto start_us = UnixNanos(s.start) / 1000;
    z["timestamp"] = start_us;
    // Both ends are cut to microseconds before subtracting: 1'900 ns to 2'100 ns gives 2 - 1 = 1.
    // A span that starts and ends within the same microsecond would give 0 and is raised to 1.
    z["duration"] = std::max<std::int64_t>(1, UnixNanos(s.end) / 1000 - start_us);
    z["localEndpoint"] = {{"serviceName", s.resource ? s.resource->ServiceName() : ""}};
    Json tags = Json::object();
    // Zipkin tags hold text only, hence AttributeText. The status and scope tags are set
    // afterwards and so replace attributes with the same key.
    for (const auto& [k, v] : s.attributes) tags[k] = AttributeText(v);
    if (s.status != StatusCode::kUnset) tags["otel.status_code"] = StatusName(s.status);
    // Set even when the message is empty, because the presence of this tag marks the span as
    // failed.
    if (s.status == StatusCode::kError) tags["error"] = s.status_message;
    if (!s.scope_name.empty()) tags["otel.scope.name"] = s.scope_name;
    z["tags"] = std::move(tags);
    out.push_back(std::move(z));
  }
  return out;
}

Json OtlpJSON(const std::vector<SpanData>& spans) {
  // Spans grouped by resource, then by scope, keeping the order of first appearance.
  Json resource_spans = Json::array();
  // These lists mirror the JSON: position ri is the same resource in resources, scopes and
  // resource_spans, and position si the same scope in scopes[ri] and its scopeSpans. Each push
  // must therefore be made on both sides.
  std::vector<const Resource*> resources;
  std::vector<std::vector<std::string>> scopes;
  for (const auto& s : spans) {
    const Resource* r = s.resource.get();
    // Compared by address, so equal resources held in separate objects form separate groups; spans
    // without a resource share the null entry. Spans of resources A, B, A get ri 0, 1, 0.
    auto ri = std::find(resources.begin(), resources.end(), r) - resources.begin();
    if (ri == static_cast<std::ptrdiff_t>(resources.size())) {
      resources.push_back(r);
      scopes.emplace_back();
      resource_spans.push_back(
          {{"resource", {{"attributes", OtlpAttributes(r ? r->Attrs() : Attributes{})}}},
           {"scopeSpans", Json::array()}});
    }
    auto& names = scopes[ri];
    auto si = std::find(names.begin(), names.end(), s.scope_name) - names.begin();
    // Taken only after the push above, which may reallocate the array and leave an earlier
    // reference dangling.
    Json& scope_spans = resource_spans[ri]["scopeSpans"];
    if (si == static_cast<std::ptrdiff_t>(names.size())) {
      names.push_back(s.scope_name);
      scope_spans.push_back({{"scope", {{"name", s.scope_name}}}, {"spans", Json::array()}});
    }
    Json span;
    span["traceId"] = s.context.trace_id.Hex();
    span["spanId"] = s.context.span_id.Hex();
    if (!s.context.trace_state.empty()) span["traceState"] = s.context.trace_state;
    if (s.parent_span_id.IsValid()) span["parentSpanId"] = s.parent_span_id.Hex();
    span["name"] = s.name;
    span["kind"] = OtlpKind(s.kind);
    // Sent as text because present-day nanosecond counts exceed 2^53, beyond which readers that
    // parse numbers as doubles lose digits.
    span["startTimeUnixNano"] = std::to_string(UnixNanos(s.start));
    span["endTimeUnixNano"] = std::to_string(UnixNanos(s.end));
    span["attributes"] = OtlpAttributes(s.attributes);
    Json status = {{"code", OtlpStatus(s.status)}};
    if (!s.status_message.empty()) status["message"] = s.status_message;
    span["status"] = std::move(status);
    scope_spans[si]["spans"].push_back(std::move(span));
  }
  return {{"resourceSpans", std::move(resource_spans)}};
}

std::shared_ptr<SpanExporter> NewStdoutExporter(logger::WriterPtr out) {
  return std::make_shared<StdoutExporter>(std::move(out));
}

std::shared_ptr<SpanExporter> NewZipkinExporter(std::string url) {
  return std::make_shared<JsonHttpExporter>(std::move(url), std::map<std::string, std::string>{},
                                            &ZipkinJSON);
}

// The url is used exactly as given, with no path appended, and the headers go out with every
// request after the JSON content type.
std::shared_ptr<SpanExporter> NewOtlpHttpExporter(std::string url,
                                                  std::map<std::string, std::string> headers) {
  return std::make_shared<JsonHttpExporter>(std::move(url), std::move(headers), &OtlpJSON);
}

}  // namespace gear::otel
