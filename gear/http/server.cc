/*
 * Runs a blocking HTTP server with one thread for each accepted connection. Serve accepts sockets
 * and starts the threads; each loops over ServeOne, which parses a request with Beast, calls the
 * handler with a buffered writer and sends the answer. The accept loop, the connection threads,
 * Close and Shutdown share their state in Impl under mu, and cv announces changes. To stop a
 * connection, others only shut its socket down, which wakes its thread; that thread removes,
 * closes and frees it. Listen must succeed before Serve, while ServeConn takes a connected socket
 * directly.
 */
#include "gear/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "gear/sync/thread.h"

namespace gear::http {

const errors::Error kServerClosed = errors::Sentinel("http: Server closed");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// A blocking socket as a Beast synchronous stream, with a deadline for every read and write.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // The deadline is a fixed point in time shared by the reads and writes that follow, so a peer
  // that sends one byte at a time does not extend it.
  void SetDeadline(std::chrono::milliseconds d) { deadline_ = sync::Clock::now() + d; }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      // A zero-length recv returns 0, which would be taken for the end of the stream below.
      if (b.size() == 0) continue;
      while (true) {
        if (!WaitFor(POLLIN, ec)) return 0;
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    while (true) {
      if (!WaitFor(POLLOUT, ec)) return 0;
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
      // the process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for `events` or the deadline passes (ec = timeout).
  bool WaitFor(short events, error_code& ec) {
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - sync::Clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{fd_, events, 0};
      // poll takes its milliseconds as an int; the cap of 1 << 30 (about 12 days) keeps a far
      // deadline in range, and the loop waits again if the cap runs out first.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

 private:
  int fd_;
  sync::TimePoint deadline_ = sync::TimePoint::max();
};

// Holds the whole answer in memory until the handler returns, so ServeOne can compute the length
// and nothing is sent if the handler throws. The first status wins, and a Write without one fixes
// it at 200.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    body_.append(data);
  }
  bool Written() const override { return written_; }

  int status_ = 200;
  bool written_ = false;
  Headers headers_;
  std::string body_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and leaves malformed escapes as they are: "a%20b" gives "a b", while "%zz" and a
// final "%4" are copied unchanged. With plus_is_space, used for queries but not for paths, "+"
// becomes a blank.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// "a=1&b&&c=x=y" gives a = "1", b = "" and c = "x=y": only the first "=" splits, and empty parts
// are skipped. Splitting comes before decoding, so an escaped "%26" stays within its value.
// Repeated keys are all kept.
std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace(Unescape(k, true), Unescape(v, true));
  }
  return out;
}

// IPv6 addresses get brackets to set their colons apart from the port, as in "[::1]:8080". Any
// other family is read as IPv4, which is why ServeConn checks the family first.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace

struct Server::Impl {
  // Deleted by the thread that serves it. The flags are read and written under mu. A connection is
  // idle until a first byte arrives, then neither idle nor handling while its headers are read,
  // then handling until the answer is sent.
  struct Conn {
    int fd = -1;
    bool idle = true;       // waiting for the first byte of a request
    bool handling = false;  // a request's headers are read: it is being served
    bool evicted = false;   // shut down to make room for a new connection
    sync::Clock::time_point waiting_since = sync::Clock::now();  // since the last answer
  };

  ServerOptions opts;
  sync::Context ctx = sync::Context::Background();  // cancelled by Close
  sync::CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;      // guarded by mu; closed only by the destructor
  bool closed = false;     // guarded by mu
  bool shutting = false;   // guarded by mu
  bool serving = false;    // guarded by mu
  int active = 0;          // connection threads alive; guarded by mu
  // Lets Serve count an evicted connection's place as free before its thread has ended, so active
  // may exceed max_connections for a while.
  int evicting = 0;        // of them, evicted and not yet ended; guarded by mu
  std::list<Conn*> conns;  // guarded by mu; a connection's fd is closed only after removal

  void Log(std::string_view msg) const {
    if (opts.error_log) {
      opts.error_log(msg);
    } else {
      std::fprintf(stderr, "http: %.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }

  // Tracks a new connection; nullptr (and `fd` closed) once the server is closing.
  Conn* Register(int fd) {
    // Checking and adding under one lock leaves no gap: either Close and Shutdown find the
    // connection in the list, or Register sees their flag.
    std::lock_guard lock(mu);
    if (closed || shutting) {
      ::close(fd);
      return nullptr;
    }
    auto* c = new Conn{.fd = fd};
    conns.push_back(c);
    ++active;
    return c;
  }
  // The connection that has waited longest for a request (idle or still sending its headers),
  // nullptr when every one is being served. An idle one whose request has arrived and is about
  // to be read is not taken. Holds mu.
  Conn* Evictable() const {
    Conn* oldest = nullptr;
    for (Conn* c : conns) {
      if (c->handling || c->evicted) continue;
      if (oldest != nullptr && c->waiting_since >= oldest->waiting_since) continue;
      char b;
      // The peek leaves the byte in the socket. A result of 0 (the client has closed) or an error
      // leaves the connection evictable.
      if (c->idle && ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
      oldest = c;
    }
    return oldest;
  }
  void ServeConn(Conn* c, std::string remote);
  bool ServeOne(Conn* c, FdStream& s, beast::flat_buffer& buf, const std::string& remote);
};

namespace {

// For requests that do not reach the handler; the callers then end the connection, hence
// "Connection: close". msg goes into the JSON without escaping, so it must hold no quotes or
// backslashes; the callers pass StatusText phrases. A failed write is ignored because the
// connection ends anyway.
void SendError(FdStream& s, int code, std::string_view msg, std::chrono::milliseconds timeout) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(code), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::connection, "close");
  res.body() = fmt::format("{{\"message\":\"{}\"}}\n", msg);
  res.prepare_payload();
  s.SetDeadline(timeout);
  error_code ec;
  bhttp::write(s, res, ec);
}

}  // namespace

// Serves one request; false when the connection must end.
bool Server::Impl::ServeOne(Conn* c, FdStream& s, beast::flat_buffer& buf,
                            const std::string& remote) {
  // Idle: wait for the first byte of the next request.
  if (buf.size() == 0) {
    // Bytes left in buf belong to a request sent ahead of the last answer. poll would not report
    // them, so the wait is skipped then.
    s.SetDeadline(opts.idle_timeout);
    error_code ec;
    if (!s.WaitFor(POLLIN, ec)) return false;
  }
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    c->idle = false;
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
  parser.body_limit(opts.max_body_bytes);
  error_code ec;
  s.SetDeadline(opts.read_header_timeout);
  bhttp::read_header(s, buf, parser, ec);
  if (ec == bhttp::error::header_limit) {
    SendError(s, 431, StatusText(431), opts.write_timeout);
    return false;
  }
  if (ec == bhttp::error::body_limit) {  // a Content-Length above the limit
    SendError(s, 413, StatusText(413), opts.write_timeout);
    return false;
  }
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
      ec == net::error::connection_reset) {
    return false;
  }
  if (ec) {
    SendError(s, 400, StatusText(400), opts.write_timeout);
    return false;
  }
  {
    std::lock_guard lock(mu);
    // Serve may have evicted this connection while its headers came in. Both sides decide under
    // mu, so it is either dropped here or marked handling and out of Evictable's reach.
    if (c->evicted) return false;
    c->handling = true;
  }
  s.SetDeadline(opts.read_body_timeout);
  // A request without a body can be complete after its headers; ec is still clear from read_header
  // then.
  if (!parser.is_done()) bhttp::read(s, buf, parser, ec);
  if (ec == bhttp::error::body_limit) {
    SendError(s, 413, StatusText(413), opts.write_timeout);
    return false;
  }
  if (ec) return false;

  auto& breq = parser.get();
  Request req;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  std::string_view target = req.target;
  auto qpos = target.find('?');
  std::string_view raw_path = target.substr(0, qpos);
  if (qpos != std::string_view::npos) req.raw_query = std::string(target.substr(qpos + 1));
  req.path = Unescape(raw_path, false);
  req.query = ParseQuery(req.raw_query);
  for (const auto& f : breq)
    req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(breq.body());
  req.remote_addr = remote;
  // The request gets a child of the server's context, so Close ends it too. It is cancelled once
  // the handler returns or throws, so work the handler leaves running must not depend on it.
  auto [rctx, rcancel] = sync::WithCancel(ctx);
  req.ctx = rctx;

  BufferedWriter w;
  bool keep_alive = breq.keep_alive();
  // Targets such as "*" are refused here, so handlers only see paths that begin with "/".
  if (req.path.empty() || req.path[0] != '/') {
    w.headers_.emplace("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write("{\"message\":\"Bad Request\"}\n");
  } else {
    // An exception ends only this connection; letting it through would skip the cleanup in
    // ServeConn.
    try {
      opts.handler(w, req);
    } catch (const std::exception& e) {
      rcancel();
      Log(fmt::format("panic serving {}: {}", remote, e.what()));
      return false;  // dropped without an answer
    } catch (...) {
      rcancel();
      Log(fmt::format("panic serving {}: unknown exception", remote));
      return false;
    }
  }
  rcancel();

  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status_), breq.version()};
  bool has_type = false;
  for (const auto& [k, v] : w.headers_) {
    // prepare_payload sets the length from the real body, so the handler's own value is dropped.
    if (beast::iequals(k, "Content-Length")) continue;
    if (beast::iequals(k, "Content-Type")) has_type = true;
    res.insert(k, v);
  }
  if (!has_type && !w.body_.empty())
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(w.body_);
  {
    std::lock_guard lock(mu);
    if (closed || shutting) keep_alive = false;
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();
  s.SetDeadline(opts.write_timeout);
  if (breq.method() == bhttp::verb::head) {
    // The answer to HEAD is the headers alone (with the length of the body a GET would get): a
    // body after them would be read as the start of the next answer on the connection.
    bhttp::response_serializer<bhttp::string_body> sr{res};
    bhttp::write_header(s, sr, ec);
  } else {
    bhttp::write(s, res, ec);
  }
  if (ec) return false;
  {
    std::lock_guard lock(mu);
    c->idle = true;
    c->handling = false;
    c->waiting_since = sync::Clock::now();
    cv.notify_all();  // evictable again: an accept waiting at the limit may take its place
    // Shutdown cuts only connections it finds idle; one that was busy at that time sees the flag
    // here and ends by itself.
    if (closed || shutting) return false;
  }
  return keep_alive;
}

void Server::Impl::ServeConn(Conn* c, std::string remote) {
  FdStream s(c->fd);
  beast::flat_buffer buf;
  while (ServeOne(c, s, buf, remote)) {
  }
  // The connection leaves conns before its fd is closed, under the same lock: the system may reuse
  // the number at once, and Close, Shutdown or an eviction must not shut down an unrelated socket.
  std::lock_guard lock(mu);
  conns.remove(c);
  ::close(c->fd);
  if (c->evicted) --evicting;
  delete c;
  --active;
  cv.notify_all();
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  auto [ctx, cancel] = sync::WithCancel(impl_->opts.base);
  impl_->ctx = ctx;
  impl_->cancel = cancel;
}

// Waits until Serve and the connection threads are done, so destroying the server inside one of
// its own handlers would wait for ever. The listening socket is closed only after that, since
// Serve uses it without the lock.
Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->active == 0 && !impl_->serving; });
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

errors::Error Server::Listen() {
  const std::string& addr = impl_->opts.addr;
  // The last colon splits, so "[::1]:8080" gives port "8080" and, once the brackets are off, host
  // "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return errors::Errorf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host, as in ":8080", listens on the IPv6 wildcard; IPV6_V6ONLY is switched off below
  // so that IPv4 clients reach it too.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return errors::Errorf("listen tcp {}: {}", addr, gai_strerror(rc));
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    return errors::Errorf("listen tcp {}: {}", addr, std::strerror(last_errno));
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) {
    ::close(fd);
    return kServerClosed;
  }
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->listen_fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Asks the system instead of reading opts.addr, so a configured port 0 shows the port really
  // chosen.
  if (getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

int Server::Port() const {
  std::string a = Addr();
  auto colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

errors::Error Server::Serve() {
  auto impl = impl_;
  int lfd;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed || impl->shutting) return kServerClosed;
    if (impl->listen_fd < 0) return errors::Errorf("http: server is not listening");
    if (impl->serving) return errors::Errorf("http: server is already serving");
    impl->serving = true;
    lfd = impl->listen_fd;
  }
  errors::Error result = kServerClosed;
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    {
      std::unique_lock lock(impl->mu);
      // At the limit, a new connection takes the place of the one that has waited longest for a
      // request: clients that open connections and send nothing, or their headers a byte at a
      // time, cannot keep everyone else out. Only when every connection is being served does
      // accepting wait.
      impl->cv.wait(lock, [&] {
        return impl->closed || impl->shutting ||
               impl->active - impl->evicting < impl->opts.max_connections ||
               impl->Evictable() != nullptr;
      });
      if (impl->closed || impl->shutting) break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // Blocks without holding mu. Close and Shutdown shut the listening socket down, which makes
    // this call fail; the flags are therefore checked before the error is judged.
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard lock(impl->mu);
        if (impl->closed || impl->shutting) break;
      }
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // The process or the system is out of descriptors or memory, which may pass. The pause
      // doubles with each such failure, 5, 10, 20 up to 640 and then 1000 ms, and returns to 5
      // after a successful accept.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        impl->Log(
            fmt::format("accept error: {}; retrying in {}ms", std::strerror(e), backoff.count()));
        impl->ctx.WaitFor(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = errors::Errorf("accept: {}", std::strerror(e));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    {
      std::lock_guard lock(impl->mu);
      Impl::Conn* old = nullptr;
      // Checked again because connections may have ended or become busy while accept was blocking.
      if (impl->active - impl->evicting >= impl->opts.max_connections) old = impl->Evictable();
      if (old != nullptr) {
        old->evicted = true;
        // The evicted thread wakes, ends and closes the fd itself; Impl::ServeConn takes this
        // count back.
        ++impl->evicting;
        ::shutdown(old->fd, SHUT_RDWR);
      }
    }
    Impl::Conn* c = impl->Register(fd);
    if (c == nullptr) break;
    std::string remote = SockAddrText(ss);
    sync::Go("http-conn", [impl, c, remote] { impl->ServeConn(c, remote); }).Detach();
  }
  std::lock_guard lock(impl->mu);
  impl->serving = false;
  impl->cv.notify_all();
  return result;
}

// Serves one connected socket on the calling thread and returns when the connection ends. It takes
// over fd, which is closed even when the server is already closing. The connection counts in
// active and can be evicted like an accepted one.
errors::Error Server::ServeConn(int fd) {
  auto impl = impl_;
  Impl::Conn* c = impl->Register(fd);
  if (c == nullptr) return kServerClosed;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string remote;  // only IP peers have an address to show
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
    remote = SockAddrText(ss);
  }
  impl->ServeConn(c, std::move(remote));
  return {};
}

// Cuts every connection at once and does not wait for handlers. Using shutdown instead of close
// wakes threads blocked in poll or accept while their fd numbers stay reserved.
errors::Error Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
      for (auto* c : impl_->conns) ::shutdown(c->fd, SHUT_RDWR);
    }
    impl_->cv.notify_all();
  }
  // Outside the lock, so that whatever the cancellation sets off may take mu.
  impl_->cancel();
  return {};
}

// Stops accepting, cuts idle connections and lets busy ones finish until ctx ends; then Close cuts
// the rest and the error of ctx is returned. A complete drain returns no error and leaves the
// server's own context uncancelled until Close or the destructor.
errors::Error Server::Shutdown(const sync::Context& ctx) {
  auto impl = impl_;
  // cv knows nothing of ctx, so the end of ctx has to notify it. Registered before mu is taken
  // because the callback locks mu itself.
  auto reg = ctx.OnCancel([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl->mu);
  if (!impl->shutting) {
    impl->shutting = true;
    if (impl->listen_fd >= 0) ::shutdown(impl->listen_fd, SHUT_RDWR);
  }
  for (auto* c : impl->conns) {
    if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }
  impl->cv.notify_all();
  impl->cv.wait(lock, [&] { return (impl->active == 0 && !impl->serving) || ctx.Done(); });
  if (impl->active == 0 && !impl->serving) return {};
  // Close locks mu, which is not recursive.
  lock.unlock();
  Close();
  return ctx.Err();
}

int Server::OpenConnectionsForTest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

}  // namespace gear::http
