// The log export writer against a local HTTP endpoint that behaves, answers what it is told to,
// or misbehaves on purpose.

#include "gear/logger/adapter/logstash/logstash.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gear/monitor/metric.h"

namespace gear::logger::adapter::logstash {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

struct Request {
  std::string head;  // request line and headers as received
  std::string body;
};

// A raw HTTP/1.1 endpoint on loopback, one thread per connection, keep-alive. What it answers:
enum class Mode {
  kStatus,     // the status set with SetStatus (200 by default)
  kHold,       // nothing until Release(), then the status
  kSilent,     // reads the request and never answers
  kCloseEarly  // closes the connection after the request's headers, before its body
};

class FakeEndpoint {
 public:
  explicit FakeEndpoint(Mode mode = Mode::kStatus) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeEndpoint() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }

  std::string URL(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/logs";
  }
  void SetStatus(int status) {
    std::lock_guard l(mu_);
    status_ = status;
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Waits (bounded) until at least n requests arrived.
  bool WaitForRequests(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] { return requests_.size() >= n; });
  }
  // All lines received, in order of arrival.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      for (const auto& e : nlohmann::json::parse(r.body)) out.push_back(e.at("log"));
    }
    return out;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard l(mu_);
      if (stopped_) {
        close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, tmp, sizeof(tmp));
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      Request r{buf.substr(0, head_end + 2), ""};
      if (mode_ == Mode::kCloseEarly) {
        Record(r);
        shutdown(c, SHUT_RDWR);
        return;
      }
      std::size_t length = 0;
      if (auto p = r.head.find("Content-Length: "); p != std::string::npos) {
        length = std::stoul(r.head.substr(p + 16));
      }
      buf.erase(0, head_end + 4);
      while (buf.size() < length) {
        ssize_t n = read(c, tmp, sizeof(tmp));
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      Record(r);
      int status;
      {
        std::unique_lock l(mu_);
        if (mode_ == Mode::kSilent) cv_.wait(l, [&] { return stopped_; });
        if (mode_ == Mode::kHold) cv_.wait(l, [&] { return stopped_ || released_; });
        if (stopped_) return;
        status = status_;
      }
      std::string answer =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
      if (write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  void Record(Request r) {
    std::lock_guard l(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;              // guarded by mu_
  bool released_ = false;             // guarded by mu_
  int status_ = 200;                  // guarded by mu_
  std::vector<Request> requests_;     // guarded by mu_
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> workers_;  // written by the accept thread, joined after it
};

// Collects what the writer's own logger writes; may hold a record until released.
class CapturingWriter final : public gear::logger::Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view p) override {
    std::unique_lock l(mu_);
    text_ += p;
    records_++;
    cv_.notify_all();
    if (hold_.empty() || p.find(hold_) == std::string_view::npos) return p.size();
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return hold_.empty(); });
    return p.size();
  }
  void HoldOn(std::string text) {
    std::lock_guard l(mu_);
    hold_ = std::move(text);
  }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_.clear();
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  int Records() {
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int records_ = 0;
  std::string hold_;
  bool held_ = false;
};

// The errors handed to the dispatch-failed callback.
struct Failures {
  std::mutex mu;
  std::vector<std::string> texts;
  std::condition_variable cv;

  Option Callback() {
    return [this](options& o) {
      o.dispatchFailedCb = [this](std::size_t, const errors::Error& err) {
        std::lock_guard l(mu);
        texts.push_back(err.Message());
        cv.notify_all();
      };
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kBound, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard l(mu);
    return texts;
  }
};

Option WithOutput(std::shared_ptr<CapturingWriter> w) {
  return [w](options& o) { o.stdOutput = w; };
}

std::string Line(int i) { return "{\"l\":\"info\",\"n\":" + std::to_string(i) + "}\n"; }

TEST(LogstashWriterTest, DeliversEveryLineInOrderInRequestsOfAtMost500WithExactHeaders) {
  FakeEndpoint ep;
  auto out = std::make_shared<CapturingWriter>();
  auto w = NewWriter(WithEndpoint(ep.URL()), WithAuth("ops@example.com", "tok-1"),
                     WithProcName("peerway-agent"), WithOutput(out),
                     [](options& o) { o.hostName = "box-1"; });
  constexpr int kLines = 1234;
  for (int i = 0; i < kLines; i++) {
    // A burst beyond the line buffer would be dropped (tested below): keep below it.
    for (auto until = std::chrono::steady_clock::now() + kBound;
         w->BufferLen() >= 500 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(w->Write(Line(i)).value(), Line(i).size());
  }
  ASSERT_FALSE(w->Close());

  std::vector<std::string> lines = ep.Lines();
  ASSERT_EQ(lines.size(), std::size_t{kLines});
  for (int i = 0; i < kLines; i++) ASSERT_EQ(lines[i], Line(i));
  for (const auto& r : ep.Requests()) {
    EXPECT_LE(nlohmann::json::parse(r.body).size(), 500u);
    EXPECT_EQ(r.head.rfind("POST /logs HTTP/1.1\r\n", 0), 0u) << r.head;
    for (const char* h :
         {"\r\nContent-Type: application/json\r\n", "\r\nX-Hv-Agent-Hostname: box-1\r\n",
          "\r\nX-Hv-Agent-Procname: peerway-agent\r\n", "\r\nX-Hv-Auth-Email: ops@example.com\r\n",
          "\r\nX-Hv-Auth-Api-Token: tok-1\r\n"}) {
      EXPECT_NE(r.head.find(h), std::string::npos) << h << " missing in\n" << r.head;
    }
  }
  Stats st = w->GetStats();
  EXPECT_EQ(st.delivered, std::uint64_t{kLines});
  EXPECT_EQ(st.bufferDropped + st.batchDropped + st.failed, 0u);
  EXPECT_EQ(out->Text(), "");
}

TEST(LogstashWriterTest, LoneLineArrivesAtTheNextTickEscapedInsideLog) {
  FakeEndpoint ep;
  auto w = NewWriter(WithEndpoint(ep.URL()));
  const std::string line = "{\"m\":\"say \\\"hi\\\"\\n<a> & b\"}\n";
  ASSERT_TRUE(w->Write(line).ok());
  // Sent at the next tick of the 1 s clock, without Close.
  ASSERT_TRUE(ep.WaitForRequests(1));
  EXPECT_EQ(ep.Requests()[0].body,
            "[{\"log\":\"{\\\"m\\\":\\\"say \\\\\\\"hi\\\\\\\"\\\\n\\u003ca\\u003e \\u0026 "
            "b\\\"}\\n\"}]");
  EXPECT_FALSE(w->Close());
}

TEST(LogstashWriterTest, OutcomesOfEachStatus) {
  struct Case {
    int status;
    std::string want;  // the error handed to the callback; empty: delivered
  };
  const Case cases[] = {{200, ""},
                        {204, ""},
                        {400, "http response 400"},
                        {429, "http response 429"},
                        {503, "http response 503"},
                        {302, "http response 302"},
                        {404, "http response 404"}};
  for (const auto& c : cases) {
    FakeEndpoint ep;
    ep.SetStatus(c.status);
    Failures failures;
    auto out = std::make_shared<CapturingWriter>();
    auto w =
        NewWriter(WithEndpoint(ep.URL("user:pw-secret@")), failures.Callback(), WithOutput(out));
    ASSERT_TRUE(w->Write(Line(1)).ok());
    ASSERT_FALSE(w->Close());
    Stats st = w->GetStats();
    EXPECT_EQ(st.requests, 1u) << c.status;
    if (c.want.empty()) {
      EXPECT_EQ(st.delivered, 1u) << c.status;
      EXPECT_TRUE(failures.Texts().empty()) << c.status;
      continue;
    }
    EXPECT_EQ(failures.Texts(), std::vector<std::string>{c.want});
    // One record on the own logger naming the endpoint without its user information.
    auto rec = nlohmann::json::parse(out->Text());
    EXPECT_EQ(rec.at("l"), "error");
    EXPECT_EQ(rec.at("m"), ep.URL() + " returned error " + c.want);
    EXPECT_TRUE(rec.contains("t") && rec.contains("caller")) << out->Text();
  }
}

TEST(LogstashWriterTest, RetryableOutcomeWithAFullBatchQueueIsJoinedWithOverloaded) {
  for (int status : {429, 503}) {
    FakeEndpoint ep(Mode::kHold);
    ep.SetStatus(status);
    Failures failures;
    auto w = NewWriter(WithEndpoint(ep.URL()), failures.Callback(), [](options& o) {
      o.maxBatchSize = 1;  // every line is a full batch, handed on at once
      o.maxBatchQueueSize = 2;
    });
    ASSERT_TRUE(w->Write(Line(1)).ok());
    ASSERT_TRUE(ep.WaitForRequests(1));  // the dispatcher waits for the answer
    ASSERT_TRUE(w->Write(Line(2)).ok());
    ASSERT_TRUE(w->Write(Line(3)).ok());
    for (auto until = std::chrono::steady_clock::now() + kBound;
         w->BatchQueueLen() < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(w->BatchQueueLen(), 2u);
    ep.Release();
    ASSERT_FALSE(w->Close());
    std::string s = std::to_string(status);
    EXPECT_EQ(failures.Texts(),
              (std::vector<std::string>{"http response " + s + "\nbatch queue overloaded",
                                        "http response " + s, "http response " + s}));
  }
}

TEST(LogstashWriterTest, FullLineBufferDropsWithoutBlockingAndWriteReportsTheFullLength) {
  FakeEndpoint ep;
  auto out = std::make_shared<CapturingWriter>();
  out->HoldOn("enqueued request");  // stalls the batching task at its first hand-on
  auto w = NewWriter(WithEndpoint(ep.URL()), WithOutput(out), WithStdOutputLevel("debug"));
  int i = 0;
  for (; i < 500; i++) ASSERT_TRUE(w->Write(Line(i)).ok());
  ASSERT_TRUE(out->WaitHeld());
  for (int j = 0; j < 550; j++, i++) ASSERT_TRUE(w->Write(Line(i)).ok());
  EXPECT_EQ(w->BufferLen(), 550u);
  auto r = w->Write(Line(i));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Line(i).size());
  EXPECT_EQ(w->GetStats().bufferDropped, 1u);

  // The component view: the full buffer shows, and so does its drop.
  EXPECT_EQ(w->Name(), "logstash-writer");
  auto children = w->Children(monitor::ChildrenFilter::kAll);
  ASSERT_EQ(children.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& c : children) seen.push_back(c->Name() + " " + c->Pattern() + " " + c->Type());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"buffer-queue channel channel", "batch-queue channel channel",
                                      "dispatch-queue red sink"}));
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(children[0]->Status(now).Health->Message, "Channel full");
  auto drops = std::dynamic_pointer_cast<monitor::Rate>(children[0]->Metrics(0).back());
  ASSERT_NE(drops, nullptr);
  EXPECT_EQ(drops->CounterValue(), 1.0);

  out->Release();
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ep.Lines().size(), static_cast<std::size_t>(i));
  EXPECT_EQ(w->Lifecycle(), monitor::kLifecycleTerminated);
}

TEST(LogstashWriterTest, CloseTwiceAndWriteAfterClose) {
  FakeEndpoint ep;
  auto out = std::make_shared<CapturingWriter>();
  auto w = NewWriter(WithEndpoint(ep.URL()), WithOutput(out));
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());
  auto r = w->Write(Line(1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.err(), kClosedPipe));
  EXPECT_EQ(w->GetStats().closedDropped, 1u);
  EXPECT_EQ(nlohmann::json::parse(out->Text()).at("m"),
            "log buffer is closed, message will be DROPPED");
}

// Whatever the endpoint does, writers never wait, the queues bound what is held, drops and
// failures are counted, the own logger stays within its budget and no secret shows.
TEST(LogstashWriterTest, HostileEndpointsNeverHoldTheWriters) {
  FakeEndpoint silent(Mode::kSilent), early(Mode::kCloseEarly), failing;
  failing.SetStatus(500);
  struct Case {
    std::string name, url;
  };
  const Case cases[] = {
      {"never answers", silent.URL("u:pw-secret@")},
      {"closes mid-request", early.URL("u:pw-secret@")},
      {"500 always", failing.URL("u:pw-secret@")},
      {"bad URL", "http://u:pw-secret@[::1/logs"},
      {"not http", "file:///etc/passwd"},
      {"unresolvable name", "http://u:pw-secret@nosuch.invalid/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CapturingWriter>();
    auto w = NewWriter(WithEndpoint(c.url), WithAuth("e", "tok-secret"), WithOutput(out),
                       WithCloseTimeout(500ms), [](options& o) {
                         o.timeout = 300ms;
                         o.flushInterval = 50ms;
                       });
    std::atomic<bool> over_bound{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&] {
        for (int i = 0; i < 5000; i++) {
          ASSERT_TRUE(w->Write(Line(i)).ok());
          if (w->BufferLen() > 550 || w->BatchQueueLen() > 100) over_bound = true;
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_FALSE(over_bound);
    errors::Error err = w->Close();
    EXPECT_TRUE(!err || errors::Is(err, errors::kDeadlineExceeded)) << err.Message();
    Stats st = w->GetStats();
    EXPECT_EQ(st.written + st.bufferDropped, 20000u);
    EXPECT_EQ(st.delivered, 0u);
    EXPECT_GT(st.failed + st.batchDropped + st.bufferDropped, 0u);
    EXPECT_LE(out->Records(), 20);
    EXPECT_EQ(out->Text().find("secret"), std::string::npos) << out->Text();
  }
}

TEST(LogstashWriterTest, HeaderNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-hv-auth-API-token"), "X-Hv-Auth-Api-Token");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
}

TEST(LogstashWriterTest, HeaderValueWithALineBreakIsNotSent) {
  FakeEndpoint ep;
  auto out = std::make_shared<CapturingWriter>();
  auto w = NewWriter(WithEndpoint(ep.URL()), WithAuth("ops@example.com", "tok\r\nX-Evil: 1"),
                     WithOutput(out));
  ASSERT_TRUE(w->Write(Line(1)).ok());
  ASSERT_FALSE(w->Close());
  ASSERT_EQ(ep.Requests().size(), 1u);
  EXPECT_EQ(ep.Requests()[0].head.find("X-Evil"), std::string::npos);
  EXPECT_EQ(ep.Requests()[0].head.find("Api-Token"), std::string::npos);
  EXPECT_NE(out->Text().find("X-Hv-Auth-Api-Token"), std::string::npos);
  EXPECT_EQ(out->Text().find("tok"), std::string::npos);
}

}  // namespace
}  // namespace gear::logger::adapter::logstash
