#pragma once

// Test side of the proxy client: a scriptable cloud data side on the in-process test cloud,
// router sockets on loopback, and a log record collector.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/terminator/test_util.h"
#include "tools/devcloud/testcloud.h"

namespace peerway::proxy::testing {

using namespace std::chrono_literals;
namespace pb = ::halvex::peerway::v202203beta2;

// Collects log records as JSON for assertions.
struct Records : gear::logger::Writer {
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu);
    recs.push_back(nlohmann::json::parse(p));
    return p.size();
  }
  std::vector<nlohmann::json> With(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& r : recs) {
      if (r.value("m", "") == msg) out.push_back(r);
    }
    return out;
  }
  std::mutex mu;
  std::vector<nlohmann::json> recs;
};

// The cloud's side of data streams, per session ("session-id"): what arrived, in order, and the
// open streams to answer on. Tests can make it lose messages in transit, cut a stream, and shift
// the "counter-up" it reports.
class DataSide {
 public:
  struct Stream {
    devcloud::Metadata md;
    std::string peer;  // the client's end of the connection carrying the stream
    grpc::ServerContext* ctx = nullptr;
    devcloud::DataStream* rw = nullptr;
    bool open = true;          // guarded by DataSide::mu and write_mu (both to write)
    std::uint64_t header = 0;  // the "counter-up" it reported
    std::mutex write_mu;       // held while rw or ctx is used from outside the handler
  };
  struct Session {
    std::string bytes;           // payload that arrived, in order
    std::uint64_t received = 0;  // requests that arrived (its "counter-up")
    std::uint64_t seen = 0;      // requests read, lost ones included
    int lose = 0;                // the next requests read are dropped as if lost on the way
    std::vector<pb::DataRequest> reqs;
    std::vector<std::shared_ptr<Stream>> streams;
  };

  explicit DataSide(devcloud::TestCloud& cloud) : cloud(cloud) {
    cloud.SetDataHandler(
        [this](grpc::ServerContext* ctx, devcloud::DataStream* rw) { return handle(ctx, rw); });
  }
  // The cloud's handlers use this object: the cloud stops before it goes.
  ~DataSide() {
    cloud.Stop();
    // The handlers' last steps, under mu, come first (Stop orders them in a way TSan cannot see).
    std::lock_guard lock(mu);
  }
  DataSide(const DataSide&) = delete;
  DataSide& operator=(const DataSide&) = delete;

  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // The only session's id (waits for it).
  std::string OnlySession() {
    std::string id;
    WaitFor([&] {
      if (sessions.size() != 1) return false;
      id = sessions.begin()->first;
      return true;
    });
    return id;
  }
  Session Snapshot(const std::string& sessid) {
    std::lock_guard lock(mu);
    return sessions[sessid];
  }
  // Writes resp on the session's newest open stream.
  bool Send(const std::string& sessid, const pb::DataResponse& resp) {
    std::shared_ptr<Stream> s = newest(sessid);
    if (!s) return false;
    std::lock_guard lock(s->write_mu);
    return s->open && s->rw->Write(resp);
  }
  // Ends the session's newest open stream from the cloud's side.
  void Cut(const std::string& sessid) {
    std::shared_ptr<Stream> s = newest(sessid);
    if (!s) return;
    std::lock_guard lock(s->write_mu);
    if (s->open) s->ctx->TryCancel();
  }
  void Lose(const std::string& sessid, int n) {
    std::lock_guard lock(mu);
    sessions[sessid].lose = n;
  }
  // The session's next stream is told of n more requests than arrived.
  void Miscount(const std::string& sessid, int n) {
    std::lock_guard lock(mu);
    sessions[sessid].received += n;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Session> sessions;  // guarded by mu

 private:
  devcloud::TestCloud& cloud;

  std::shared_ptr<Stream> newest(const std::string& sessid) {
    std::lock_guard lock(mu);
    auto& ss = sessions[sessid].streams;
    for (auto it = ss.rbegin(); it != ss.rend(); ++it) {
      if ((*it)->open) return *it;
    }
    return nullptr;
  }

  grpc::Status handle(grpc::ServerContext* ctx, devcloud::DataStream* rw) {
    auto s = std::make_shared<Stream>();
    for (const auto& [k, v] : ctx->client_metadata()) {
      s->md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::string sessid;
    if (auto it = s->md.find("session-id"); it != s->md.end()) sessid = it->second;
    s->peer = ctx->peer();
    s->ctx = ctx;
    s->rw = rw;
    {
      std::lock_guard lock(mu);
      Session& sess = sessions[sessid];
      s->header = sess.received;
      sess.streams.push_back(s);
    }
    {
      // A Send or Cut on the stream waits until its headers are out.
      std::lock_guard wlock(s->write_mu);
      ctx->AddInitialMetadata("counter-up", std::to_string(s->header));
      rw->SendInitialMetadata();
    }
    {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    pb::DataRequest req;
    while (rw->Read(&req)) {
      std::lock_guard lock(mu);
      Session& sess = sessions[sessid];
      sess.seen++;
      if (sess.lose > 0) {
        sess.lose--;
      } else {
        sess.received++;
        for (const auto& c : req.data()) sess.bytes += c;
        sess.reqs.push_back(req);
      }
      cv.notify_all();
    }
    {
      // The call's objects go away when this returns: no Send or Cut may still be using them.
      std::lock_guard wlock(s->write_mu);
      std::lock_guard lock(mu);
      s->open = false;
      cv.notify_all();
    }
    return grpc::Status::OK;
  }
};

// Makes `cli` from `cfg` set to run against `target` in plaintext, listening on 127.0.0.1 at a
// port the kernel picks, without MD5 support (what the test set in cfg, timings and credentials,
// stays), and starts it. The listening port, or 0 when the client did not start.
inline std::uint16_t StartOnLoopback(std::unique_ptr<Client>& cli, ClientConfig cfg,
                                     const std::string& target, gear::metrics::Manager& metMan,
                                     gear::logger::Logger log, admin::Server* adminSrv = nullptr) {
  cfg.Listen = {"127.0.0.1:0"};
  cfg.DisableMD5Support = true;
  cfg.Target = target;
  cfg.Insecure = true;
  cli = std::make_unique<Client>(std::move(cfg));
  if (cli->Start(gear::sync::Context::Background(), metMan, adminSrv, std::move(log))) return 0;
  if (!terminator::testing::Eventually([&] {
        auto ml = cli->ListenerForTest();
        return ml && !ml->Listeners().empty();
      })) {
    return 0;
  }
  return cli->ListenerForTest()->Listeners()[0]->Port();
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `n` bytes arrived, the stream ended or `limit` passed.
inline std::string ReadN(int fd, std::size_t n, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // a signal (a fuzzer's timer, say)
    if (ready != 1) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// True when the peer ended the connection (end of stream or reset) within `limit`.
inline bool Ended(int fd, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

}  // namespace peerway::proxy::testing
