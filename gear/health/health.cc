/*
 * Runs the registered checks, reduces them to one status and publishes the outcome as an
 * immutable, already encoded snapshot. A run goes from Run through runOnce to store, which swaps
 * the new snapshot into an atomic pointer; the HTTP and gRPC answers read it back through current,
 * which substitutes a fixed expired answer once the snapshot is too old. The mutex guards the
 * check list and the background task, not the answers. Runs hold it shared, while adding checks,
 * starting and stopping hold it exclusively, so the task must be joined without holding it.
 */
#include "gear/health/health.h"

#include <grpcpp/grpcpp.h>

#include <ctime>

#include "gear/encoding/json/codec.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace gear::health {

namespace hv1 = ::grpc::health::v1;

namespace detail {

// One finished answer for both protocols. It is filled in before it is published and shared as
// const afterwards, so readers need no lock and see a status code, body and gRPC value that belong
// together.
struct ResultCache {
  Status status;
  int httpStatus = 503;
  std::string json;
  hv1::HealthCheckResponse::ServingStatus grpc = hv1::HealthCheckResponse::UNKNOWN;
  TimePoint when = kZeroTime;
};

// The standard health service over the checker's stored result.
class HealthService final : public hv1::Health::Service {
 public:
  explicit HealthService(std::function<std::shared_ptr<const ResultCache>()> current)
      : current_(std::move(current)) {}

  ::grpc::Status Check(::grpc::ServerContext*, const hv1::HealthCheckRequest* req,
                       hv1::HealthCheckResponse* resp) override {
    // Only the overall status exists, so a request that names a service is refused rather than
    // answered with the status of the whole.
    if (!req->service().empty()) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                            "Check method with service parameter not implemented");
    }
    resp->set_status(current_()->grpc);
    return ::grpc::Status::OK;
  }
  ::grpc::Status List(::grpc::ServerContext*, const hv1::HealthListRequest*,
                      hv1::HealthListResponse*) override {
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method List not implemented");
  }
  ::grpc::Status Watch(::grpc::ServerContext*, const hv1::HealthCheckRequest*,
                       ::grpc::ServerWriter<hv1::HealthCheckResponse>*) override {
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Watch not implemented");
  }

 private:
  // Called on each Check, so the age limit is applied at the time of the request.
  std::function<std::shared_ptr<const ResultCache>()> current_;
};

}  // namespace detail

struct options {
  ClockFunc clock = [] { return std::chrono::system_clock::now(); };
  const encoding::json::Codec* codec = &encoding::json::DefaultCodec();
  std::chrono::milliseconds interval{60'000};
  // -1 means not set; Checks then derives the value from the interval.
  std::chrono::milliseconds maxAge{-1};
  logger::Logger logger = logger::Global();
  LogLevelFunc levelFn = DefaultLogLevelFunc;
  std::vector<std::pair<std::string, CheckFunc>> checks;
  std::chrono::milliseconds checksTimeout{10'000};
};

Option WithInterval(std::chrono::milliseconds interval) {
  return [interval](options& o) { o.interval = interval; };
}
Option WithLogger(const logger::Logger& log) {
  return [log](options& o) { o.logger = log; };
}
Option CheckWithDetails(std::string name, CheckFunc fn) {
  return [name = std::move(name), fn = std::move(fn)](options& o) {
    o.checks.emplace_back(name, fn);
  };
}
Option WithClockForTest(ClockFunc clock) {
  return [clock = std::move(clock)](options& o) { o.clock = clock; };
}
Option WithChecksTimeoutForTest(std::chrono::milliseconds timeout) {
  return [timeout](options& o) { o.checksTimeout = timeout; };
}

logger::Level DefaultLogLevelFunc(const Status& s) {
  if (s == kStatusOK || s == kStatusInitializing) return logger::Level::kInfo;
  if (s == kStatusOldResult) return logger::Level::kWarn;
  return logger::Level::kError;
}

std::string FormatTime(TimePoint t) {
  // Tested first because kZeroTime is a marker at the low end of the clock's range, not a date to
  // convert.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For
  // -250'000'000 ns, secs is 0 and frac is -250'000'000; borrowing one second gives secs -1 and
  // frac 750'000'000, printed as ".75".
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09ld", frac);
    // 120'000'000 ns is first written as ".120000000" and cut to ".12". The loop stops before the
    // dot because a non-zero fraction has a digit other than 0.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char o[48];
    // The sign is written on its own and the parts come from the absolute value. An offset of
    // 19800 s gives 5 hours and 1800 s left, so "+05:30"; -12600 s gives "-03:30".
    std::snprintf(o, sizeof(o), "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += o;
  }
  return out;
}

nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = FormatTime(r.Timestamp);
  j["status"] = r.Status;
  if (!r.Failures.empty()) {
    auto& f = j["failures"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.Failures) f[k] = v;
  }
  if (!r.Details.empty()) {
    auto& d = j["details"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.Details) d[k] = v;
  }
  return j;
}

std::unique_ptr<Checker> Checks(const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);
  // Resolved after all options have run, so their order does not matter: an interval of 20 ms
  // gives a maximum age of 40 ms.
  if (o.maxAge.count() == -1) o.maxAge = 2 * o.interval;
  std::unique_ptr<Checker> c(new Checker());
  c->clock_ = o.clock;
  c->codec_ = o.codec;
  c->logger_ = o.logger.With().Str("library", "gear/health").Logger();
  c->levelFn_ = o.levelFn;
  c->interval_ = o.interval;
  c->maxAge_ = o.maxAge;
  c->timeout_ = o.checksTimeout;
  for (auto& [name, fn] : o.checks) c->checks_.push_back({name, fn});
  // The expired answer is made once, with the standard encoder.
  auto expired = std::make_shared<detail::ResultCache>();
  // The internal status differs from the "old_result" in the body. store compares against this
  // field, so the first result after an expiry is logged as a change from "initializing".
  expired->status = kStatusInitializing;
  expired->httpStatus = 503;
  Result old{kZeroTime, kStatusOldResult, {}, {}};
  auto text = encoding::json::StdCodec().Marshal(ToJSON(old));
  expired->json = text.ok() ? *text : std::string();
  expired->grpc = hv1::HealthCheckResponse::UNKNOWN;
  expired->when = kZeroTime;
  c->expired_ = expired;
  // Must come after the clock, codec, logger and expired_ are set: store uses them all, and with
  // no latest result yet it reads its old status from expired_. Both statuses are "initializing",
  // so creation logs no transition.
  c->reset();
  return c;
}

// The background task captures this, so it has to end before the members go. The thread is moved
// out and joined after the lock is released, because a run still in progress needs the lock.
Checker::~Checker() {
  sync::Thread task;
  {
    std::unique_lock lock(mutex_);
    if (stopChan_) stopChan_->Fire();
    task = std::move(task_);
  }
  if (task.Joinable()) task.Join();
}

std::shared_ptr<const detail::ResultCache> Checker::current() const {
  auto cur = latest_.load();
  // The limit itself still counts as fresh: with a maximum age of 120 s, a result is served at 120
  // s and replaced by the expired answer just after. The clock is read on the answering thread, so
  // a custom clock must allow concurrent calls.
  if (!cur || cur->when == kZeroTime || clock_() - maxAge_ > cur->when) return expired_;
  return cur;
}

// Encodes a result, logs if the status changed, then publishes it. If encoding fails the body
// stays empty and HTTP answers 503 even for "ok", while gRPC still follows the status.
void Checker::store(const Result& r) {
  auto taken = current();
  auto next = std::make_shared<detail::ResultCache>();
  next->status = r.Status;
  next->when = r.Timestamp;
  auto text = codec_->Marshal(ToJSON(r));
  bool encoded = text.ok();
  if (encoded) {
    next->json = std::move(*text);
  } else {
    logger_.Error().Err(text.err()).Msg("Could not marshall health response");
  }
  next->httpStatus = (r.Status == kStatusOK && encoded) ? 200 : 503;
  if (r.Status == kStatusOK) {
    next->grpc = hv1::HealthCheckResponse::SERVING;
  } else if (r.Status == kStatusOldResult) {
    next->grpc = hv1::HealthCheckResponse::UNKNOWN;
  } else {
    // Covers "failing" and "timeout" and also "initializing", so a checker that has not run yet is
    // reported as not serving.
    next->grpc = hv1::HealthCheckResponse::NOT_SERVING;
  }
  if (r.Status != taken->status) {
    nlohmann::ordered_json failures = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.Failures) failures[k] = v;
    logger_.AtLevel(levelFn_(r.Status))
        .Str("old_health_status", taken->status)
        .Str("new_health_status", r.Status)
        .Object("health_failures", failures)
        .Msgf("Health check is {}", r.Status);
  }
  latest_.store(std::move(next));
}

void Checker::reset() { store(Result{clock_(), kStatusInitializing, {}, {}}); }

// Runs the checks one after another under a single shared time limit. Failures and details are
// keyed by check name; when two checks share a name, both run and a later failure text or detail
// replaces the earlier one.
Result Checker::runOnce(const sync::Context& ctx) {
  Result r;
  r.Status = kStatusOK;
  auto [dctx, cancel] = sync::WithTimeout(ctx, timeout_);
  bool stopped = false;
  for (const auto& check : checks_) {
    if (dctx.Done()) {
      stopped = true;
      break;
    }
    CheckResult out = check.fn(dctx);
    // A check that returns after the context has ended is dropped, error and details included,
    // since its outcome may only reflect the interruption. Results gathered before it are kept.
    if (dctx.Done()) {
      stopped = true;
      break;
    }
    if (out.err) {
      r.Failures[check.name] = out.err.Message();
      r.Status = kStatusFailing;
    }
    if (out.details) r.Details[check.name] = *out.details;
  }
  if (stopped) {
    auto err = dctx.Err();
    if (errors::Is(err, errors::kDeadlineExceeded)) {
      r.Failures["timeout"] = "context deadline exceeded";
      // Replaces a "failing" set by an earlier check, whose failure text stays in the map.
      r.Status = kStatusTimeout;
    } else {
      r.Status = kStatusFailing;
      if (errors::Is(err, errors::kCanceled)) r.Failures["cancel"] = "context canceled";
    }
  }
  // Taken after the checks, so the age of a result counts from the end of its run.
  r.Timestamp = clock_();
  cancel();
  return r;
}

// The shared lock lets several runs overlap but holds off changes to the check list. A check must
// not call AddCheck, Start or Stop on its own checker, as they wait for the exclusive lock that
// this run blocks.
Result Checker::Run(const sync::Context& ctx) {
  std::shared_lock lock(mutex_);
  Result r = runOnce(ctx);
  store(r);
  return r;
}

Checker& Checker::Start(const sync::Context& ctx) {
  std::unique_lock lock(mutex_);
  if (started_) return *this;
  started_ = true;
  auto stop = std::make_shared<sync::Signal>();
  stopChan_ = stop;
  sync::Thread old = std::move(task_);
  task_ = sync::Go("health-checker", [this, ctx, stop] {
    Run(ctx);
    auto next = sync::Clock::now() + interval_;
    while (true) {
      // The wait ends on the stop signal, at the next due time or with ctx. Only the signal makes
      // Wait return true, so ctx is tested separately below.
      auto [tick, cancel] = sync::WithDeadline(ctx, next);
      bool stopped = stop->Wait(tick);
      cancel();
      if (stopped) {
        logger_.Debug().Msg("health checker stopped");
        return;
      }
      if (ctx.Done()) {
        logger_.Debug().Msg("ctx cancelled stopping health checker");
        return;
      }
      auto r = Run(ctx);
      logger_.Debug().Msgf("running a new health check every {}s: {}",
                           std::chrono::duration<double>(interval_).count(), r.Status);
      next += interval_;
      // Due times advance by whole intervals, so short runs do not shift the schedule. After an
      // overrun the missed ticks are skipped: with 20 ms, a run due at 20 that ends at 70 would be
      // due again at 40, so the next is set to 90.
      if (next < sync::Clock::now()) next = sync::Clock::now() + interval_;
    }
  });
  lock.unlock();
  if (old.Joinable()) old.Join();
  return *this;
}

Checker& Checker::Stop(const sync::Context&) {
  sync::Thread task;
  {
    std::unique_lock lock(mutex_);
    if (!started_) return *this;
    stopChan_->Fire();
    started_ = false;
    task = std::move(task_);
  }
  // Joined outside the lock: the task's last run holds the read lock.
  if (task.Joinable()) task.Join();
  // Reset only after the join, otherwise the task's last run could overwrite "initializing".
  std::unique_lock lock(mutex_);
  reset();
  return *this;
}

Checker& Checker::AddCheck(std::string name, CheckSimpleFunc fn) {
  return AddCheckWithDetails(std::move(name), [fn = std::move(fn)](const sync::Context& ctx) {
    // Adapts a plain check to the detailed form with no details, so runOnce handles one kind.
    return CheckResult{std::nullopt, fn(ctx)};
  });
}

Checker& Checker::AddCheckWithDetails(std::string name, CheckFunc fn) {
  std::unique_lock lock(mutex_);
  if (started_) {
    logger_.Info().Msgf("Health check has already started. {} results will only be checked on "
                        "the next run",
                        name);
  }
  checks_.push_back({std::move(name), std::move(fn)});
  return *this;
}

void Checker::serveHTTP(http::ResponseWriter& w) const {
  // One snapshot is held for the whole answer, so the code and the body match even if a new result
  // is stored meanwhile.
  auto cur = current();
  // Erased first because emplace does not replace a value that is already there.
  w.Header().erase("Content-Type");
  w.Header().emplace("Content-Type", "application/json");
  w.WriteHeader(cur->httpStatus);
  w.Write(cur->json);
}

http::Handler Checker::Handler() {
  return [this](http::ResponseWriter& w, const http::Request&) { serveHTTP(w); };
}

http::HandlerFunc Checker::HandleFunc() {
  return [this](http::RequestContext& c) -> http::HTTPError {
    serveHTTP(c.Response());
    return {};
  };
}

Checker::GatewayHandler Checker::GRPCGatewayHandler() {
  return [this](http::ResponseWriter& w, const http::Request&,
                const std::map<std::string, std::string>&) { serveHTTP(w); };
}

Checker& Checker::RegisterGRPC(grpc::ServerBuilder& builder) {
  std::unique_lock lock(mutex_);
  if (!grpc_) {
    // The builder gets a raw pointer while the checker keeps ownership. A second call finds grpc_
    // set and registers nothing.
    grpc_ = std::make_unique<detail::HealthService>([this] { return current(); });
    builder.RegisterService(grpc_.get());
  }
  return *this;
}

}  // namespace gear::health
