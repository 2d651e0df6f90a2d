#pragma once

// Shared by the gear/otel tests: an environment that is restored afterwards, a logger whose
// records can be read back, and a real HTTP receiver on loopback that keeps what it is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/logger/logger.h"
#include "gear/logger/test_util.h"
#include "gear/sync/thread.h"

namespace gear::otel::testing {

// Every variable the tracing set-up reads; each test starts with none of them set.
inline const std::vector<std::string> kTracingVariables = {"GEAR_OTEL_SKIP_GEAR_INIT",
                                                           "GEAR_OTEL_PROFILE",
                                                           "GEAR_OTEL_TRACE_SAMPLE_RATE",
                                                           "GEAR_OTEL_HONEYCOMB_API_KEY",
                                                           "GEAR_OTEL_HONEYCOMB_ENDPOINT",
                                                           "GEAR_OTEL_ZIPKIN_ENDPOINT",
                                                           "OTEL_METRICS_ENABLED",
                                                           "OTEL_EXPORTER_OTLP_INSECURE",
                                                           "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
                                                           "OTEL_SERVICE_NAME",
                                                           "OTEL_SERVICE_VERSION",
                                                           "OTEL_EXPORTER_OTLP_ENDPOINT",
                                                           "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                                                           "OTEL_EXPORTER_OTLP_HEADERS",
                                                           "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                                                           "OTEL_EXPORTER_OTLP_PROTOCOL",
                                                           "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
                                                           "OTEL_PROPAGATORS",
                                                           "OTEL_LOG_LEVEL",
                                                           "OTEL_RESOURCE_ATTRIBUTES"};

// Clears the tracing variables and restores them (and anything set through it) at the end.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const auto& n : kTracingVariables) Unset(n);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A logger at every level whose JSON records can be read back.
struct CapturedLog {
  std::shared_ptr<logger::RecordingWriter> writer = std::make_shared<logger::RecordingWriter>();
  logger::Logger log{writer};

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& call : writer->Calls()) out.push_back(nlohmann::json::parse(call));
    return out;
  }
  // The messages of the records at `level` ("info", "warn", ...).
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (r.value("l", "") == level) out.push_back(r.value("m", ""));
    }
    return out;
  }
  std::optional<nlohmann::json> Find(const std::string& message) const {
    for (const auto& r : Records()) {
      if (r.value("m", "") == message) return r;
    }
    return std::nullopt;
  }
};

// An HTTP server on 127.0.0.1:0 that answers 200 to POSTs on `path` and keeps the requests.
class Receiver {
 public:
  explicit Receiver(const std::string& path) {
    EXPECT_FALSE(
        router_.AddHandler("POST", path, [this](http::ResponseWriter& w, const http::Request& r) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(r);
          }
          cv_.notify_all();
          w.WriteHeader(200);
          w.Write("{}");
        }));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router_.AsHandler();
    server_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_FALSE(server_->Listen());
    thread_ = sync::Go("receiver", [this] { (void)server_->Serve(); });
  }
  ~Receiver() {
    (void)server_->Close();
    thread_.Join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // The first `n` requests, or fewer when they do not come within 10 s.
  std::vector<http::Request> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  sync::Thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<http::Request> requests_;  // guarded by mu_
};

}  // namespace gear::otel::testing
