// Fuzzes how the log export writer takes an endpoint's answer: the input is the whole answer a
// local endpoint sends to the writer's request (status line, headers, body, in any shape), after
// which the endpoint closes the connection. A real writer, through its real HTTP client, ships one
// line and is closed. Whatever the answer:
//   - the endpoint saw exactly one request, carrying the line as a JSON array of one {"log": line};
//   - the line is counted exactly once, delivered or failed, in one request, nothing dropped;
//   - it counts as delivered only if the answer has a 2xx status line;
//   - a well-formed answer decides it: 2xx is delivered, any other status fails with
//     "http response <status>".

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gear/logger/adapter/logstash/logstash.h"

namespace {

namespace logstash = gear::logger::adapter::logstash;
using namespace std::chrono_literals;

constexpr std::string_view kLine = R"({"level":"info","message":"fuzz"})";
constexpr std::string_view kBody = R"([{"log":"{\"level\":\"info\",\"message\":\"fuzz\"}"}])";
constexpr std::size_t kMaxInput = 16384;

struct Received {
  std::string head;
  std::string body;
};

// One connection at a time: reads a request (headers, then Content-Length bytes), answers with
// the bytes it was given, closes.
class Endpoint {
 public:
  Endpoint() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/logs";
    std::thread([this] { Loop(); }).detach();  // lives as long as the process
  }

  const std::string& URL() const { return url_; }

  void SetAnswer(std::string_view a) {
    std::lock_guard l(mu_);
    answer_ = a;
    received_.clear();
  }
  std::vector<Received> Take() {
    std::lock_guard l(mu_);
    return std::move(received_);
  }

 private:
  void Loop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }

  void Serve(int c) {
    std::string buf;
    char tmp[65536];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, tmp, sizeof(tmp));
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    Received r{buf.substr(0, head_end + 2), ""};
    std::size_t length = 0;
    if (auto p = r.head.find("Content-Length: "); p != std::string::npos) {
      length = std::strtoul(r.head.c_str() + p + 16, nullptr, 10);
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      ssize_t n = read(c, tmp, sizeof(tmp));
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    r.body = buf.substr(0, length);
    std::string answer;
    {
      std::lock_guard l(mu_);
      received_.push_back(std::move(r));
      answer = answer_;
    }
    // The client may hang up as soon as it has read enough to reject the answer.
    for (std::size_t off = 0; off < answer.size();) {
      ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::string answer_;              // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
};

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n - 2;  // "." and ".."
}

// Waits (at most 5 s) until the writer's tasks, which end on their own after Close, are gone:
// a thread still ending when the input is over would show its memory as lost.
void AwaitThreads(int n) {
  for (int i = 0; i < 5000 && Threads() > n; i++) std::this_thread::sleep_for(1ms);
}

class Discard final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d 2dd" or "HTTP/d 2dd" at `at`.
bool SuccessStatusLineAt(std::string_view in, std::size_t at) {
  std::string_view s = in.substr(at);
  if (s.substr(0, 5) != "HTTP/") return false;
  std::size_t sp = s.find(' ');
  return sp != std::string_view::npos && s.size() >= sp + 4 && s[sp + 1] == '2' &&
         Digit(s[sp + 2]) && Digit(s[sp + 3]);
}

// Whether any line is a 2xx status line. The client is lenient about where an interim answer's
// headers end (a line that merely starts with CR ends them), so any line may be the final one.
bool HasSuccessStatusLine(std::string_view in) {
  if (SuccessStatusLineAt(in, 0)) return true;
  for (std::size_t p = in.find('\n'); p != std::string_view::npos; p = in.find('\n', p + 1)) {
    if (SuccessStatusLineAt(in, p + 1)) return true;
  }
  return false;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The status of a plainly well-formed final answer, 0 for anything else: "HTTP/1.1 NNN reason"
// (NNN from 200 to 599) with CRLF line ends, headers "Name: value" of letters, digits and
// hyphens and printable values, no transfer coding, a Content-Length (if any) that matches the
// body, and no body where the status allows none.
int WellFormedStatus(std::string_view in) {
  if (in.size() < 14 || in.substr(0, 9) != "HTTP/1.1 " || !Digit(in[9]) || !Digit(in[10]) ||
      !Digit(in[11]) || in[12] != ' ') {
    return 0;
  }
  const int status = (in[9] - '0') * 100 + (in[10] - '0') * 10 + (in[11] - '0');
  if (status < 200 || status > 599) return 0;
  std::size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  for (char c : in.substr(13, eol - 13)) {
    if (c < 0x20 || c > 0x7e) return 0;
  }
  std::size_t pos = eol + 2;
  long content_length = -1;
  for (;;) {
    eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return 0;
    std::string_view line = in.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return 0;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    for (char c : name) {
      if (!(Digit(c) || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
    }
    for (char c : value) {
      if (c < 0x21 || c > 0x7e) return 0;  // no spaces either: no folding or padding questions
    }
    if (IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection") ||
        IEquals(name, "Upgrade")) {
      return 0;
    }
    if (IEquals(name, "Content-Length")) {
      if (content_length >= 0 || value.empty() || value.size() > 5) return 0;
      content_length = 0;
      for (char c : value) {
        if (!Digit(c)) return 0;
        content_length = content_length * 10 + (c - '0');
      }
    }
  }
  const std::size_t body = in.size() - pos;
  if ((status == 204 || status == 304) && body != 0) return 0;
  if (content_length >= 0 && static_cast<std::size_t>(content_length) != body) return 0;
  return status;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint* endpoint = new Endpoint();  // never destroyed: its thread outlives every input
  // The threads that stay: a first writer starts the process-wide ones (the deadline timer).
  static const int threads = [] {
    logstash::NewWriter(logstash::WithEndpoint(endpoint->URL()))->Close();
    int n = Threads(), same = 0;
    for (int i = 0; i < 2000 && same < 50; i++) {
      std::this_thread::sleep_for(1ms);
      const int now = Threads();
      same = now == n ? same + 1 : 0;
      n = now;
    }
    return n;
  }();
  if (size > kMaxInput) return -1;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  endpoint->SetAnswer(answer);

  std::mutex mu;
  std::vector<std::string> failures;
  const std::vector<logstash::Option> opts = {
      logstash::WithEndpoint(endpoint->URL()),
      logstash::WithProcName("fuzz"),
      [&](logstash::options& o) {
        o.maxBatchSize = 1;  // the line leaves at once
        o.timeout = 5s;      // the endpoint always closes: only a writer that hangs waits for it
        o.closeTimeout = 20s;
        o.stdOutput = std::make_shared<Discard>();
        o.dispatchFailedCb = [&](std::size_t, const gear::errors::Error& err) {
          std::lock_guard l(mu);
          failures.push_back(err.Message());
        };
      }};
  auto w = logstash::NewWriter(std::span<const logstash::Option>(opts));
  Check(w->Write(kLine).ok(), "the line is accepted");
  Check(!w->Close(), "the writer is done within its bounds");

  const logstash::Stats st = w->GetStats();
  w.reset();
  AwaitThreads(threads);
  const std::vector<Received> got = endpoint->Take();
  Check(got.size() == 1, "exactly one request reaches the endpoint");
  Check(got[0].body == kBody, "the request carries the line as a JSON array of one record");
  Check(got[0].head.find("\r\nX-Hv-Agent-Procname: fuzz\r\n") != std::string::npos,
        "the request names the process");
  Check(st.written == 1 && st.requests == 1 && st.delivered + st.failed == 1 &&
            st.failedRequests == st.failed && st.bufferDropped == 0 && st.batchDropped == 0 &&
            st.closedDropped == 0,
        "the line is counted once, delivered or failed, in one request");
  std::lock_guard l(mu);
  Check(failures.size() == st.failed, "every failed line is reported once");
  if (st.delivered == 1) Check(HasSuccessStatusLine(answer), "delivered only on a 2xx status");
  if (const int status = WellFormedStatus(answer); status != 0) {
    if (status < 300) {
      Check(st.delivered == 1, "a well-formed 2xx answer delivers the line");
    } else {
      Check(st.failed == 1 && failures[0] == "http response " + std::to_string(status),
            "a well-formed answer of another status fails the line with that status");
    }
  }
  return 0;
}
