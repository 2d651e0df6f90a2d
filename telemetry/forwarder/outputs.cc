/*
 * Delivers metric batches as line protocol over HTTP, or as OpenTSDB points in text lines over TCP
 * or JSON over HTTP. The first output sends a batch as one request; the second breaks metrics into
 * one point per finite field through ForEachPoint and formats them for the transport the host's
 * scheme selects. Settings hands out pointers to the members, so values must be loaded before Init
 * checks them and Write uses them. The TCP path keeps its descriptor in fd_ between writes, so
 * writes on one object must not overlap.
 */
#include "telemetry/forwarder/outputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gear/redact/redact.h"
#include "telemetry/forwarder/line_protocol.h"

namespace telemetry::forwarder {
namespace {

using gear::errors::Error;
using gear::errors::Errorf;

std::chrono::milliseconds Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// An answer's body as a diagnostic may quote it: short, on one line, without the secrets that
// were sent (a receiver may echo its request).
std::string QuoteBody(std::string body, const StringMap& sent_headers) {
  for (const auto& [name, value] : sent_headers) {
    // Very short values would match ordinary text, and an empty one would match at every position.
    if (value.size() < 4) continue;
    for (std::size_t p = body.find(value); p != std::string::npos; p = body.find(value, p)) {
      body.replace(p, value.size(), "REDACTED");
    }
  }
  // Cut only after the replacement: cutting first could leave the front part of a secret at the
  // end, where the search no longer recognises it.
  if (body.size() > 256) body.resize(256);
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return body;
}

// OpenTSDB takes letters, digits and "-_./" in names and tag values.
std::string SanitizeTSDB(std::string_view s) {
  // Works byte by byte, so "cpu usage" becomes "cpu_usage" and a two-byte UTF-8 letter becomes two
  // underscores. Different inputs can therefore end up with the same name.
  std::string out(s);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) c = '_';
  }
  return out;
}

// One OpenTSDB data point per numeric, finite field.
template <typename F>
void ForEachPoint(const std::vector<Metric>& batch, std::string_view prefix, F&& f) {
  for (const Metric& m : batch) {
    for (const auto& [field, value] : m.fields) {
      double v = AsDouble(value);
      if (!std::isfinite(v)) continue;
      // Prefix "p.", measurement "cpu" and field "idle" give "p.cpu_idle". The float is used only
      // for the finite check; the callback gets the original value, so large integers keep all
      // their digits.
      f(m, SanitizeTSDB(fmt::format("{}{}_{}", prefix, m.name, field)), value);
    }
  }
}

std::string FormatValue(const FieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return fmt::format("{}", std::get<std::int64_t>(v));
}

bool HasHttpScheme(std::string_view host) {
  return host.starts_with("http://") || host.starts_with("https://");
}

// Connects with a bound on the time taken; the descriptor is left blocking.
gear::errors::Result<int> DialTCP(const std::string& host, std::int64_t port,
                                  std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("resolve {}: {}", host, gai_strerror(rc));
  }
  Error last = Errorf("dial {}:{}: no address", host, port);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking during the connect, so that poll can bound the wait; limit applies to each
    // address in turn.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(limit.count()));
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      // The socket also turns writable when the connect has failed, so SO_ERROR has to tell
      // success from failure.
      if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        rc = 0;
      } else {
        errno = rc == 0 ? ETIMEDOUT : soerr;
        rc = -1;
      }
    }
    if (rc == 0) {
      // WriteTelnet relies on a blocking send that waits for buffer space, and the send timeout
      // set below has effect only in blocking mode.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Splits the limit into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
      timeval tv{static_cast<time_t>(limit.count() / 1000),
                 static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      freeaddrinfo(res);
      return fd;
    }
    // Formatted before close, which may change errno. The next address is then tried, and the last
    // recorded error is what the caller gets.
    last = Errorf("dial {}:{}: {}", host, port, std::strerror(errno));
    close(fd);
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

// ---- http ----

std::vector<Setting> HttpOutput::Settings() {
  return {{"url", &url},
          {"timeout", &timeout},
          {"method", &method},
          {"data_format", &data_format},
          {"headers", &headers}};
}

Error HttpOutput::Init(const Diagnostics&) {
  if (data_format != "influx")
    return Errorf("outputs.http: unsupported data_format \"{}\"", data_format);
  if (method != "POST" && method != "PUT") {
    return Errorf("outputs.http: unsupported method \"{}\"", method);
  }
  return {};
}

Error HttpOutput::Write(const gear::sync::Context& ctx, const std::vector<Metric>& batch) {
  std::string body = SerializeBatch(batch);
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout = Millis(timeout);
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"User-Agent", std::string(kUserAgent)}};
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) return resp.err();
  // Every status outside 200 to 299 fails the batch, redirects included if the client hands them
  // back. The URL is redacted and the body goes through QuoteBody because this text may end up in
  // logs.
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("when writing to [{}] received status code: {}, body: {}", gear::redact::URL(url),
                  resp->status, QuoteBody(std::move(resp->body), headers));
  }
  return {};
}

// ---- opentsdb ----

OpenTSDBOutput::OpenTSDBOutput() = default;

OpenTSDBOutput::~OpenTSDBOutput() {
  if (fd_ >= 0) close(fd_);
}

std::vector<Setting> OpenTSDBOutput::Settings() {
  return {{"host", &host},
          {"port", &port},
          {"prefix", &prefix},
          {"debug", &debug},
          {"http_batch_size", &http_batch_size},
          {"http_path", &http_path},
          {"timeout", &timeout}};
}

Error OpenTSDBOutput::Init(const Diagnostics& diag) {
  // Kept for debug output in later writes, so diag must outlive them.
  diag_ = &diag;
  // The size is compared with the number of collected points, so a value below one has no meaning
  // as a batch limit.
  if (http_batch_size < 1) return Errorf("outputs.opentsdb: http_batch_size must be positive");
  return {};
}

Error OpenTSDBOutput::Write(const gear::sync::Context& ctx, const std::vector<Metric>& batch) {
  return HasHttpScheme(host) ? WriteHttp(ctx, batch) : WriteTelnet(ctx, batch);
}

Error OpenTSDBOutput::WriteTelnet(const gear::sync::Context& ctx,
                                  const std::vector<Metric>& batch) {
  std::string lines;
  ForEachPoint(batch, prefix, [&](const Metric& m, const std::string& name, const FieldValue& v) {
    // OpenTSDB gets whole seconds here, so 1'500'000'000 ns is sent as 1. A complete line looks
    // like "put p.cpu_idle 1 0.5 host=a".
    fmt::format_to(std::back_inserter(lines), "put {} {} {}", name, m.time_ns / 1'000'000'000,
                   FormatValue(v));
    for (const auto& [k, tv] : m.tags) {
      if (k.empty() || tv.empty()) continue;
      fmt::format_to(std::back_inserter(lines), " {}={}", SanitizeTSDB(k), SanitizeTSDB(tv));
    }
    lines += '\n';
  });
  // A batch without any finite field counts as delivered, and no connection is opened for it.
  if (lines.empty()) return {};
  if (debug && diag_ != nullptr) diag_->Log(Diagnostics::Level::kDebug, "outputs.opentsdb", lines);

  std::string_view addr = host;
  if (addr.starts_with("tcp://")) addr.remove_prefix(6);
  if (fd_ < 0) {
    auto fd = DialTCP(std::string(addr), port, Millis(timeout));
    if (!fd.ok()) return fd.err();
    fd_ = *fd;
  }
  std::string_view rest = lines;
  while (!rest.empty() && !ctx.Done()) {
    // MSG_NOSIGNAL makes a connection closed by the peer show up as an error instead of a SIGPIPE,
    // which by default ends the process. A send may take only part of the text, hence the loop
    // over rest.
    ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Errorf("write to {}:{}: {}", addr, port, std::strerror(errno));
      // A send that runs into the socket's timeout lands here too. Part of the batch may already
      // have gone out, so a retry of the whole batch can repeat points.
      close(fd_);
      fd_ = -1;  // dial again at the next write
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!rest.empty()) return ctx.Err();
  return {};
}

Error OpenTSDBOutput::WriteHttp(const gear::sync::Context& ctx, const std::vector<Metric>& batch) {
  std::string base = host;
  // Add the port unless the host names one already.
  std::string_view after_scheme = std::string_view(base).substr(base.find("://") + 3);
  std::string_view authority = after_scheme.substr(0, after_scheme.find('/'));
  if (port > 0 && authority.find(':') == std::string_view::npos) {
    base = fmt::format("{}{}:{}", base.substr(0, base.find("://") + 3), authority, port);
  } else {
    base = fmt::format("{}{}", base.substr(0, base.find("://") + 3), authority);
  }
  std::string url = base + http_path;

  nlohmann::json points = nlohmann::json::array();
  // Posts the collected points and empties the array before the request, so the next group starts
  // fresh whatever the outcome; with nothing collected it succeeds without a request.
  auto send = [&]() -> Error {
    if (points.empty()) return {};
    std::string body = points.dump();
    points = nlohmann::json::array();
    if (debug && diag_ != nullptr) diag_->Log(Diagnostics::Level::kDebug, "outputs.opentsdb", body);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.timeout = Millis(timeout);
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    auto resp = client_.Do(ctx, req);
    if (!resp.ok()) return resp.err();
    if (resp->status < 200 || resp->status > 299) {
      return Errorf("when writing to [{}] received status code: {}", gear::redact::URL(url), resp->status);
    }
    return {};
  };
  Error err;
  ForEachPoint(batch, prefix, [&](const Metric& m, const std::string& name, const FieldValue& v) {
    // ForEachPoint cannot be stopped early, so after a failed request the remaining points are
    // passed over.
    if (err) return;
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [k, tv] : m.tags) {
      // If two keys become equal once sanitized, the later one overwrites the earlier.
      if (!k.empty() && !tv.empty()) tags[SanitizeTSDB(k)] = SanitizeTSDB(tv);
    }
    nlohmann::json point = {
        {"metric", name}, {"timestamp", m.time_ns / 1'000'000'000}, {"tags", std::move(tags)}};
    if (const auto* d = std::get_if<double>(&v)) {
      point["value"] = *d;
    } else {
      point["value"] = std::get<std::int64_t>(v);
    }
    points.push_back(std::move(point));
    // Counts points, not metrics: with a size of 50, 120 points go out as 50, 50 and, through the
    // final send, 20.
    if (static_cast<std::int64_t>(points.size()) >= http_batch_size) err = send();
  });
  if (err) return err;
  return send();
}

}  // namespace telemetry::forwarder
