#pragma once

// HTTP servers on loopback for the forwarder's tests and benchmarks: any handler served on a
// thread of its own, and a receiver that records every request.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gear/http/handler.h"
#include "gear/http/server.h"
#include "gear/sync/thread.h"

namespace telemetry::forwarder::testing {

// Serves a handler on 127.0.0.1 (a free port) until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(gear::http::Handler handler) {
    gear::http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.handler = std::move(handler);
    server_ = std::make_unique<gear::http::Server>(opts);
    (void)server_->Listen();
    thread_ = gear::sync::Go("test-server", [this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    (void)server_->Close();
    thread_.Join();
  }
  std::string URL(std::string_view path = "") const {
    return "http://" + server_->Addr() + std::string(path);
  }

 private:
  std::unique_ptr<gear::http::Server> server_;
  gear::sync::Thread thread_;
};

// Records every request and answers with the statuses it is given, in turn (the last one
// repeats).
class Receiver {
 public:
  // `echo` puts the request's headers into the answer's body, as a careless server might.
  explicit Receiver(std::vector<int> statuses, bool echo = false)
      : statuses_(std::move(statuses)),
        server_([this, echo](gear::http::ResponseWriter& w, const gear::http::Request& r) {
          int status;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(r);
            status = statuses_[std::min(requests_.size(), statuses_.size()) - 1];
            cv_.notify_all();
          }
          w.WriteHeader(status);
          if (echo) {
            for (const auto& [k, v] : r.headers) w.Write(k + ": " + v + "\n");
          }
        }) {}
  std::string URL(std::string_view path = "/write") const { return server_.URL(path); }
  // Waits (at most 20 s) until n requests arrived; returns the requests received so far.
  std::vector<gear::http::Request> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::vector<gear::http::Request> requests_;  // guarded by mu_
  LoopbackServer server_;                      // last: stops serving before the rest goes
};

}  // namespace telemetry::forwarder::testing
