// Fuzzes the server's request reading through a real Server: the input is what a client sends on
// one connection (one end of a socket pair, closed for writing after the input), served by
// ServeConn with a router behind it. Whatever the bytes, the server must answer with a clean
// sequence of HTTP/1.1 responses and stop after the first one that closes the connection; every
// request the handlers saw is answered exactly once, in order, with the body they wrote.
//
// Routes: GET /v/:name answers the parameter, POST and PUT /echo answer the request body; every
// handler answer carries its sequence number in "Seq".

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gear/http/router.h"
#include "gear/http/server.h"

namespace {

namespace bhttp = boost::beast::http;

// Each input is at most this big, so that the socket pair's buffer holds all of it before the
// server starts.
constexpr std::size_t kMaxInput = 8192;

struct Harness {
  Harness() {
    auto answer = [this](gear::http::RequestContext& c, std::string_view body) {
      if (c.Req().path.empty() || c.Req().path[0] != '/' || c.Req().method.empty()) std::abort();
      c.Response().Header().emplace("Seq", std::to_string(answered.size()));
      answered.emplace_back(body);
      return c.Blob(200, "application/octet-stream", body);
    };
    if (router.GET("/v/:name", [answer](auto& c) { return answer(c, c.Param("name")); }) ||
        router.POST("/echo", [answer](auto& c) { return answer(c, c.Req().body); }) ||
        router.Add("PUT", "/echo", [answer](auto& c) { return answer(c, c.Req().body); })) {
      std::abort();
    }
  }

  gear::http::Server NewServer() {
    gear::http::ServerOptions o;
    o.handler = router.AsHandler();
    // Small limits so that inputs of a few KiB cross them; nothing ever waits for them to pass.
    o.max_header_bytes = 1024;
    o.max_body_bytes = 2048;
    o.idle_timeout = o.read_header_timeout = o.read_body_timeout = o.write_timeout =
        std::chrono::seconds(5);
    o.error_log = [](std::string_view) {};
    return gear::http::Server(std::move(o));
  }

  gear::http::Router router;
  std::vector<std::string> answered;  // bodies written by the handlers, in order
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// For each whole request at the start of the input, in order, whether it is a HEAD.
std::vector<bool> HeadRequests(std::string_view in) {
  std::vector<bool> heads;
  while (!in.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(true);
    // No header limit: a request the server refuses for its headers gets a closing error answer.
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(2048);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || !parser.is_done()) break;
    heads.push_back(parser.get().method() == bhttp::verb::head);
    in.remove_prefix(used);
  }
  return heads;
}

// Checks the server's answers: complete responses back to back (those to HEAD without a body),
// nothing after one that closes, handler answers numbered 0, 1, ... with the bodies the handlers
// wrote.
void CheckAnswers(std::string_view out, const std::vector<bool>& heads,
                  const std::vector<std::string>& answered) {
  std::size_t next_seq = 0;
  bool closed = false;
  for (std::size_t i = 0; !out.empty(); ++i) {
    if (closed) std::abort();  // bytes after a response that ended the connection
    // The answer to a HEAD has no body, but for the error answer to a request the server could
    // not read whole, which has one and closes the connection.
    const bool head = i < heads.size() && heads[i];
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    std::size_t used = 0;
    for (bool skip : {head, false}) {
      parser.emplace();
      parser->skip(skip);
      parser->eager(true);
      parser->body_limit(1 << 20);
      boost::system::error_code ec;
      used = parser->put(boost::asio::buffer(out.data(), out.size()), ec);
      if (ec || !parser->is_done()) {
        if (!skip) std::abort();  // malformed or truncated response
        continue;
      }
      if (!skip || parser->get().keep_alive() || used == out.size()) break;
    }
    out.remove_prefix(used);
    const auto& res = parser->get();
    if (res.result_int() < 200 || res.result_int() > 599 || res.version() > 11) std::abort();
    auto seq = res.find("Seq");
    if (seq != res.end()) {
      if (seq->value() != std::to_string(next_seq) || next_seq >= answered.size() ||
          res.body() != answered[next_seq]) {
        std::abort();
      }
      ++next_seq;
    }
    closed = !res.keep_alive();
  }
  if (next_seq != answered.size()) std::abort();  // a handled request left unanswered
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size > kMaxInput) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::write(fds[0], data + sent, size - sent);
    if (n < 0 && errno != EINTR) std::abort();
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);

  h->answered.clear();
  // The answers are read while the server writes them: many small answers take more of the
  // socket pair's buffer than their bytes, and a server left waiting to write gives up.
  std::string out;
  std::thread reader([&out, fd = fds[0]] { out = ReadAll(fd); });
  {
    auto server = h->NewServer();
    if (server.ServeConn(fds[1])) std::abort();
  }
  reader.join();
  CheckAnswers(out, HeadRequests(std::string_view(reinterpret_cast<const char*>(data), size)),
               h->answered);
  ::close(fds[0]);
  return 0;
}
