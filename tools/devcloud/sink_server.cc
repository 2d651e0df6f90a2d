/*
 * Serves the HTTP side of the development cloud: it takes in metrics and logs, reports state and
 * changes faults at run time. Start builds the handlers, registers them and runs the server on its
 * own thread. The sink handlers check credentials first, then update counters and keep the newest
 * lines for the status page. The control handlers pass requests on to the cloud, apart from two
 * faults held here because they act on the sinks. The kept lines are shared between requests and
 * readers under kept_mu_.
 */
#include "tools/devcloud/sink_server.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "gear/http/router.h"
#include "gear/http/server.h"
#include "tools/devcloud/dev_cloud.h"

namespace peerway::devcloud {

namespace errors = gear::errors;
namespace http = gear::http;
using oj = nlohmann::ordered_json;

namespace {

// Line protocol: one point per non-empty line that is not a comment.
std::vector<std::string_view> PointLines(std::string_view body) {
  // The views point into body, so a caller that stores them must copy. "a 1\n\n# x\nb 2" gives "a
  // 1" and "b 2".
  std::vector<std::string_view> points;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') points.push_back(line);
    // The last line need not end in a newline; without this break npos + 1 would be 0 and the loop
    // would never advance.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return points;
}

// Appends to a deque that keeps only the newest `max` entries.
void Keep(std::deque<std::string>& kept, std::string line, std::size_t max) {
  kept.push_back(std::move(line));
  if (kept.size() > max) kept.pop_front();
}

bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "true" || s == "on") {
    *out = true;
  } else if (s == "0" || s == "false" || s == "off") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// On trailing characters the number read so far is already in *out when this returns false, so
// callers must not use it then.
bool ParseU64(const std::string& s, std::uint64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseProbability(const std::string& s, double* out) {
  try {
    std::size_t used = 0;
    double v = std::stod(s, &used);
    // The negated test also refuses NaN, which compares false with any bound.
    if (used != s.size() || !(v >= 0 && v <= 1)) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SinkServer::SinkServer(std::string listen, DevCloud& cloud)
    : listen_(std::move(listen)), cloud_(cloud), router_(std::make_unique<http::Router>()) {}

SinkServer::~SinkServer() { Close(); }

errors::Error SinkServer::Start() {
  auto& r = *router_;
  auto authorized = [this](http::RequestContext& c) {
    const auto& req = c.Req();
    // The refuse fault is tested first and turns away even correct credentials.
    if (cloud_.GetFaults().refuse_credentials ||
        !cloud_.GetCredentials().Accepts(req.Header("X-HV-Auth-Email"),
                                         req.Header("X-HV-Auth-API-Token"))) {
      counters_.rejected++;
      return false;
    }
    return true;
  };
  auto metrics = [this, authorized](http::RequestContext& c) -> http::HTTPError {
    if (!authorized(c)) return http::HTTPError(401, "invalid e-mail or token");
    // Takes one from the pending failures without going past zero when requests run at once: a
    // failed exchange reloads n and tries again. With sink_fail=2 the next two authorized requests
    // get 500 and the third is counted. Requests with bad credentials do not use one up.
    for (auto n = fail_metrics_.load(); n > 0;) {
      if (fail_metrics_.compare_exchange_weak(n, n - 1)) {
        counters_.metrics_failed++;
        return http::HTTPError(500, "failing on request (sink_fail)");
      }
    }
    const auto points = PointLines(c.Req().body);
    counters_.metrics_requests++;
    counters_.metrics_bytes += c.Req().body.size();
    counters_.metrics_lines += points.size();
    std::lock_guard l(kept_mu_);
    for (auto line : points) Keep(last_metrics_, std::string(line), kKeptMetricLines);
    return c.NoContent(204);
  };
  auto logs = [this, authorized](http::RequestContext& c) -> http::HTTPError {
    if (!authorized(c)) return http::HTTPError(401, "invalid e-mail or token");
    // The wait comes before kept_mu_ is taken, so a delayed request does not keep others from the
    // kept lines.
    if (auto ms = logs_delay_ms_.load(); ms > 0) {
      c.Ctx().WaitFor(std::chrono::milliseconds(ms));
    }
    auto doc = nlohmann::json::parse(c.Req().body, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
      // This counter covers malformed bodies as well as refused credentials.
      counters_.rejected++;
      return http::HTTPError(400, "want a JSON array of log records");
    }
    counters_.log_requests++;
    counters_.log_bytes += c.Req().body.size();
    // Counts every element, even those skipped below for lack of a string "log" field.
    counters_.log_records += doc.size();
    std::lock_guard l(kept_mu_);
    for (const auto& entry : doc) {
      auto log = entry.is_object() ? entry.find("log") : entry.end();
      if (log == entry.end() || !log->is_string()) continue;
      std::string line = log->get<std::string>();
      if (line.ends_with('\n')) line.pop_back();
      Keep(last_logs_, std::move(line), kKeptLogLines);
    }
    return c.NoContent(204);
  };
  auto status = [this](http::RequestContext& c) -> http::HTTPError {
    oj s = cloud_.Status();
    // The values are read one at a time while requests may be running, so totals and kept lines
    // can differ slightly.
    s["sinks"] = {{"metrics",
                   {{"requests", counters_.metrics_requests.load()},
                    {"lines", counters_.metrics_lines.load()},
                    {"bytes", counters_.metrics_bytes.load()},
                    {"failed", counters_.metrics_failed.load()},
                    {"failing_next", fail_metrics_.load()},
                    {"last", LastMetricLines()}}},
                  {"logs",
                   {{"requests", counters_.log_requests.load()},
                    {"records", counters_.log_records.load()},
                    {"bytes", counters_.log_bytes.load()},
                    {"last", LastLogLines()}}},
                  {"rejected", counters_.rejected.load()}};
    return c.JSON(200, s);
  };
  auto kill = [this](http::RequestContext& c) -> http::HTTPError {
    std::string t = c.QueryParam("target");
    if (t.empty()) return http::HTTPError(400, "want ?target=SESSION_ID or DEVICE_IP");
    return c.JSON(200, {{"killed", cloud_.Kill(t, c.QueryParam("data"))}});
  };
  auto endControl = [this](http::RequestContext& c) -> http::HTTPError {
    return c.JSON(200, {{"ended", cloud_.EndControlStreams()}});
  };
  auto restart = [this](http::RequestContext& c) -> http::HTTPError {
    std::string t = c.QueryParam("target");
    if (t.empty()) return http::HTTPError(400, "want ?target=SESSION_ID or DEVICE_IP");
    return c.JSON(200, {{"restarted", cloud_.Restart(t)}});
  };
  // Makes two handlers from one body; on is captured by value because this call has returned by
  // the time a request arrives.
  auto block = [this](bool on) {
    return [this, on](http::RequestContext& c) -> http::HTTPError {
      std::string d = c.QueryParam("device");
      auto err = on ? cloud_.Block(d) : cloud_.Unblock(d);
      if (err) return http::HTTPError(400, err.Message());
      return c.JSON(200, {{on ? "blocked" : "unblocked", d}});
    };
  };
  auto faults = [this](http::RequestContext& c) -> http::HTTPError {
    // Starts from the current faults, so parameters left out keep their values. Changes go to f
    // and the two optionals and are applied after the loop: restart_every=5&drop_data=maybe gets
    // 400 and restart_every stays as it was.
    Faults f = cloud_.GetFaults();
    std::optional<std::uint64_t> sink_fail, logs_delay_ms;
    for (const auto& [k, v] : c.Req().query) {
      bool ok;
      std::uint64_t n = 0;
      if (k == "restart_every") {
        ok = ParseU64(v, &f.restart_every);
      } else if (k == "restart_random") {
        ok = ParseProbability(v, &f.restart_random);
      } else if (k == "drop_data") {
        ok = ParseBool(v, &f.drop_data_streams);
      } else if (k == "drop_control") {
        ok = ParseBool(v, &f.drop_control_streams);
      } else if (k == "control_delay_ms") {
        ok = ParseU64(v, &n) && n <= 3'600'000;
        if (ok) f.control_delay = std::chrono::milliseconds(n);
      } else if (k == "control_drop") {
        ok = ParseProbability(v, &f.control_drop);
      } else if (k == "refuse") {
        ok = ParseBool(v, &f.refuse_credentials);
      } else if (k == "sink_fail") {
        ok = ParseU64(v, &n);
        if (ok) sink_fail = n;
      } else if (k == "logs_delay_ms") {
        ok = ParseU64(v, &n) && n <= 3'600'000;
        if (ok) logs_delay_ms = n;
      } else {
        return http::HTTPError(400, "unknown fault " + k);
      }
      if (!ok) return http::HTTPError(400, "bad value for " + k + ": " + v);
    }
    cloud_.SetFaults(f);
    // Replaces the failures still pending, so 0 cancels them.
    if (sink_fail) fail_metrics_ = *sink_fail;
    if (logs_delay_ms) logs_delay_ms_ = *logs_delay_ms;
    oj shown = cloud_.Status()["faults"];
    shown["sink_fail"] = fail_metrics_.load();
    shown["logs_delay_ms"] = logs_delay_ms_.load();
    return c.JSON(200, shown);
  };
  // This text is written by hand: a route or fault added elsewhere must be added here too.
  auto index = [](http::RequestContext& c) -> http::HTTPError {
    return c.String(200,
                    "peerway-devcloud\n"
                    "GET  /status\n"
                    "POST /write, /agents/v202204/metrics, /logs, /agents/v202204/logs\n"
                    "POST /control/kill?target=ID|IP[&data=TEXT], /control/restart?target=ID|IP\n"
                    "POST /control/end-control\n"
                    "POST /control/block?device=IP, /control/unblock?device=IP\n"
                    "POST /control/faults?restart_every=N&restart_random=P&drop_data=0|1"
                    "&drop_control=0|1&control_delay_ms=N&control_drop=P&refuse=0|1&sink_fail=N"
                    "&logs_delay_ms=N\n");
  };
  // The list is evaluated before the loop starts, so registration has been tried for every route
  // when the first error is returned. Each sink has two paths with the same handler.
  for (auto err :
       {r.POST("/write", metrics), r.POST("/agents/v202204/metrics", metrics),
        r.POST("/logs", logs), r.POST("/agents/v202204/logs", logs), r.GET("/status", status),
        r.GET("/", index), r.POST("/control/kill", kill), r.POST("/control/restart", restart),
        r.POST("/control/block", block(true)), r.POST("/control/unblock", block(false)),
        r.POST("/control/faults", faults), r.POST("/control/end-control", endControl)}) {
    if (err) return err;
  }
  http::ServerOptions o;
  o.addr = listen_;
  o.handler = router_->AsHandler();
  o.max_body_bytes = 8u << 20;
  o.max_connections = 32;
  server_ = std::make_unique<http::Server>(std::move(o));
  // Listening here rather than in the thread lets Start return the error, such as a port already
  // in use.
  if (auto err = server_->Listen()) return errors::Wrapf(err, "sinks on {}", listen_);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "dc-http");
    server_->Serve();
  });
  return {};
}

std::vector<std::string> SinkServer::LastLogLines() const {
  // Copies under the lock, oldest line first, so the caller can use the result without it.
  std::lock_guard l(kept_mu_);
  return {last_logs_.begin(), last_logs_.end()};
}

std::vector<std::string> SinkServer::LastMetricLines() const {
  std::lock_guard l(kept_mu_);
  return {last_metrics_.begin(), last_metrics_.end()};
}

// 0 until Start has created the server.
int SinkServer::Port() const { return server_ ? server_->Port() : 0; }
std::string SinkServer::Addr() const { return server_ ? server_->Addr() : ""; }

// Closing the server comes first, because join waits for Serve to return. On a second call, as
// when the destructor follows main's own, the thread is no longer joinable; after a failed Start
// there is none to join.
void SinkServer::Close() {
  if (server_) server_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace peerway::devcloud
