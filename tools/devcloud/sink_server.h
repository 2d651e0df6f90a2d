#pragma once

// The development cloud's HTTP side: the metrics sink the agent pushes line protocol to, a log
// sink, a JSON status endpoint and run-time controls for tests and demos.
//
//   POST /write, POST /agents/v202204/metrics   metrics in line protocol: counts requests, lines,
//                                                keeps the last kKeptMetricLines lines
//   POST /logs, POST /agents/v202204/logs        log records as a JSON array of {"log": line}:
//                                                counts them and keeps the last kKeptLogLines
//   GET  /status                                 the cloud's status with the sinks' counters
//                                                and the last log lines received
//   POST /control/kill?target=SESSION_ID|DEVICE_IP, /control/restart?target=...
//   POST /control/block?device=IP, /control/unblock?device=IP
//   POST /control/faults?restart_every=N&restart_random=P&drop_data=0|1&drop_control=0|1
//                       &control_delay_ms=N&control_drop=P&refuse=0|1&sink_fail=N&logs_delay_ms=N
//                       (only the given ones change; sink_fail: the next N metrics requests
//                       answer 500; logs_delay_ms: every log request waits N ms before its
//                       answer, as a slow log endpoint does)
//
// Sink requests must carry the cloud's credentials ("X-HV-Auth-Email", "X-HV-Auth-API-Token").
// Bind it to loopback: the controls have no authentication of their own. Requests run on the
// HTTP server's connection threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gear/errors/errors.h"

namespace gear::http {
class Server;
class Router;
}  // namespace gear::http

namespace peerway::devcloud {

class DevCloud;

struct SinkCounters {
  std::atomic<std::uint64_t> metrics_requests{0}, metrics_lines{0}, metrics_bytes{0};
  std::atomic<std::uint64_t> metrics_failed{0};  // answered 500 on request (sink_fail)
  std::atomic<std::uint64_t> log_requests{0}, log_records{0}, log_bytes{0};
  std::atomic<std::uint64_t> rejected{0};  // bad credentials or malformed bodies
};

// How many of the last log lines and metric lines received the sink keeps to show.
inline constexpr std::size_t kKeptLogLines = 20;
inline constexpr std::size_t kKeptMetricLines = 20;

class SinkServer {
 public:
  SinkServer(std::string listen, DevCloud& cloud);
  ~SinkServer();  // closes the server and joins its thread
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Binds and starts serving on a thread of its own.
  gear::errors::Error Start();
  int Port() const;
  std::string Addr() const;
  void Close();
  const SinkCounters& Counters() const { return counters_; }
  // The last log lines received (each without its trailing newline), oldest first.
  std::vector<std::string> LastLogLines() const;
  // The last metric lines accepted, oldest first.
  std::vector<std::string> LastMetricLines() const;

 private:
  std::string listen_;
  DevCloud& cloud_;
  SinkCounters counters_;
  mutable std::mutex kept_mu_;
  std::deque<std::string> last_logs_;           // guarded by kept_mu_; at most kKeptLogLines
  std::deque<std::string> last_metrics_;        // guarded by kept_mu_; at most kKeptMetricLines
  std::atomic<std::uint64_t> fail_metrics_{0};  // metrics requests still to answer with 500
  std::atomic<std::uint64_t> logs_delay_ms_{0};  // how long each log request waits
  std::unique_ptr<gear::http::Router> router_;
  std::unique_ptr<gear::http::Server> server_;
  std::thread thread_;
};

}  // namespace peerway::devcloud
