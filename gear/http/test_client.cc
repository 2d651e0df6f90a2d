/*
 * Wraps a blocking IPv4 socket for tests: Dial connects, Send writes raw bytes, Read parses one
 * response, and ClosedWithin watches for the server's close. Bytes received beyond a response stay
 * in `pending_` for the next Read, so pipelined answers come out one at a time. Do combines these
 * steps for a single request on its own connection.
 */
#include "gear/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

namespace gear::http::testing {

namespace bhttp = boost::beast::http;

// A missing header and an empty one both give an empty string.
std::string Response::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// `host` must be a numeric IPv4 address, as inet_pton looks up no names. Conn takes over the
// descriptor only after connecting, so the failure path closes it by hand.
errors::Result<Conn> Conn::Dial(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::Errorf("connect: {}", std::strerror(e));
  }
  return Conn(fd);
}

Conn::~Conn() {
  // A moved-from Conn holds -1 and has nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

errors::Error Conn::Send(std::string_view raw) {
  while (!raw.empty()) {
    // The server may have closed already; MSG_NOSIGNAL turns that into an EPIPE error instead of a
    // SIGPIPE that would end the test process. A short write drops only the bytes sent, and the
    // loop sends the rest.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("send: {}", std::strerror(errno));
    }
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Result<Response> Conn::Read(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // Without eager, put would stop after the headers instead of going on into the body.
  parser.eager(true);
  char buf[65536];
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // An incomplete message is no failure: the unparsed bytes stay in `pending_` until more
      // arrive.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) return errors::Errorf("parse: {}", ec.message());
      pending_.erase(0, used);
      if (parser.is_done()) break;
      // After progress, the remainder is parsed again before blocking in poll; if nothing was
      // used, only new bytes can help.
      if (used > 0) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond rounds down to zero and counts as timed out.
    if (left.count() <= 0) return errors::Errorf("read: timed out");
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n == 0) {
      boost::system::error_code ec;
      // End of stream completes a body without a stated length, but is an error if a
      // Content-Length or chunked body was cut short.
      parser.put_eof(ec);
      if (ec) return errors::Errorf("read: connection closed");
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("recv: {}", std::strerror(errno));
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  Response r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(res.body());
  return r;
}

// Reads and throws away whatever still arrives, so a final answer before the close does not
// matter, but it is lost to a later Read.
bool Conn::ClosedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

errors::Result<Response> Do(int port, std::string_view method, std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, std::chrono::milliseconds limit) {
  auto c = Conn::Dial("127.0.0.1", port);
  if (!c.ok()) return c.err();
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                method, target, port);
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // A POST states its length even when empty ("Content-Length: 0"); other methods do so only with
  // a body.
  if (!body.empty() || method == "POST") raw += fmt::format("Content-Length: {}\r\n", body.size());
  raw += "\r\n";
  raw += body;
  if (auto err = c->Send(raw)) return err;
  // The limit starts here, once the request has been sent.
  return c->Read(limit);
}

}  // namespace gear::http::testing
