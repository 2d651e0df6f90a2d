#include "tools/devcloud/dev_cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "tools/devcloud/control_streams.h"

namespace peerway::devcloud {

namespace errors = gear::errors;
namespace pb = ::halvex::peerway::v202203beta2;
using Clock = std::chrono::steady_clock;
using DataStream = grpc::ServerReaderWriter<pb::DataResponse, pb::DataRequest>;

namespace {

constexpr std::size_t kBridgeReadSize = 64 * 1024;
constexpr std::size_t kRememberEnded = 4096;

// Equal-time comparison, so that the answer time tells nothing about how much of a token matched.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

std::string MetaValue(const grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

std::uint64_t ParseCounter(const std::string& s) {
  std::uint64_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void DefaultLog(std::string_view line) {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03ld devcloud: %.*s\n", stamp, ts.tv_nsec / 1000000,
               static_cast<int>(line.size()), line.data());
}

// Connects to host:port within `timeout`, from `source` when given. -1 and errno text on failure.
int DialTCP(const std::string& host, std::uint16_t port, const std::string& source,
            std::chrono::milliseconds timeout, std::string* err) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res); rc != 0) {
    *err = std::string("resolve ") + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (!source.empty()) {
      sockaddr_storage ss{};
      socklen_t sl = 0;
      if (ai->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &sa->sin_addr);
        sl = sizeof *sa;
      } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &sa->sin6_addr);
        sl = sizeof *sa;
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
        *err = std::string("bind ") + source + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
        continue;
      }
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      *err = std::string("connect: ") + std::strerror(errno);
      close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (rc <= 0 || soerr != 0) {
      *err = rc == 0 ? std::string("connect: timed out")
                     : std::string("connect: ") + std::strerror(soerr ? soerr : errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    // Back to blocking reads; writes are bounded with poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Writes all of data, each wait for room bounded by `timeout`.
bool WriteAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool Credentials::Accepts(std::string_view e, std::string_view t) const {
  if (email.empty() && token.empty()) return !e.empty() && !t.empty();
  // Both are compared every time, so that the time taken does not tell which one was wrong.
  const bool email_ok = SameSecret(e, email);
  const bool token_ok = SameSecret(t, token);
  return email_ok && token_ok;
}

std::string Credentials::Describe() const {
  if (email.empty() && token.empty()) return "any non-empty e-mail and token";
  return "e-mail \"" + email + "\" with the configured token";
}

// One data stream of a session, as the session's writers see it.
struct Attachment {
  grpc::ServerContext* ctx = nullptr;
  DataStream* rw = nullptr;
  bool writable = true;       // guarded by Session::mu; false after RESTART/KILL or a failed write
  std::uint64_t relayed = 0;  // guarded by Session::write_mu; messages for the restart fault
};

// A downstream message, with its place in the session's sequence. Written ones come first in the
// window; the rest wait for the next stream.
struct Sent {
  std::uint64_t seq;
  std::shared_ptr<const pb::DataResponse> msg;  // shared, not copied, with the writes
  std::size_t bytes;                            // serialized size with gRPC's prefix
  bool written;
};

struct Session {
  std::string id;
  std::string device_ip;
  DeviceEntry entry;
  Clock::time_point created = Clock::now();

  // Serialises writes on the attached stream and numbering: a message takes its sequence number
  // and is written under this lock, so that numbers follow the order on the wire.
  std::mutex write_mu;

  std::mutex mu;
  std::condition_variable cv;
  // Everything below is guarded by mu.
  std::uint64_t counter_up = 0;  // DataRequests received over all streams
  std::uint64_t down_seq = 0;    // downstream messages numbered (sent or due)
  std::deque<Sent> window;
  std::size_t written_bytes = 0;  // of the written messages in window
  std::shared_ptr<Attachment> attached;
  bool reading = false;  // a stream handler is in its read loop
  grpc::ServerContext* reading_ctx = nullptr;
  bool ended = false;     // no more streams: KILL sent or due, bridge closed
  bool kill_due = false;  // a KILL must go out on the next stream
  bool kill_sent = false;
  std::string last_words;  // the chunk of the KILL
  int fd = -1;             // bridge socket; closed by the session's destructor
  bool bridge_open = false;
  Clock::time_point detached_since = Clock::now();
  std::uint64_t bytes_up = 0, bytes_down = 0, streams = 0, restarts = 0, resent = 0;
  std::string end_reason;

  std::thread reader;  // the bridge reader; joined by whoever removes the session

  ~Session() {
    if (fd >= 0) close(fd);
  }
};

struct DevCloud::Impl : std::enable_shared_from_this<DevCloud::Impl> {
  class Service;

  DevCloudOptions opts;
  DeviceTable table;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  Clock::time_point started = Clock::now();

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  bool stopping = false;
  Faults faults;
  std::mt19937_64 dice;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::set<std::string> blocked;  // canonical addresses blocked at run time
  // Recently ended sessions: a late stream for one of them gets a KILL, not a fresh bridge.
  std::set<std::string> ended_ids;
  std::deque<std::string> ended_order;
  ControlStreams controls;
  std::vector<std::thread> finished_readers;  // of removed sessions, joined by the janitor
  std::uint64_t control_streams = 0, lookups = 0, keepalives = 0, block_answers = 0,
                control_dropped = 0, refused = 0, data_streams = 0, data_open = 0,
                sessions_total = 0, restarts_sent = 0, kills_sent = 0, kills_received = 0,
                window_overruns = 0;
  std::thread janitor;

  Impl(DevCloudOptions o, DeviceTable t) : opts(std::move(o)), table(std::move(t)) {
    if (!opts.log) opts.log = DefaultLog;
    faults = opts.faults;
    dice.seed(opts.seed ? opts.seed
                        : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  }

  void Log(std::string_view s) const { opts.log(s); }

  bool Roll(double p) {
    if (p <= 0) return false;
    if (p >= 1) return true;
    return std::uniform_real_distribution<double>(0, 1)(dice) < p;
  }

  grpc::Status CheckCredentials(grpc::ServerContext* ctx) {
    std::lock_guard l(mu);
    if (faults.refuse_credentials ||
        !opts.credentials.Accepts(MetaValue(ctx, "x-hv-auth-email"),
                                  MetaValue(ctx, "x-hv-auth-api-token"))) {
      refused++;
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid e-mail or token");
    }
    return grpc::Status::OK;
  }

  // ---- control ----

  pb::ControlResponse Answer(const pb::ControlRequest& req) {
    const DeviceEntry& e = table.Lookup(req.device_ip());
    pb::ControlResponse r;
    r.set_proto(req.proto());
    r.set_device_ip(req.device_ip());
    r.set_device_port(req.device_port());
    r.set_proxy_ip(req.proxy_ip());
    r.set_proxy_port(req.proxy_port());
    r.set_ttl_seconds(e.ttl_seconds);
    r.set_ttl_counter(e.ttl_counter);
    bool block = e.block;
    {
      std::lock_guard l(mu);
      auto canon = CanonicalIP(req.device_ip());
      if (canon && blocked.count(*canon)) block = true;
    }
    if (block) {
      r.set_action(pb::CONTROL_ACTION_BLOCK_IP);
      return r;
    }
    r.set_action(pb::CONTROL_ACTION_UNSPECIFIED);
    for (const auto& [k, vals] : e.metadata) {
      auto* kv = r.add_metadata();
      kv->set_key(k);
      for (const auto& v : vals) kv->add_val(v);
    }
    r.set_company_id(e.company_id);
    r.set_device_id(e.device_id);
    r.set_device_name(e.device_name);
    r.set_tcp_md5(e.md5);
    return r;
  }

  grpc::Status Control(grpc::ServerContext* ctx, ControlStream* rw) {
    {
      std::lock_guard l(mu);
      control_streams++;
      if (faults.drop_control_streams) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control stream dropped (fault)");
      }
    }
    if (auto st = CheckCredentials(ctx); !st.ok()) {
      Log("control stream refused: bad credentials");
      return st;
    }
    std::shared_ptr<ControlStreams::Stream> self = controls.Open(ctx, rw);
    if (!self) return grpc::Status::CANCELLED;
    Log("control stream open, instance " + MetaValue(ctx, "instance") + ", version " +
        MetaValue(ctx, "version"));
    pb::ControlRequest req;
    while (rw->Read(&req)) {
      const bool ka = req.action() == pb::CONTROL_ACTION_KEEPALIVE;
      pb::ControlResponse resp;
      std::chrono::milliseconds delay;
      bool drop;
      if (ka) {
        resp.set_action(pb::CONTROL_ACTION_KEEPALIVE);
      } else {
        resp = Answer(req);
      }
      {
        std::lock_guard l(mu);
        (ka ? keepalives : lookups)++;
        if (!ka && resp.action() == pb::CONTROL_ACTION_BLOCK_IP) block_answers++;
        delay = faults.control_delay;
        drop = Roll(faults.control_drop);
        if (drop) control_dropped++;
      }
      if (!ka) {
        Log("lookup " + req.proto() + "/" + req.device_ip() + ":" +
            std::to_string(req.device_port()) + " -> " +
            (resp.action() == pb::CONTROL_ACTION_BLOCK_IP ? "block" : "accept") +
            (resp.tcp_md5().empty() ? "" : " with md5") + (drop ? " (dropped: fault)" : ""));
      }
      if (drop) continue;
      if (delay.count() > 0) {
        std::unique_lock l(mu);
        cv.wait_for(l, delay, [&] { return stopping || ctx->IsCancelled(); });
        if (stopping) break;
      }
      if (!self->Write(resp)) break;
    }
    controls.End(self);  // returns once a Block() writing on this stream is done
    Log("control stream closed");
    return grpc::Status::OK;
  }

  // ---- data: the downstream path ----

  // Numbers msg, keeps it in the window and writes it on the attached stream when there is a
  // writable one. Called with s.write_mu held.
  void SendDownLocked(Session& s, pb::DataResponse msg) {
    SendDownLocked(s, std::make_shared<const pb::DataResponse>(std::move(msg)));
  }
  void SendDownLocked(Session& s, std::shared_ptr<const pb::DataResponse> sent) {
    const pb::DataResponse& msg = *sent;
    std::shared_ptr<Attachment> att;
    std::size_t payload = 0;
    for (const auto& c : msg.data()) payload += c.size();
    const std::size_t framed = msg.ByteSizeLong() + proxy::kMessagePrefixBytes;
    {
      std::lock_guard l(s.mu);
      if (s.attached && s.attached->writable) att = s.attached;
      // Taken as written before the write: a failed one may still have reached the agent.
      s.window.push_back({s.down_seq++, sent, framed, att != nullptr});
      if (att) {
        s.written_bytes += framed;
        while (s.written_bytes > opts.window_bytes && s.window.size() > 1) {
          s.written_bytes -= s.window.front().bytes;
          s.window.pop_front();
        }
      }
    }
    if (!att) return;
    bool ok = att->rw->Write(msg);
    std::lock_guard l(s.mu);
    if (!ok) {
      att->writable = false;
      return;
    }
    s.bytes_down += payload;
    if (msg.action() == pb::DATA_ACTION_RESTART || msg.action() == pb::DATA_ACTION_KILL) {
      // The agent closes this stream now; what follows waits for the next one.
      att->writable = false;
    }
  }

  // Counts one relayed message on the stream and sends RESTART when a fault asks for it.
  // Called with s.write_mu held.
  void MaybeRestartLocked(Session& s, const std::shared_ptr<Attachment>& att) {
    att->relayed++;
    bool restart;
    {
      std::lock_guard l(mu);
      restart = (faults.restart_every > 0 && att->relayed % faults.restart_every == 0) ||
                Roll(faults.restart_random);
    }
    if (!restart) return;
    {
      std::lock_guard l(s.mu);
      if (s.attached != att || !att->writable) return;
    }
    SendRestartLocked(s);
  }

  void SendRestartLocked(Session& s) {
    pb::DataResponse r;
    r.set_action(pb::DATA_ACTION_RESTART);
    SendDownLocked(s, std::move(r));
    {
      std::lock_guard l(s.mu);
      s.restarts++;
    }
    std::lock_guard l(mu);
    restarts_sent++;
  }

  // Ends the session for good: KILL to the agent (now, or on its next stream), bridge closed.
  // `last_words` go to the router in the KILL's chunks.
  void EndSession(const std::shared_ptr<Session>& s, const std::string& reason,
                  const std::string& last_words = {}) {
    std::lock_guard w(s->write_mu);
    {
      std::lock_guard l(s->mu);
      if (s->ended) return;
      s->ended = true;
      s->end_reason = reason;
      s->last_words = last_words;
      if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
      s->bridge_open = false;
    }
    bool now;
    {
      std::lock_guard l(s->mu);
      now = s->attached && s->attached->writable;
      if (!now) s->kill_due = true;
    }
    if (now) SendKillLocked(*s);
    s->cv.notify_all();
    Log("session " + s->id + " (" + s->device_ip + ") ends: " + reason);
  }

  void SendKillLocked(Session& s) {
    pb::DataResponse k;
    k.set_action(pb::DATA_ACTION_KILL);
    {
      std::lock_guard l(s.mu);
      if (!s.last_words.empty()) k.add_data(s.last_words);
    }
    SendDownLocked(s, std::move(k));
    {
      std::lock_guard l(s.mu);
      s.kill_sent = true;
      s.kill_due = false;
    }
    std::lock_guard l(mu);
    kills_sent++;
  }

  // The bridge reader: bytes from the BGP speaker become downstream messages. It reads only while
  // a stream is attached, so a session between streams holds at most one message in its window and
  // the speaker meets TCP back-pressure instead.
  void BridgeReader(std::shared_ptr<Session> s) {
    NameThread("dc-bridge");
    std::string buf(kBridgeReadSize, '\0');
    std::string why = "bridge closed by the BGP speaker";
    for (;;) {
      int fd;
      {
        std::unique_lock l(s->mu);
        s->cv.wait(l, [&] { return s->ended || (s->attached && s->attached->writable); });
        if (s->ended) return;
        fd = s->fd;
      }
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) why = std::string("bridge read error: ") + std::strerror(errno);
        break;
      }
      pb::DataResponse m;
      m.add_data(buf.data(), static_cast<std::size_t>(n));
      // What the speaker sent meanwhile goes in the same message, up to the largest the agent
      // takes: the agent's gRPC lets about one message (and 64 KiB) through per round trip, so
      // on a long link a message per read would hold the session to a read per round trip.
      // Nothing waits for more: an idle speaker's bytes go out at once. An end or error is left
      // to the next blocking read.
      while (m.ByteSizeLong() + kBridgeReadSize + 16 <= proxy::kMaxDataResponseBytes) {
        n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        m.add_data(buf.data(), static_cast<std::size_t>(n));
      }
      std::lock_guard w(s->write_mu);
      SendDownLocked(*s, std::move(m));
      std::shared_ptr<Attachment> att;
      {
        std::lock_guard l(s->mu);
        att = s->attached;
      }
      if (att) MaybeRestartLocked(*s, att);
    }
    EndSession(s, why);
  }

  // The source: `mode.bytes` bytes to the router in messages of `mode.message` bytes (chunks of
  // 128 KiB), written while a stream is attached (so a RESTART pauses it like a bridge). The
  // session stays open afterwards; the router ends it.
  void SourceWriter(std::shared_ptr<Session> s) {
    NameThread("dc-source");
    constexpr std::size_t kChunk = 128 * 1024;
    const std::uint64_t size = s->entry.mode.message;
    std::string pattern(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; i++) pattern[i] = static_cast<char>('a' + i % 26);
    // Every full message is the same one, made once; only the last may be shorter.
    auto message = [&](std::uint64_t bytes) {
      auto m = std::make_shared<pb::DataResponse>();
      while (bytes > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        m->add_data(pattern.data(), n);
        bytes -= n;
      }
      return std::shared_ptr<const pb::DataResponse>(std::move(m));
    };
    const auto full = message(size);
    std::uint64_t left = s->entry.mode.bytes;
    while (left > 0) {
      {
        std::unique_lock l(s->mu);
        s->cv.wait(l, [&] { return s->ended || (s->attached && s->attached->writable); });
        if (s->ended) return;
      }
      const std::uint64_t n = std::min<std::uint64_t>(left, size);
      left -= n;
      std::lock_guard w(s->write_mu);
      SendDownLocked(*s, n == size ? full : message(n));
      std::shared_ptr<Attachment> att;
      {
        std::lock_guard l(s->mu);
        att = s->attached;
      }
      if (att) MaybeRestartLocked(*s, att);
    }
  }

  // ---- data: streams ----

  grpc::Status Data(grpc::ServerContext* ctx, DataStream* rw) {
    {
      std::lock_guard l(mu);
      data_streams++;
      if (faults.drop_data_streams) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "data stream dropped (fault)");
      }
    }
    if (auto st = CheckCredentials(ctx); !st.ok()) {
      Log("data stream refused: bad credentials");
      return st;
    }
    const std::string sessid = MetaValue(ctx, "session-id");
    if (sessid.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing session-id");
    }
    const std::string device_ip = MetaValue(ctx, "device-ip");
    std::shared_ptr<Session> s;
    bool fresh = false;
    {
      std::lock_guard l(mu);
      if (stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down");
      auto it = sessions.find(sessid);
      if (it != sessions.end()) {
        s = it->second;
      } else if (ended_ids.count(sessid)) {
        s = std::make_shared<Session>();
        s->id = sessid;
        s->device_ip = device_ip;
        s->ended = true;
        s->kill_due = true;
        s->end_reason = "session ended before";
        sessions[sessid] = s;
      } else {
        if (sessions.size() >= opts.max_sessions) {
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
        }
        s = std::make_shared<Session>();
        s->id = sessid;
        s->device_ip = device_ip;
        s->entry = table.Lookup(device_ip);
        auto canon = CanonicalIP(device_ip);
        if (canon && blocked.count(*canon)) s->entry.block = true;
        sessions[sessid] = s;
        sessions_total++;
        fresh = true;
      }
      data_open++;
    }
    grpc::Status st = RunStream(ctx, rw, s, fresh);
    {
      std::lock_guard l(mu);
      data_open--;
    }
    ReapIfDone(s);
    return st;
  }

  grpc::Status RunStream(grpc::ServerContext* ctx, DataStream* rw,
                         const std::shared_ptr<Session>& s, bool fresh) {
    if (fresh) {
      Log("session " + s->id + " from " + s->device_ip + ", mode " + s->entry.mode.String());
      if (s->entry.block) {
        EndSession(s, "device is blocked");
      } else if (s->entry.mode.kind == JoinMode::Kind::kSource) {
        std::lock_guard l(mu);  // ReapIfDone moves the thread out under mu
        s->reader = std::thread([this, self = shared_from_this(), s] { SourceWriter(s); });
      } else if (s->entry.mode.kind == JoinMode::Kind::kBridge) {
        std::string err;
        int fd = DialTCP(s->entry.mode.host, s->entry.mode.port, s->entry.bridge_source,
                         opts.bridge_connect_timeout, &err);
        if (fd < 0) {
          EndSession(s, "bridge " + s->entry.mode.String() + ": " + err);
        } else {
          {
            std::lock_guard l(s->mu);
            s->fd = fd;
            s->bridge_open = true;
          }
          std::lock_guard l(mu);  // ReapIfDone moves the thread out under mu
          s->reader = std::thread([this, self = shared_from_this(), s] { BridgeReader(s); });
        }
      }
    }

    // Hand over from the previous stream of this session: its last reads must be counted before
    // this stream's "counter-up" is taken, or a message could be counted twice or not at all.
    {
      std::unique_lock l(s->mu);
      if (s->reading) {
        if (!s->cv.wait_for(l, opts.handover_timeout, [&] { return !s->reading; })) {
          if (s->reading_ctx) s->reading_ctx->TryCancel();
          s->cv.wait_for(l, opts.handover_timeout, [&] { return !s->reading; });
        }
        if (s->reading) {
          return grpc::Status(grpc::StatusCode::ABORTED, "previous stream still running");
        }
      }
      s->reading = true;
      s->reading_ctx = ctx;
      s->streams++;
    }

    const std::uint64_t agent_down = ParseCounter(MetaValue(ctx, "counter-down"));
    auto att = std::make_shared<Attachment>();
    att->ctx = ctx;
    att->rw = rw;
    {
      std::unique_lock w(s->write_mu);
      std::vector<std::shared_ptr<const pb::DataResponse>> resend;
      bool overrun = false, ahead = false;
      {
        std::lock_guard l(s->mu);
        ctx->AddInitialMetadata("counter-up", std::to_string(s->counter_up));
        if (agent_down > s->down_seq) {
          ahead = true;
        } else if (agent_down < s->down_seq &&
                   (s->window.empty() || s->window.front().seq > agent_down)) {
          overrun = true;
        } else {
          // The agent has everything before agent_down: what follows goes out again (or for the
          // first time), renumbered from there.
          for (Sent& m : s->window) {
            if (m.seq >= agent_down && m.msg->action() != pb::DATA_ACTION_RESTART) {
              if (m.written) s->resent++;
              resend.push_back(std::move(m.msg));
            }
          }
          s->window.clear();
          s->written_bytes = 0;
          s->down_seq = agent_down;
        }
        s->attached = att;
        s->detached_since = Clock::now();
      }
      rw->SendInitialMetadata();
      if (ahead || overrun) {
        if (overrun) {
          std::lock_guard l(mu);
          window_overruns++;
        }
        w.unlock();
        EndSession(s, ahead ? "agent counter-down " + std::to_string(agent_down) +
                                  " is ahead of what was sent"
                            : "resend needs messages from " + std::to_string(agent_down) +
                                  ", older than the kept window");
        w.lock();
      } else {
        for (auto& m : resend) SendDownLocked(*s, std::move(m));
      }
      bool kill_due;
      {
        std::lock_guard l(s->mu);
        kill_due = s->kill_due;
      }
      if (kill_due) SendKillLocked(*s);
    }
    s->cv.notify_all();  // the bridge reader may read again

    // Upstream: count every message when it is read, then deliver it.
    pb::DataRequest req;
    bool killed = false;
    while (rw->Read(&req)) {
      std::size_t bytes = 0;
      for (const auto& c : req.data()) bytes += c.size();
      bool ended;
      {
        std::lock_guard l(s->mu);
        s->counter_up++;
        s->bytes_up += bytes;
        ended = s->ended;
      }
      if (!ended) Deliver(s, req);
      if (req.action() == pb::DATA_ACTION_KILL) {
        {
          std::lock_guard l(mu);
          kills_received++;
        }
        killed = true;
        {
          std::lock_guard l(s->mu);
          s->kill_due = false;  // the agent ends the session itself: no KILL back
          s->ended = true;
          s->end_reason = "KILL from the agent";
          if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
          s->bridge_open = false;
        }
        s->cv.notify_all();
        Log("session " + s->id + " (" + s->device_ip + ") ends: KILL from the agent");
        break;
      }
      if (req.action() != pb::DATA_ACTION_UNSPECIFIED) {
        Log("session " + s->id + ": unknown action " + std::to_string(req.action()));
      }
      std::lock_guard w(s->write_mu);
      MaybeRestartLocked(*s, att);
    }
    {
      // The call goes away when this returns: wait for a writer still using it (writers hold
      // write_mu while they write), and let none take it up afterwards.
      std::lock_guard w(s->write_mu);
      std::lock_guard l(s->mu);
      att->writable = false;
      if (s->attached == att) {
        s->attached = nullptr;
        s->detached_since = Clock::now();
      }
      s->reading = false;
      s->reading_ctx = nullptr;
    }
    s->cv.notify_all();
    (void)killed;
    return grpc::Status::OK;
  }

  void Deliver(const std::shared_ptr<Session>& s, const pb::DataRequest& req) {
    if (req.data_size() == 0) return;
    switch (s->entry.mode.kind) {
      case JoinMode::Kind::kSink:
      case JoinMode::Kind::kSource:
        return;
      case JoinMode::Kind::kEcho: {
        pb::DataResponse m;
        *m.mutable_data() = req.data();
        std::lock_guard w(s->write_mu);
        SendDownLocked(*s, std::move(m));
        return;
      }
      case JoinMode::Kind::kBridge:
        break;
    }
    int fd;
    {
      std::lock_guard l(s->mu);
      fd = s->bridge_open ? s->fd : -1;
    }
    if (fd < 0) return;
    for (const auto& c : req.data()) {
      if (!WriteAll(fd, c, opts.bridge_write_timeout)) {
        EndSession(s, "bridge write failed");
        return;
      }
    }
  }

  // Removes an ended session once no stream uses it; its reader is joined by the janitor.
  void ReapIfDone(const std::shared_ptr<Session>& s) {
    {
      std::lock_guard l(s->mu);
      if (!s->ended || s->reading || s->kill_due) return;
    }
    std::lock_guard l(mu);
    auto it = sessions.find(s->id);
    if (it != sessions.end() && it->second == s) {
      sessions.erase(it);
      if (ended_ids.insert(s->id).second) ended_order.push_back(s->id);
      while (ended_order.size() > kRememberEnded) {
        ended_ids.erase(ended_order.front());
        ended_order.pop_front();
      }
      if (s->reader.joinable()) finished_readers.push_back(std::move(s->reader));
    }
    cv.notify_all();
  }

  void Janitor() {
    NameThread("dc-janitor");
    std::unique_lock l(mu);
    while (!stopping) {
      cv.wait_for(l, std::chrono::seconds(1));
      std::vector<std::thread> join;
      join.swap(finished_readers);
      std::vector<std::shared_ptr<Session>> idle;
      for (auto& [id, s] : sessions) {
        std::lock_guard sl(s->mu);
        if (!s->reading && Clock::now() - s->detached_since > opts.idle_session_timeout) {
          idle.push_back(s);
        }
      }
      l.unlock();
      for (auto& t : join) t.join();
      for (auto& s : idle) {
        EndSession(s, "no data stream for too long");
        {
          std::lock_guard sl(s->mu);
          s->kill_due = false;  // nobody is left to tell
        }
        ReapIfDone(s);
      }
      l.lock();
    }
  }

  std::vector<std::shared_ptr<Session>> Match(std::string_view key) {
    auto canon = CanonicalIP(key);
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard l(mu);
    for (auto& [id, s] : sessions) {
      if (id == key || (canon && CanonicalIP(s->device_ip) == canon)) out.push_back(s);
    }
    return out;
  }
};

class DevCloud::Impl::Service final : public pb::ProxyService::Service {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}
  grpc::Status Control(grpc::ServerContext* ctx, ControlStream* rw) override {
    return impl_->Control(ctx, rw);
  }
  grpc::Status Data(grpc::ServerContext* ctx, DataStream* rw) override {
    return impl_->Data(ctx, rw);
  }

 private:
  Impl* impl_;
};

DevCloud::DevCloud(DevCloudOptions opts, DeviceTable table)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(table))) {}

DevCloud::~DevCloud() { Stop(); }

errors::Error DevCloud::Start() {
  auto& im = *impl_;
  im.service = std::make_unique<Impl::Service>(&im);
  grpc::ServerBuilder b;
  b.AddListeningPort(im.opts.grpc_listen, grpc::InsecureServerCredentials(), &im.port);
  b.RegisterService(im.service.get());
  im.server = b.BuildAndStart();
  if (!im.server || im.port == 0) {
    im.server.reset();
    return errors::Errorf("cannot listen for gRPC on {}", im.opts.grpc_listen);
  }
  im.janitor = std::thread([&im] { im.Janitor(); });
  return {};
}

std::string DevCloud::Target() const {
  std::string host = impl_->opts.grpc_listen;
  if (auto c = host.rfind(':'); c != std::string::npos) host.resize(c);
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return host + ":" + std::to_string(impl_->port);
}

void DevCloud::Stop() {
  auto& im = *impl_;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(im.mu);
    if (im.stopping) return;
    im.stopping = true;
    for (auto& [id, s] : im.sessions) all.push_back(s);
  }
  im.controls.Shutdown();
  im.cv.notify_all();
  for (auto& s : all) {
    std::lock_guard l(s->mu);
    s->ended = true;
    s->kill_due = false;
    if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    if (s->reading_ctx) s->reading_ctx->TryCancel();
  }
  for (auto& s : all) s->cv.notify_all();
  if (im.server) {
    im.server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    im.server->Wait();
  }
  if (im.janitor.joinable()) im.janitor.join();
  std::vector<std::thread> join;
  {
    std::lock_guard l(im.mu);
    join.swap(im.finished_readers);
    for (auto& [id, s] : im.sessions) {
      if (s->reader.joinable()) join.push_back(std::move(s->reader));
    }
    im.sessions.clear();
  }
  for (auto& t : join) t.join();
}

int DevCloud::Kill(std::string_view key, std::string_view last_words) {
  auto ss = impl_->Match(key);
  for (auto& s : ss) {
    impl_->EndSession(s, "killed on request", std::string(last_words));
    impl_->ReapIfDone(s);
  }
  return static_cast<int>(ss.size());
}

int DevCloud::Restart(std::string_view key) {
  int n = 0;
  for (auto& s : impl_->Match(key)) {
    std::lock_guard w(s->write_mu);
    {
      std::lock_guard l(s->mu);
      if (s->ended || !s->attached || !s->attached->writable) continue;
    }
    impl_->SendRestartLocked(*s);
    n++;
  }
  return n;
}

errors::Error DevCloud::Block(std::string_view device_ip) {
  auto canon = CanonicalIP(device_ip);
  if (!canon) return errors::Errorf("not an address: {:?}", device_ip);
  {
    std::lock_guard l(impl_->mu);
    impl_->blocked.insert(*canon);
  }
  // An unasked answer replaces whatever the agent has cached for the router.
  pb::ControlResponse r;
  r.set_proto("BGP");
  r.set_device_ip(*canon);
  r.set_action(pb::CONTROL_ACTION_BLOCK_IP);
  r.set_ttl_seconds(impl_->table.Lookup(*canon).ttl_seconds);
  int pushed = impl_->controls.Push(r);
  int killed = Kill(*canon);
  impl_->Log("blocked " + *canon + ": told " + std::to_string(pushed) + " control stream(s), " +
             "killed " + std::to_string(killed) + " session(s)");
  return {};
}

int DevCloud::EndControlStreams() {
  const int n = static_cast<int>(impl_->controls.Count());
  impl_->controls.CancelAll();
  impl_->Log("ended " + std::to_string(n) + " control stream(s) on request");
  return n;
}

errors::Error DevCloud::Unblock(std::string_view device_ip) {
  auto canon = CanonicalIP(device_ip);
  if (!canon) return errors::Errorf("not an address: {:?}", device_ip);
  std::lock_guard l(impl_->mu);
  impl_->blocked.erase(*canon);
  return {};
}

void DevCloud::SetFaults(const Faults& f) {
  std::lock_guard l(impl_->mu);
  impl_->faults = f;
}

Faults DevCloud::GetFaults() const {
  std::lock_guard l(impl_->mu);
  return impl_->faults;
}

const Credentials& DevCloud::GetCredentials() const { return impl_->opts.credentials; }

nlohmann::ordered_json DevCloud::Status() const {
  using oj = nlohmann::ordered_json;
  auto& im = *impl_;
  oj out;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(im.mu);
    out["grpc_target"] = Target();
    out["uptime_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - im.started).count();
    out["control"] = {{"streams_total", im.control_streams},
                      {"open", im.controls.Count()},
                      {"lookups", im.lookups},
                      {"keepalives", im.keepalives},
                      {"block_answers", im.block_answers},
                      {"dropped_answers", im.control_dropped},
                      {"refused_credentials", im.refused}};
    out["data"] = {
        {"streams_total", im.data_streams},      {"open", im.data_open},
        {"sessions_total", im.sessions_total},   {"restarts_sent", im.restarts_sent},
        {"kills_sent", im.kills_sent},           {"kills_received", im.kills_received},
        {"window_overruns", im.window_overruns}, {"resend_window_bytes", im.opts.window_bytes}};
    oj f;
    f["restart_every"] = im.faults.restart_every;
    f["restart_random"] = im.faults.restart_random;
    f["drop_data_streams"] = im.faults.drop_data_streams;
    f["drop_control_streams"] = im.faults.drop_control_streams;
    f["control_delay_ms"] = im.faults.control_delay.count();
    f["control_drop"] = im.faults.control_drop;
    f["refuse_credentials"] = im.faults.refuse_credentials;
    out["faults"] = f;
    out["blocked"] = oj::array();
    for (const auto& b : im.blocked) out["blocked"].push_back(b);
    for (auto& [id, s] : im.sessions) all.push_back(s);
  }
  oj ss = oj::array();
  for (auto& s : all) {
    std::lock_guard l(s->mu);
    oj j;
    j["session_id"] = s->id;
    j["device_ip"] = s->device_ip;
    j["device_name"] = s->entry.device_name;
    j["mode"] = s->entry.mode.String();
    j["bridge_open"] = s->bridge_open;
    j["attached"] = s->attached != nullptr;
    j["counter_up"] = s->counter_up;
    j["counter_down"] = s->down_seq;
    j["bytes_up"] = s->bytes_up;
    j["bytes_down"] = s->bytes_down;
    j["streams"] = s->streams;
    j["restarts"] = s->restarts;
    j["resent"] = s->resent;
    j["window_messages"] = s->window.size();
    j["window_bytes"] = s->written_bytes;
    j["ended"] = s->ended;
    if (s->ended) j["end_reason"] = s->end_reason;
    j["age_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->created).count();
    ss.push_back(std::move(j));
  }
  out["sessions"] = std::move(ss);
  return out;
}

}  // namespace peerway::devcloud
