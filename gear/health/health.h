#pragma once

// Periodic health checks with one aggregate status.
//
// A Checker runs its named checks in order (periodically once started, and on demand with Run),
// reduces their outcomes to a status ("ok", "failing", "timeout") with per-check failure texts
// and details, and keeps the latest result encoded and ready: HTTP answers it as JSON with 200 or
// 503, the gRPC health service answers SERVING, NOT_SERVING or UNKNOWN. A result not refreshed
// for `maxAge` turns into the fixed "old_result" answer. Answers read the stored result without
// locks from any thread; checks must tolerate running on several threads at once.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "gear/sync/signal.h"
#include "gear/sync/thread.h"

namespace grpc {
class ServerBuilder;
}

namespace gear::health {

using Status = std::string;
inline const Status kStatusOK = "ok";
inline const Status kStatusFailing = "failing";
inline const Status kStatusTimeout = "timeout";
inline const Status kStatusInitializing = "initializing";
inline const Status kStatusOldResult = "old_result";

using TimePoint = std::chrono::system_clock::time_point;
// The zero time (written 0001-01-01T00:00:00Z).
inline constexpr TimePoint kZeroTime = TimePoint::min();

// What a detailed check returns: details (any JSON value) and/or an error.
struct CheckResult {
  std::optional<nlohmann::ordered_json> details;
  errors::Error err;
};
using CheckSimpleFunc = std::function<errors::Error(const sync::Context&)>;
using CheckFunc = std::function<CheckResult(const sync::Context&)>;

struct Result {
  TimePoint Timestamp = kZeroTime;
  health::Status Status;
  std::map<std::string, std::string> Failures;
  std::map<std::string, nlohmann::ordered_json> Details;
};

// {"timestamp", "status", "failures" (when any), "details" (when any)}, in that order.
nlohmann::ordered_json ToJSON(const Result& r);
// RFC 3339 with the fraction of the second up to nanoseconds (trailing zeros dropped), in the
// local time zone ("Z" when its offset is zero); the zero time is "0001-01-01T00:00:00Z".
std::string FormatTime(TimePoint t);

using LogLevelFunc = std::function<logger::Level(const Status&)>;
// info for "ok" and "initializing", warn for "old_result", error otherwise.
logger::Level DefaultLogLevelFunc(const Status& s);

using ClockFunc = std::function<TimePoint()>;

struct options;
using Option = std::function<void(options&)>;
Option WithInterval(std::chrono::milliseconds interval);
Option WithLogger(const logger::Logger& log);
Option CheckWithDetails(std::string name, CheckFunc fn);
Option WithClockForTest(ClockFunc clock);
Option WithChecksTimeoutForTest(std::chrono::milliseconds timeout);

namespace detail {
struct ResultCache;
class HealthService;
}  // namespace detail

class Checker {
 public:
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the background task (a run at once, then one every interval) until Stop or the end
  // of ctx. Does nothing when already started.
  Checker& Start(const sync::Context& ctx);
  // Stops the background task and resets the stored result to "initializing".
  Checker& Stop(const sync::Context& ctx);
  // One run of every check now; the result is stored and returned.
  Result Run(const sync::Context& ctx);

  Checker& AddCheck(std::string name, CheckSimpleFunc fn);
  Checker& AddCheckWithDetails(std::string name, CheckFunc fn);

  // Answers with the stored result (any method, any path).
  http::Handler Handler();
  http::HandlerFunc HandleFunc();
  using GatewayHandler = std::function<void(http::ResponseWriter&, const http::Request&,
                                            const std::map<std::string, std::string>&)>;
  GatewayHandler GRPCGatewayHandler();
  // Registers "grpc.health.v1.Health" backed by the stored result on a server being built. The
  // service lives as long as the checker, which must outlive the server.
  Checker& RegisterGRPC(grpc::ServerBuilder& builder);

 private:
  friend std::unique_ptr<Checker> Checks(const std::vector<Option>& opts);
  struct Check {
    std::string name;
    CheckFunc fn;
  };
  Checker() = default;

  std::shared_ptr<const detail::ResultCache> current() const;
  void store(const Result& r);
  void reset();
  Result runOnce(const sync::Context& ctx);
  void serveHTTP(http::ResponseWriter& w) const;

  ClockFunc clock_;
  const encoding::json::Codec* codec_ = nullptr;
  logger::Logger logger_;
  LogLevelFunc levelFn_;
  std::chrono::milliseconds interval_{0};
  std::chrono::milliseconds maxAge_{0};
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<const detail::ResultCache> expired_;
  std::atomic<std::shared_ptr<const detail::ResultCache>> latest_;

  mutable std::shared_mutex mutex_;
  std::vector<Check> checks_;                  // guarded by mutex_
  bool started_ = false;                       // guarded by mutex_
  std::shared_ptr<sync::Signal> stopChan_;     // guarded by mutex_
  sync::Thread task_;                          // guarded by mutex_
  std::unique_ptr<detail::HealthService> grpc_;  // guarded by mutex_
};

// A checker with the options applied (interval 60 s, max age twice the interval, checks time-out
// 10 s, the process-wide logger and codec), not started.
std::unique_ptr<Checker> Checks(const std::vector<Option>& opts = {});

}  // namespace gear::health
