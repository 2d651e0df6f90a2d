#pragma once

// A minimal blocking HTTP/1.1 client for tests: real sockets, one request per call, with a time
// limit on every wait.

#include <chrono>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"

namespace gear::http::testing {

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// A connection kept open across requests (keep-alive).
class Conn {
 public:
  static errors::Result<Conn> Dial(const std::string& host, int port);
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  errors::Error Send(std::string_view raw);
  // Reads one response; the time limit covers the whole read.
  errors::Result<Response> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection within `limit` (EOF or reset).
  bool ClosedWithin(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection ("Connection: close").
errors::Result<Response> Do(int port, std::string_view method, std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            std::string_view body = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace gear::http::testing
