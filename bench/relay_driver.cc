// peerway-bench: the router side and the plain-TCP ends of the relay benchmarks (scripts/bench.sh
// runs it). Every subcommand prints one JSON object on standard output.
//
//   tcp-server --listen IP:PORT --dir up|down --bytes N
//       Serves every connection at once: "up" reads until the peer's end of stream and closes;
//       "down" writes N bytes and closes. Ends on SIGTERM.
//   tcp-echo --listen IP:PORT
//       Echoes what every connection sends, all connections on one thread (epoll), until SIGTERM:
//       the router-side socket work of a relay without the relaying, a baseline for "sessions".
//   pump --connect IP:PORT [--from IP] --dir up|down --bytes N [--pid PID] [--status URL]
//       One connection. "up" writes N bytes; it is done when the relay closes its end (plain TCP,
//       socat) or, with --status, when the devcloud's status shows N bytes_up for a session.
//       "down" reads N bytes. Reports MB/s and the CPU seconds of process PID over the transfer.
//   busy --connect IP:PORT --count K --dir up|down --bytes N [--sources 127.6] [--spread SECONDS]
//        [--pid PID [--children 1]] [--status URL]
//       K connections relaying at once, connection i from BASE.(i/250).(i%250+1), started
//       evenly over the spread (at once by default). "up" writes N bytes of BGP UPDATEs on each;
//       a flow is done when the relay closes its end (plain TCP, socat) or, with --status, when the
//       devcloud's session for its address counts N bytes_up. "down" reads N bytes on each.
//       Reports the aggregate MB/s from the first connect to the last flow done, each flow's
//       time from its connect (p50/p99/max), and of process PID (with its reaped children, for a
//       relay that forks) CPU seconds per GiB, peak resident set (sampled every 0.1 s) and which
//       threads were busy (cores used, by thread name).
//   sessions --connect IP:PORT --count K --sources S --pid PID --idle SECONDS --interval SECONDS
//       K sessions from S source addresses (127.0.1.1 ...), each up once a BGP keepalive (19
//       bytes) comes back from an echoing cloud; then a keepalive every interval on each for
//       SECONDS. Reports bring-up time, resident memory and threads of PID, its CPU while idle.
//       With --term-timeout T, then sends SIGTERM to PID with every session still open and
//       reports how long it took to exit (null when it had not after T seconds).
//   setup --connect IP:PORT --count N --parallel P [--md5 KEY] [--source-base 127.0.2]
//       N sessions, P at a time, each from its own source address: time from connect (the SYN)
//       to the first echoed byte, p50/p99, and how many took longer than the first SYN
//       retransmission (1 s) allows.
//   latency --connect IP:PORT [--from IP] --size BYTES --count K [--warmup W] [--samples FILE]
//       One connection to an echo (directly, or through the agent to an echoing cloud): K round
//       trips of one BGP message of BYTES bytes at a time, after W not counted (default 100).
//       Reports p50/p99/p999/max in microseconds; with --samples, also appends each to FILE.
//   percentiles --samples FILE
//       p50/p99/p999/max of the round trips in FILE, runs taken in turns with other paths.
//   syscost [--bytes N] [--count K]
//       ns per write of N bytes (default 8192) and the read of them on a loopback TCP pair.
//
// All waits are bounded (--timeout, default 120 s); a bound that runs out is an error (status 1).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/round_trips.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr std::size_t kIOSize = 128 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;
// A BGP KEEPALIVE: 16 bytes of marker, length 19, type 4.
constexpr unsigned char kKeepalive[19] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0,    19,   4};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "peerway-bench: %s\n", msg.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 2; i < argc; i++) {
      std::string k = argv[i];
      if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad argument " + k);
      kv_[k.substr(2)] = argv[++i];
    }
  }
  std::string Str(const std::string& k, const std::string& def = "") const {
    auto it = kv_.find(k);
    if (it != kv_.end()) return it->second;
    if (def.empty()) Die("missing --" + k);
    return def;
  }
  bool Has(const std::string& k) const { return kv_.count(k) != 0; }
  std::uint64_t Num(const std::string& k, const std::string& def = "") const {
    return std::stoull(Str(k, def));
  }
  double Real(const std::string& k, const std::string& def = "") const {
    return std::stod(Str(k, def));
  }

 private:
  std::map<std::string, std::string> kv_;
};

sockaddr_in ParseAddr(const std::string& hp) {
  auto c = hp.rfind(':');
  if (c == std::string::npos) Die("want IP:PORT, got " + hp);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp.substr(c + 1))));
  if (inet_pton(AF_INET, hp.substr(0, c).c_str(), &a.sin_addr) != 1) Die("bad address " + hp);
  return a;
}

using peerway::bench::ProcStatus;

// utime + stime of a process in seconds, with its reaped children when `children`; 0 without a
// pid.
double ProcCPU(long pid, bool children = false) {
  if (pid <= 0) return 0;
  auto cpu = peerway::bench::ProcCPU(pid, children);
  if (!cpu) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  return *cpu;
}

int Connect(const sockaddr_in& to, const std::string& source, bool nonblock) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (!source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      Die("bind " + source + ": " + std::strerror(errno));
    }
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      !(nonblock && errno == EINPROGRESS)) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// Waits for fd to become ready for `events` until `deadline`; false when it ran out.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) Die(std::string("poll: ") + std::strerror(errno));
  }
}

// GET http://HOST:PORT/PATH with a fresh connection; the body.
std::string HttpGet(const std::string& url) {
  const std::string pre = "http://";
  if (url.rfind(pre, 0) != 0) Die("want http://HOST:PORT/PATH, got " + url);
  auto slash = url.find('/', pre.size());
  std::string hp = url.substr(pre.size(), slash - pre.size());
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  int fd = Connect(ParseAddr(hp), "", false);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hp + "\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    Die("status request failed");
  }
  std::string resp;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// The greatest bytes_up of any session in the devcloud's status.
std::uint64_t StatusBytesUp(const std::string& url) {
  auto j = json::parse(HttpGet(url), nullptr, false);
  std::uint64_t best = 0;
  if (j.is_discarded() || !j.contains("sessions")) return 0;
  for (const auto& s : j["sessions"]) {
    if (!s.value("ended", false)) best = std::max(best, s.value("bytes_up", std::uint64_t{0}));
  }
  return best;
}

// ---- tcp-server ----

volatile sig_atomic_t g_stop = 0;

// A listening socket on `listen` (IP:PORT), non-blocking, with a backlog for a storm of connects.
int Listen(const std::string& where) {
  sockaddr_in addr = ParseAddr(where);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 4096) != 0) {
    Die("listen " + where + ": " + std::strerror(errno));
  }
  return ls;
}

// Serves every connection to `where` at once, on one thread (epoll), until SIGTERM: `accepted`
// is told of each new connection (non-blocking) and gives the events to wait for; `ready` is
// called when the connection has them and says whether it stays open (else it is closed).
void ServeAll(const std::string& where, const std::function<std::uint32_t(int)>& accepted,
              const std::function<bool(int)>& ready) {
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGPIPE, SIG_IGN);
  int ls = Listen(where);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = ls;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &lev);
  std::vector<epoll_event> evs(256);
  while (!g_stop) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
          epoll_event ev{};
          ev.events = accepted(c);
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      if (!ready(fd)) close(fd);  // also leaves the epoll set
    }
  }
  close(ep);
  close(ls);
}

// "up" reads until the peer's end of stream, "down" writes `bytes`; then closes.
int TcpServer(const Args& a) {
  const bool up = a.Str("dir") == "up";
  const std::uint64_t bytes = a.Num("bytes");
  std::map<int, std::uint64_t> left;  // down: what each connection still has to get
  std::string buf(kIOSize, 'x');
  ServeAll(
      a.Str("listen"),
      [&](int fd) -> std::uint32_t {
        if (up) return EPOLLIN;
        left[fd] = bytes;
        return EPOLLOUT;
      },
      [&](int fd) {
        if (up) {
          ssize_t r;
          while ((r = recv(fd, buf.data(), buf.size(), 0)) > 0) {
          }
          return r < 0 && errno == EAGAIN;
        }
        auto& l = left[fd];
        ssize_t w = l == 0 ? 0
                           : send(fd, buf.data(), std::min<std::uint64_t>(l, buf.size()),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) l -= static_cast<std::uint64_t>(w);
        const bool open = l > 0 && (w >= 0 || errno == EAGAIN);
        if (!open) left.erase(fd);
        return open;
      });
  return 0;
}

int TcpEcho(const Args& a) {
  char buf[4096];
  ServeAll(
      a.Str("listen"), [](int) -> std::uint32_t { return EPOLLIN; },
      [&](int fd) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
        // Keepalives are far smaller than a socket buffer: an echo that does not fit is a fault.
        if (r > 0 && send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL | MSG_DONTWAIT) != r) {
          Die("echo did not fit in the socket");
        }
        return true;
      });
  return 0;
}

// ---- pump ----

int Pump(const Args& a) {
  signal(SIGPIPE, SIG_IGN);
  const bool up = a.Str("dir") == "up";
  const std::uint64_t bytes = a.Num("bytes");
  const long pid = static_cast<long>(a.Num("pid", "0"));
  const std::string status = a.Has("status") ? a.Str("status") : "";
  const auto deadline = Clock::now() + std::chrono::seconds(a.Num("timeout", "300"));
  int fd = Connect(ParseAddr(a.Str("connect")), a.Has("from") ? a.Str("from") : "", false);
  std::string buf(kIOSize, 'u');
  Clock::time_point t0, t1;
  double cpu0 = 0, cpu1 = 0;
  std::uint64_t measured = bytes;
  if (up) {
    cpu0 = ProcCPU(pid);
    t0 = Clock::now();
    std::uint64_t left = bytes;
    while (left > 0) {
      if (!WaitFd(fd, POLLOUT, deadline)) Die("timed out writing");
      ssize_t n = send(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) Die(std::string("send: ") + std::strerror(errno));
      left -= static_cast<std::uint64_t>(n);
    }
    if (status.empty()) {
      shutdown(fd, SHUT_WR);
      while (true) {
        if (!WaitFd(fd, POLLIN, deadline)) Die("timed out waiting for the end of stream");
        if (recv(fd, buf.data(), buf.size(), 0) <= 0) break;
      }
    } else {
      while (StatusBytesUp(status) < bytes) {
        if (Clock::now() > deadline) Die("timed out waiting for the cloud to receive everything");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    t1 = Clock::now();
    cpu1 = ProcCPU(pid);
  } else {
    std::uint64_t got = 0;
    bool first = true;
    while (got < bytes) {
      if (!WaitFd(fd, POLLIN, deadline)) Die("timed out reading");
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) Die("stream ended after " + std::to_string(got) + " bytes");
      if (first) {
        // Set-up (lookup, stream open) is not relay throughput: count from the first byte on.
        cpu0 = ProcCPU(pid);
        t0 = Clock::now();
        measured = bytes - static_cast<std::uint64_t>(n);
        first = false;
      }
      got += static_cast<std::uint64_t>(n);
    }
    t1 = Clock::now();
    cpu1 = ProcCPU(pid);
  }
  close(fd);
  const double secs = Seconds(t1 - t0);
  json out;
  out["bytes"] = measured;
  out["seconds"] = secs;
  out["mb_per_s"] = static_cast<double>(measured) / 1e6 / secs;
  if (pid > 0) {
    out["cpu_seconds"] = cpu1 - cpu0;
    out["cpu_s_per_gib"] = (cpu1 - cpu0) / (static_cast<double>(measured) / kGiB);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---- busy ----

// A BGP UPDATE of `size` bytes (marker, length, type 2, no withdrawals, no attributes, the rest
// NLRI of /24s): what a router sends when it sends its table. The agent does not parse it.
std::string Update(std::size_t size) {
  std::string m(16, '\xff');
  m += static_cast<char>(size >> 8);
  m += static_cast<char>(size & 0xff);
  m += '\x02';
  m += std::string(4, '\0');  // withdrawn routes length, path attributes length
  for (std::uint32_t p = 0; m.size() + 4 <= size; p++) {
    m += '\x18';
    m += static_cast<char>(10 + (p >> 16 & 0x7f));
    m += static_cast<char>(p >> 8);
    m += static_cast<char>(p);
  }
  m.resize(size, '\0');
  return m;
}

// The source address of flow i: BASE.(i / 250).(i % 250 + 1), BASE being two octets ("127.6").
std::string FlowSource(const std::string& base, std::size_t i) {
  return base + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

struct Flow {
  int fd = -1;
  std::uint64_t moved = 0;  // written (up) or read (down)
  Clock::time_point start, finish;
  bool finished = false;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// K connections relaying at once, all on one thread (epoll), each from its own address; see the
// usage at the top.
int Busy(const Args& a) {
  signal(SIGPIPE, SIG_IGN);
  const sockaddr_in to = ParseAddr(a.Str("connect"));
  const std::size_t count = a.Num("count");
  const std::string base = a.Str("sources", "127.6");
  const bool up = a.Str("dir") == "up";
  const std::uint64_t bytes = a.Num("bytes");
  const long pid = static_cast<long>(a.Num("pid", "0"));
  const bool children = a.Has("children");
  const std::string status = a.Has("status") ? a.Str("status") : "";
  const double spread = a.Real("spread", "0");
  const auto deadline = Clock::now() + std::chrono::seconds(a.Num("timeout", "600"));
  if (count == 0 || count > 250 * 250) Die("--count is 1 to 62500");

  std::string table;
  while (table.size() < kIOSize) table += Update(4096);
  std::vector<char> scratch(kIOSize);
  std::vector<Flow> flows(count);
  std::map<std::string, std::size_t> bySource;  // the cloud's device address: the flow
  for (std::size_t i = 0; i < count; i++) bySource[FlowSource(base, i)] = i;

  int ep = epoll_create1(EPOLL_CLOEXEC);
  const long rss0 = pid > 0 ? ProcStatus(pid, "VmRSS") : 0;
  long rssPeak = rss0;
  const auto threads0 = peerway::bench::ThreadCPU(pid);
  const double cpu0 = ProcCPU(pid, children);
  const auto t0 = Clock::now();
  auto finish = [&](Flow& f, Clock::time_point at) {
    f.finished = true;
    f.finish = at;
    close(f.fd);  // also leaves the epoll set
  };
  std::size_t started = 0, finished = 0;
  auto nextSample = t0;
  std::vector<epoll_event> evs(256);
  while (finished < count) {
    const auto now = Clock::now();
    if (now > deadline) {
      Die(std::to_string(count - finished) + " of " + std::to_string(count) +
          " flows not done in time");
    }
    // Connections start evenly over the spread (all at once without one).
    while (started < count &&
           (spread <= 0 || Seconds(now - t0) >= spread * static_cast<double>(started) /
                                                    static_cast<double>(count))) {
      Flow& f = flows[started];
      f.start = Clock::now();
      f.fd = Connect(to, FlowSource(base, started), true);
      epoll_event ev{};
      ev.events = up ? EPOLLOUT : EPOLLIN;
      ev.data.u64 = started;
      epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev);
      started++;
    }
    if (now >= nextSample) {
      nextSample = now + std::chrono::milliseconds(100);
      if (pid > 0) rssPeak = std::max(rssPeak, ProcStatus(pid, "VmRSS"));
      if (!status.empty()) {
        // The cloud holds a flow's bytes once its session there counts them all.
        auto j = json::parse(HttpGet(status), nullptr, false);
        const auto at = Clock::now();
        if (!j.is_discarded() && j.contains("sessions")) {
          for (const auto& ss : j["sessions"]) {
            auto it = bySource.find(ss.value("device_ip", ""));
            if (it == bySource.end() || ss.value("ended", false)) continue;
            Flow& f = flows[it->second];
            if (!f.finished && f.fd >= 0 && ss.value("bytes_up", std::uint64_t{0}) >= bytes) {
              finish(f, at);
              finished++;
            }
          }
        }
      }
    }
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10);
    if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
    for (int i = 0; i < n; i++) {
      Flow& f = flows[evs[i].data.u64];
      if (f.finished) continue;
      if (up && f.moved < bytes) {
        const std::size_t off = f.moved % table.size();
        const std::size_t len = std::min<std::uint64_t>(bytes - f.moved, table.size() - off);
        ssize_t w = send(f.fd, table.data() + off, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN) Die(std::string("send: ") + std::strerror(errno));
        if (w > 0) f.moved += static_cast<std::uint64_t>(w);
        if (f.moved == bytes) {
          // Done writing: a plain relay tells it by closing after the server's end; the cloud
          // tells it in its status.
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = evs[i].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, f.fd, &ev);
          if (status.empty()) shutdown(f.fd, SHUT_WR);
        }
        continue;
      }
      ssize_t r = recv(f.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (r < 0 && errno == EAGAIN) continue;
      if (up) {
        if (r > 0) continue;  // nothing is expected back
        if (!status.empty()) Die("a session ended before the cloud had its bytes");
        finish(f, Clock::now());
        finished++;
        continue;
      }
      if (r <= 0) Die("a flow ended after " + std::to_string(f.moved) + " bytes");
      f.moved += static_cast<std::uint64_t>(r);
      if (f.moved >= bytes) {
        finish(f, Clock::now());
        finished++;
      }
    }
  }
  const auto t1 = Clock::now();
  if (children) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // reaped relays
  const double cpu1 = ProcCPU(pid, children);
  const auto threads1 = peerway::bench::ThreadCPU(pid);
  close(ep);

  std::vector<double> each;
  for (const auto& f : flows) each.push_back(Seconds(f.finish - f.start));
  const double secs = Seconds(t1 - t0);
  const double total = static_cast<double>(bytes) * static_cast<double>(count);
  json out;
  out["sessions"] = count;
  out["dir"] = up ? "up" : "down";
  out["bytes_per_session"] = bytes;
  out["seconds"] = secs;
  out["mb_per_s"] = total / 1e6 / secs;
  out["session_p50_seconds"] = Percentile(each, 0.5);
  out["session_p99_seconds"] = Percentile(each, 0.99);
  out["session_max_seconds"] = Percentile(each, 1.0);
  if (pid > 0) {
    out["cpu_seconds"] = cpu1 - cpu0;
    out["cpu_s_per_gib"] = (cpu1 - cpu0) / (total / kGiB);
    out["rss_before_kib"] = rss0;
    out["rss_peak_kib"] = rssPeak;
    json th = json::object();
    for (const auto& [name, g] : threads1) {
      auto before = threads0.find(name);
      const double used = g.cpu - (before == threads0.end() ? 0.0 : before->second.cpu);
      if (used >= 0.01 * secs) th[name] = {{"threads", g.threads}, {"cores", used / secs}};
    }
    out["threads_busy"] = th;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---- sessions ----

// Sends SIGTERM to pid and waits until it has exited, at most `bound`: the seconds it took, or
// nothing when it did not exit in time. A pidfd tells the exit even while the process waits to be
// reaped by its parent.
std::optional<double> TermAndWait(long pid, std::chrono::seconds bound) {
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pfd < 0) Die(std::string("pidfd_open: ") + std::strerror(errno));
  const auto t0 = Clock::now();
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    Die(std::string("kill: ") + std::strerror(errno));
  const bool exited = WaitFd(pfd, POLLIN, t0 + bound);
  const double secs = Seconds(Clock::now() - t0);
  close(pfd);
  if (!exited) return std::nullopt;
  return secs;
}

struct Sess {
  int fd = -1;
  unsigned got = 0;  // echoed bytes of the current keepalive
  bool up = false;
};

// Sends a keepalive on every session and waits until each got all 19 bytes back.
void RoundTrip(std::vector<Sess>& ss, int ep, Clock::time_point deadline) {
  std::size_t pending = 0;
  for (auto& s : ss) {
    s.got = 0;
    if (send(s.fd, kKeepalive, sizeof kKeepalive, MSG_NOSIGNAL) != sizeof kKeepalive) {
      Die(std::string("keepalive send: ") + std::strerror(errno));
    }
    pending++;
  }
  std::vector<epoll_event> evs(256);
  char buf[4096];
  while (pending > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) Die(std::to_string(pending) + " sessions did not echo in time");
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()),
                       static_cast<int>(std::min<long>(left.count(), 1000)));
    for (int i = 0; i < n; i++) {
      Sess& s = ss[evs[i].data.u32];
      ssize_t r = recv(s.fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) Die("a session ended");
      if (r < 0) continue;
      s.got += static_cast<unsigned>(r);
      if (s.got >= sizeof kKeepalive && !s.up) {
        s.up = true;
        pending--;
      }
    }
  }
  for (auto& s : ss) s.up = false;
}

int Sessions(const Args& a) {
  signal(SIGPIPE, SIG_IGN);
  const sockaddr_in to = ParseAddr(a.Str("connect"));
  const std::size_t count = a.Num("count");
  const std::size_t sources = std::max<std::uint64_t>(1, a.Num("sources", "16"));
  const long pid = static_cast<long>(a.Num("pid"));
  const double idle = a.Real("idle", "10");
  const double interval = a.Real("interval", "3");
  const auto deadline = Clock::now() + std::chrono::seconds(a.Num("timeout", "120"));

  const long rss0 = ProcStatus(pid, "VmRSS"), thr0 = ProcStatus(pid, "Threads");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Sess> ss(count);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; i++) {
    std::string src = "127.0.1." + std::to_string(1 + i % sources);
    ss[i].fd = Connect(to, src, true);
  }
  for (std::size_t i = 0; i < count; i++) {
    if (!WaitFd(ss[i].fd, POLLOUT, deadline)) Die("connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(ss[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) Die(std::string("connect: ") + std::strerror(err));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, ss[i].fd, &ev);
  }
  RoundTrip(ss, ep, deadline);
  const double bringup = Seconds(Clock::now() - t0);
  const long rss1 = ProcStatus(pid, "VmRSS"), thr1 = ProcStatus(pid, "Threads");

  // Idle: a keepalive per session per interval, the agent's CPU over the whole phase.
  const double cpu0 = ProcCPU(pid);
  const auto i0 = Clock::now();
  const auto iend =
      i0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle));
  long rss_max = rss1;
  int rounds = 0;
  while (Clock::now() < iend) {
    RoundTrip(ss, ep, Clock::now() + std::chrono::seconds(30));
    rounds++;
    rss_max = std::max(rss_max, ProcStatus(pid, "VmRSS"));
    auto next = std::min(iend, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(interval)));
    std::this_thread::sleep_until(next);
  }
  const double idle_secs = Seconds(Clock::now() - i0);
  const double cpu1 = ProcCPU(pid);
  std::optional<double> term_exit;
  if (a.Has("term-timeout"))
    term_exit = TermAndWait(pid, std::chrono::seconds(a.Num("term-timeout")));
  for (auto& s : ss) close(s.fd);
  close(ep);

  json out;
  out["sessions"] = count;
  out["bringup_seconds"] = bringup;
  out["rss_before_kib"] = rss0;
  out["rss_kib"] = rss_max;
  out["rss_per_session_kib"] =
      count ? static_cast<double>(rss_max - rss0) / static_cast<double>(count) : 0.0;
  out["threads_before"] = thr0;
  out["threads"] = thr1;
  out["idle_seconds"] = idle_secs;
  out["keepalive_rounds"] = rounds;
  out["idle_cpu_percent"] = 100.0 * (cpu1 - cpu0) / idle_secs;
  if (a.Has("term-timeout")) out["term_exit_seconds"] = term_exit ? json(*term_exit) : json();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---- setup ----

void SetMD5(int fd, const sockaddr_in& peer, const std::string& key) {
  tcp_md5sig sig{};
  std::memcpy(&sig.tcpm_addr, &peer, sizeof peer);
  sig.tcpm_keylen = static_cast<std::uint16_t>(key.size());
  std::memcpy(sig.tcpm_key, key.data(), std::min(key.size(), sizeof sig.tcpm_key));
  if (setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &sig, sizeof sig) != 0) {
    Die(std::string("TCP_MD5SIG: ") + std::strerror(errno));
  }
}

int Setup(const Args& a) {
  signal(SIGPIPE, SIG_IGN);
  const sockaddr_in to = ParseAddr(a.Str("connect"));
  const std::size_t count = a.Num("count");
  const std::size_t parallel = std::max<std::uint64_t>(1, a.Num("parallel", "1"));
  const std::string key = a.Has("md5") ? a.Str("md5") : "";
  const std::string base = a.Str("source-base", "127.0.2");
  const auto timeout = std::chrono::seconds(a.Num("timeout", "15"));
  if (count > 250 * 250) Die("too many sessions");

  std::vector<double> ms;
  json each = json::array();
  for (std::size_t b = 0; b < count; b += parallel) {
    const std::size_t n = std::min(parallel, count - b);
    struct One {
      int fd;
      std::string src;
      double t0_epoch;
      Clock::time_point t0;
      unsigned got = 0;
      double ms = -1;
    };
    std::vector<One> ones(n);
    for (std::size_t i = 0; i < n; i++) {
      std::size_t k = b + i;
      ones[i].src = base + "." + std::to_string(1 + k % 250);
      if (count > 250)
        ones[i].src = "127." + std::to_string(2 + k / 250) + ".0." + std::to_string(1 + k % 250);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, ones[i].src.c_str(), &s.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        Die("bind " + ones[i].src + ": " + std::strerror(errno));
      }
      if (!key.empty()) SetMD5(fd, to, key);
      ones[i].fd = fd;
      ones[i].t0_epoch =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      ones[i].t0 = Clock::now();
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
          errno != EINPROGRESS) {
        Die(std::string("connect: ") + std::strerror(errno));
      }
    }
    // Connected -> send a keepalive -> wait for its echo.
    const auto deadline = Clock::now() + timeout;
    std::vector<int> state(n, 0);  // 0 connecting, 1 waiting for the echo, 2 done
    std::size_t left = n;
    while (left > 0) {
      std::vector<pollfd> ps;
      std::vector<std::size_t> idx;
      for (std::size_t i = 0; i < n; i++) {
        if (state[i] == 2) continue;
        ps.push_back({ones[i].fd, static_cast<short>(state[i] == 0 ? POLLOUT : POLLIN), 0});
        idx.push_back(i);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (wait.count() <= 0) Die(std::to_string(left) + " sessions not up in time");
      poll(ps.data(), ps.size(), static_cast<int>(wait.count()));
      for (std::size_t j = 0; j < ps.size(); j++) {
        if (ps[j].revents == 0) continue;
        One& o = ones[idx[j]];
        if (state[idx[j]] == 0) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(o.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) Die(std::string("connect: ") + std::strerror(err));
          if (send(o.fd, kKeepalive, sizeof kKeepalive, MSG_NOSIGNAL) != sizeof kKeepalive) {
            Die("send failed");
          }
          state[idx[j]] = 1;
        } else {
          char buf[64];
          ssize_t r = recv(o.fd, buf, sizeof buf, 0);
          if (r <= 0) Die("session ended before its echo");
          if (o.ms < 0) o.ms = 1000.0 * Seconds(Clock::now() - o.t0);  // first relayed byte
          o.got += static_cast<unsigned>(r);
          if (o.got >= sizeof kKeepalive) {
            state[idx[j]] = 2;
            left--;
          }
        }
      }
    }
    for (auto& o : ones) {
      close(o.fd);
      ms.push_back(o.ms);
      each.push_back({{"src", o.src}, {"t0", o.t0_epoch}, {"ms", o.ms}});
    }
    // Let the agent see the ends before the next batch (keys are removed when sessions end).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  json out;
  out["sessions"] = count;
  out["md5"] = !key.empty();
  using peerway::bench::Percentile;
  out["p50_ms"] = Percentile(ms, 50);
  out["p99_ms"] = Percentile(ms, 99);
  out["max_ms"] = Percentile(ms, 100);
  out["min_ms"] = Percentile(ms, 0.0001);
  // The first SYN retransmission leaves 1 s after the SYN; the second 3 s after it.
  out["after_first_retransmission"] =
      std::count_if(ms.begin(), ms.end(), [](double v) { return v > 2000; });
  if (a.Has("each")) {
    std::ofstream(a.Str("each")) << each.dump() << "\n";
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---- latency ----

int Latency(const Args& a) {
  signal(SIGPIPE, SIG_IGN);
  const std::size_t size = a.Num("size"), count = a.Num("count"), warmup = a.Num("warmup", "100");
  if (size < 19 || size > 4096 || count == 0) Die("--size is 19 to 4096, --count positive");
  int fd = Connect(ParseAddr(a.Str("connect")), a.Has("from") ? a.Str("from") : "", false);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as BGP speakers set it
  // Blocking reads, each bounded.
  timeval bound{static_cast<time_t>(a.Num("timeout", "10")), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string msg = peerway::bench::BgpMessage(size);
  std::string echo(size, '\0');
  std::vector<double> us;
  us.reserve(count);
  for (std::size_t i = 0; i < warmup + count; i++) {
    const auto t0 = Clock::now();
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
      Die(std::string("send: ") + std::strerror(errno));
    }
    for (std::size_t got = 0; got < size;) {
      ssize_t n = recv(fd, echo.data() + got, size - got, 0);
      if (n == 0) Die("the echo ended the connection");
      if (n < 0) Die(std::string("waiting for an echo: ") + std::strerror(errno));
      got += static_cast<std::size_t>(n);
    }
    const auto t1 = Clock::now();
    if (echo != msg) Die("an echo was not the message sent");
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  close(fd);
  if (a.Has("samples") && !peerway::bench::AppendRoundTrips(a.Str("samples"), us)) {
    Die("cannot write " + a.Str("samples"));
  }
  json out = peerway::bench::RoundTrips(std::move(us));
  out["size"] = size;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// The percentiles of the round trips in a file of them (one a line, as --samples writes them).
int Percentiles(const Args& a) {
  std::ifstream f(a.Str("samples"));
  if (!f) Die("cannot read " + a.Str("samples"));
  std::vector<double> us;
  for (double v; f >> v;) us.push_back(v);
  std::printf("%s\n", peerway::bench::RoundTrips(std::move(us)).dump().c_str());
  return 0;
}

// ---- syscall cost ----

// The kernel's cost of moving bytes through a socket, which tells machines apart: ns per write of
// N bytes and the read of them on a connected loopback TCP pair, one thread. The best and the
// median of five runs; the best is the least disturbed by other load.
int SysCost(const Args& a) {
  const std::size_t bytes = a.Num("bytes", "8192"), count = a.Num("count", "20000");
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = ParseAddr("127.0.0.1:0");
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die(std::string("listen: ") + std::strerror(errno));
  }
  int w = Connect(addr, "", false);
  int r = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (r < 0) Die(std::string("accept: ") + std::strerror(errno));
  close(ls);
  std::string buf(bytes, 's');
  auto one = [&] {
    if (write(w, buf.data(), bytes) != static_cast<ssize_t>(bytes)) Die("short write");
    for (std::size_t got = 0; got < bytes;) {
      ssize_t n = read(r, buf.data() + got, bytes - got);
      if (n <= 0) Die("read failed");
      got += static_cast<std::size_t>(n);
    }
  };
  for (std::size_t i = 0; i < count / 10; i++) one();  // warm
  std::vector<double> ns;
  for (int run = 0; run < 5; run++) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < count; i++) one();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                 static_cast<double>(count));
  }
  close(w);
  close(r);
  json out;
  out["bytes"] = bytes;
  out["ns_per_write_read"] = peerway::bench::Percentile(ns, 0.0001);
  out["median_ns_per_write_read"] = peerway::bench::Percentile(ns, 50);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    Die("usage: peerway-bench "
        "tcp-server|tcp-echo|pump|busy|sessions|setup|latency|percentiles|syscost "
        "--flag value "
        "...");
  const std::string cmd = argv[1];
  Args a(argc, argv);
  if (cmd == "tcp-server") return TcpServer(a);
  if (cmd == "tcp-echo") return TcpEcho(a);
  if (cmd == "pump") return Pump(a);
  if (cmd == "busy") return Busy(a);
  if (cmd == "sessions") return Sessions(a);
  if (cmd == "setup") return Setup(a);
  if (cmd == "latency") return Latency(a);
  if (cmd == "percentiles") return Percentiles(a);
  if (cmd == "syscost") return SysCost(a);
  Die("unknown subcommand " + cmd);
}
