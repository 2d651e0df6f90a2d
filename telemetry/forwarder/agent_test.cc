/*
 * Tests the forwarding engine, its buffer and the OpenTSDB output against local servers. The
 * engine tests build a configuration with EngineConfig, create an Agent from it and, where it has
 * to work, run it on a thread owned by Running. They then compare what a Receiver got over HTTP
 * with the diagnostics gathered in Lines. Lines and the receiver are declared before Running, so
 * that the engine's thread has stopped before they are destroyed. The output tests call Init and
 * Write directly, without an engine.
 */
#include "telemetry/forwarder/agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gear/sync/thread.h"
#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/outputs.h"
#include "telemetry/forwarder/test_input.h"
#include "telemetry/forwarder/test_receiver.h"

namespace telemetry::forwarder {
namespace {

using namespace std::chrono_literals;
using testing::CountingInput;
using testing::Receiver;

// Collects diagnostic lines.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // The sink keeps a pointer to this object, which must outlive every Diagnostics made with it.
  // The lock is needed because the engine's threads write lines while the test reads them.
  Diagnostics::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      text += line;
      cv.notify_all();
    };
  }
  // Waits (at most 20 s) until `what` was written n times.
  bool WaitFor(std::string_view what, int n) {
    std::unique_lock lock(mu);
    // The text is never cleared, so lines written before the call count too. The search restarts
    // one character after each hit, so overlapping matches are counted as well.
    return cv.wait_for(lock, 20s, [&] {
      int seen = 0;
      for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++seen;
      return seen >= n;
    });
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// A valid configuration that the tests then alter. Gathering every 50 ms and flushing every 300 ms
// lets several gatherings collect between two flushes, and round_interval is off so that the first
// one does not wait for a clock boundary.
Config EngineConfig(int per_gather, std::string url) {
  Config c;
  c.Agent.round_interval = false;
  c.Agent.interval = 50ms;
  c.Agent.flush_interval = 300ms;
  c.Agent.hostname = "test-host";
  c.Tags["service"] = "svc";
  c.Inputs.push_back({"counting", std::make_unique<CountingInput>(per_gather)});
  auto http = std::make_unique<HttpOutput>();
  http->url = std::move(url);
  http->headers = {{"X-HV-Auth-Email", "a@b.c"}, {"X-HV-Auth-API-Token", "tok-SECRET-123"}};
  c.Outputs.push_back({"http", std::move(http)});
  return c;
}

// Runs an engine until the scope ends.
class Running {
 public:
  explicit Running(std::unique_ptr<Agent> agent) : agent_(std::move(agent)) {
    auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
    cancel_ = cancel;
    // The thread gets its own copy of ctx, but uses this object for agent_ and err_, so the object
    // must stay in place until the thread is joined.
    thread_ = gear::sync::Go("engine", [this, ctx = ctx] { err_ = agent_->Run(ctx); });
  }
  gear::errors::Error Stop() {
    cancel_();
    // Joining before err_ is read is what makes the read correct without a lock, since the
    // engine's thread writes it.
    thread_.Join();
    return err_;
  }
  // Stops the engine also when a failed ASSERT leaves the test early; after an explicit Stop there
  // is nothing left to join.
  ~Running() {
    if (thread_.Joinable()) Stop();
  }
  Agent& agent() { return *agent_; }

 private:
  std::unique_ptr<Agent> agent_;
  gear::sync::CancelFunc cancel_;
  gear::sync::Thread thread_;
  gear::errors::Error err_;
};

TEST(AgentTest, FailedBatchIsKeptAndDeliveredFirstAtTheNextFlush) {
  // The first write is answered with 500 and the second with 200, so the first batch has to be
  // sent twice.
  Receiver receiver({500, 200}, /*echo=*/true);
  Lines lines;
  auto agent = Agent::New(EngineConfig(1, receiver.URL("/write?db=x&p=pw")),
                          Diagnostics(false, lines.Sink()));
  ASSERT_TRUE(agent.ok()) << agent.err().Message();
  Running run(std::move(agent.value()));
  auto requests = receiver.WaitFor(2);
  ASSERT_GE(requests.size(), 2u);
  // Run ends only through its context, so cancelling is the normal end and its error is the
  // expected result. Stopping here also means that no more lines are written when the diagnostics
  // are read below.
  EXPECT_TRUE(gear::errors::Is(run.Stop(), gear::errors::kCanceled));

  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/write?db=x&p=pw");
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.Header("X-HV-Auth-Email"), "a@b.c");
  EXPECT_EQ(first.Header("X-HV-Auth-API-Token"), "tok-SECRET-123");
  EXPECT_EQ(first.Header("User-Agent"), kUserAgent);
  EXPECT_TRUE(first.Header("Content-Encoding").empty());
  // The input's metric has no such tags of its own: host comes from the configured host name and
  // service from the global tags, both added by the engine.
  EXPECT_TRUE(first.body.starts_with("seq,host=test-host,service=svc n=1i ")) << first.body;
  // The second push starts with the very batch the first one failed to deliver.
  EXPECT_TRUE(requests[1].body.starts_with(first.body)) << requests[1].body;
  // The second body is longer because further gatherings joined the returned batch before the next
  // flush.
  EXPECT_GT(requests[1].body.size(), first.body.size());

  std::string diag = lines.Get();
  EXPECT_NE(diag.find(" E! [outputs.http] Error writing batch of "), std::string::npos) << diag;
  EXPECT_NE(diag.find("received status code: 500"), std::string::npos) << diag;
  EXPECT_NE(diag.find("REDACTED"), std::string::npos) << diag;  // the echoed token
  // Neither the token in the header nor the password in the query string may show up in the
  // diagnostics.
  EXPECT_EQ(diag.find("SECRET"), std::string::npos) << diag;
  EXPECT_EQ(diag.find("p=pw"), std::string::npos) << diag;
  EXPECT_EQ(diag.find(" D! "), std::string::npos) << diag;  // quiet: errors only
}

TEST(AgentTest, AFullBatchIsWrittenWithoutWaitingForTheFlushInterval) {
  Receiver receiver({200});
  Config c = EngineConfig(5, receiver.URL());
  // With both intervals at an hour, only the full-batch signal can cause a write during the test.
  c.Agent.interval = 1h;  // one gathering, at the start
  c.Agent.flush_interval = 1h;
  c.Agent.metric_batch_size = 2;
  Lines lines;
  // Debug output is on because the test waits for " D! " lines.
  auto agent = Agent::New(std::move(c), Diagnostics(true, lines.Sink()));
  ASSERT_TRUE(agent.ok());
  Running run(std::move(agent.value()));
  // The engine logs a batch after its write has returned, so both requests have been answered once
  // two such lines are there.
  ASSERT_TRUE(lines.WaitFor("Wrote batch of 2 metrics", 2));
  auto requests = receiver.WaitFor(2);
  ASSERT_EQ(requests.size(), 2u);  // two full batches; the fifth metric waits for the interval
  EXPECT_EQ(std::count(requests[0].body.begin(), requests[0].body.end(), '\n'), 2);
  // The batches keep the order of gathering: the first holds 1 and 2, the second 3 and 4.
  EXPECT_NE(requests[1].body.find(" n=4i "), std::string::npos);
  run.Stop();
  // Run makes no last flush when it is cancelled, so the fifth metric is still in the buffer. The
  // agent can be inspected after Stop because Running keeps it.
  EXPECT_EQ(run.agent().OutputBuffer(0).Len(), 1u);
  EXPECT_NE(lines.Get().find(" D! [outputs.http] Wrote batch of 2 metrics"), std::string::npos);
  EXPECT_NE(lines.Get().find(" D! [inputs.counting] Gathered 5 metrics"), std::string::npos);
}

TEST(AgentTest, RefusesConfigurationsItCannotRun) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  // Each case changes one thing in a valid configuration and names a part of the expected message.
  // In the last one the plugin's own message already starts with "outputs.http: " and New puts the
  // same prefix before it, so it appears twice.
  const Case kCases[] = {
      {"no inputs", [](Config& c) { c.Inputs.clear(); }, "no inputs found"},
      {"no outputs", [](Config& c) { c.Outputs.clear(); }, "no outputs found"},
      {"interval", [](Config& c) { c.Agent.interval = 0s; }, "agent interval must be positive"},
      {"batch", [](Config& c) { c.Agent.metric_batch_size = 0; }, "metric_batch_size must be"},
      {"buffer",
       [](Config& c) {
         // One below the smallest limit allowed for this batch size, as a limit equal to the batch
         // size is accepted.
         c.Agent.metric_buffer_limit = 10;
         c.Agent.metric_batch_size = 11;
       },
       "agent metric_buffer_limit (10) must not be below metric_batch_size (11)"},
      {"format",
       [](Config& c) { dynamic_cast<HttpOutput&>(*c.Outputs[0].plugin).data_format = "json"; },
       "outputs.http: outputs.http: unsupported data_format \"json\""},
  };
  for (const Case& c : kCases) {
    // Run is not called in this test, so nothing is written to this address.
    Config cfg = EngineConfig(1, "http://127.0.0.1:1/");
    c.change(cfg);
    auto agent = Agent::New(std::move(cfg), Diagnostics());
    ASSERT_FALSE(agent.ok()) << c.name;
    EXPECT_NE(agent.err().Message().find(c.error), std::string::npos)
        << c.name << ": " << agent.err().Message();
  }
  // The machine's host name, unless one is given or the tag is omitted.
  Config named = EngineConfig(1, "http://127.0.0.1:1/");
  named.Agent.hostname.clear();
  auto agent = Agent::New(std::move(named), Diagnostics());
  ASSERT_TRUE(agent.ok());
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ((*agent)->config().Tags.at("host"), host);
  Config omitted = EngineConfig(1, "http://127.0.0.1:1/");
  omitted.Agent.omit_hostname = true;
  // Set on purpose to show that omit_hostname also removes a "host" tag that the configuration
  // brings along.
  omitted.Tags["host"] = "$HOSTNAME";
  auto without = Agent::New(std::move(omitted), Diagnostics());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ((*without)->config().Tags.count("host"), 0u);
}

TEST(BufferTest, KeepsTheNewestWithinTheLimitAndPutsRejectedBatchesFirst) {
  auto numbered = [](int from, int to) {
    std::vector<Metric> out;
    for (int i = from; i <= to; ++i) {
      Metric m;
      m.name = std::to_string(i);
      out.push_back(std::move(m));
    }
    return out;
  };
  auto names = [](const std::vector<Metric>& ms) {
    std::string s;
    for (const Metric& m : ms) s += m.name + " ";
    return s;
  };
  Buffer b(5);
  // Seven metrics meet a limit of five: 1 and 2 are dropped, 3 to 7 stay, and Add returns the
  // number now waiting.
  EXPECT_EQ(b.Add(numbered(1, 7)), 5u);
  EXPECT_EQ(b.Dropped(), 2u);
  std::vector<Metric> batch = b.Take(2);
  EXPECT_EQ(names(batch), "3 4 ");
  // Taking 3 and 4 left 5, 6 and 7, so 8 and 9 fill the buffer to its limit again without a drop.
  b.Add(numbered(8, 9));
  b.Reject(std::move(batch));  // 3 4 5 6 7 8 9: the two oldest go
  // The total goes from 2 to 4. The rejected batch returns to the front, where the oldest metrics
  // are, so 3 and 4 themselves are lost.
  EXPECT_EQ(b.Dropped(), 4u);
  EXPECT_EQ(names(b.Take(10)), "5 6 7 8 9 ");
  EXPECT_EQ(b.Len(), 0u);
}

// Accepts one TCP connection and collects what it sends.
class TcpListener {
 public:
  TcpListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one, which getsockname reads back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // From here on the system completes connections by itself, so a client can connect and send
    // before Receive is called. The tests depend on this, as they write and receive on the same
    // thread.
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TcpListener() { close(fd_); }
  int Port() const { return port_; }
  // Reads until `want` bytes ended by "\n" arrived or 10 s passed.
  std::string Receive(std::size_t lines) {
    // The 10 s limit applies to accept and then to each read separately, not to the whole call.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return "";
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[4096];
    // Counts line ends, not bytes. On a closed connection, an error or a timeout the loop stops
    // and the text so far is returned, so a short result shows up in the caller's comparison.
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(conn);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One metric with awkward values: a tag value with a space, a NaN field and a time with a fraction
// of a second. The tests expect "h_1", no line or entry for the NaN, and 1700000000 as the time in
// whole seconds.
std::vector<Metric> TsdbBatch() {
  Metric m;
  m.name = "cpu";
  m.AddTag("cpu", "cpu-total");
  m.AddTag("host", "h 1");
  m.AddTag("service", "peerway-agent");
  m.AddField("usage_idle", 12.5);
  m.AddField("time_user", std::int64_t{7});
  m.AddField("nan", std::numeric_limits<double>::quiet_NaN());
  m.time_ns = 1'700'000'000'400'000'000;
  return {m};
}

TEST(OpenTSDBOutputTest, TelnetStylePutLinesOverTcp) {
  TcpListener listener;
  OpenTSDBOutput out;
  out.host = "127.0.0.1";
  out.port = listener.Port();
  Diagnostics diag;
  ASSERT_FALSE(out.Init(diag));
  // An Error converts to true when it is set, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(out.Write(gear::sync::Context(), TsdbBatch()));
  EXPECT_EQ(listener.Receive(2),
            "put cpu_usage_idle 1700000000 12.5 cpu=cpu-total host=h_1 service=peerway-agent\n"
            "put cpu_time_user 1700000000 7 cpu=cpu-total host=h_1 service=peerway-agent\n");
}

TEST(OpenTSDBOutputTest, HttpApiForAnHttpHost) {
  Receiver receiver({204});
  OpenTSDBOutput out;
  std::string base = receiver.URL("");
  // The URL has a colon after "http" as well, so the search runs from the end to find the one
  // before the port.
  auto colon = base.rfind(':');
  // The scheme stays in the host, and that is what makes the output use the HTTP API instead of
  // the line protocol of the test above.
  out.host = base.substr(0, colon);  // "http://127.0.0.1"
  out.port = std::stoi(base.substr(colon + 1));
  Diagnostics diag;
  ASSERT_FALSE(out.Init(diag));
  ASSERT_FALSE(out.Write(gear::sync::Context(), TsdbBatch()));
  auto requests = receiver.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/put");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(requests[0].Header("X-HV-Auth-API-Token").empty());
  EXPECT_EQ(requests[0].body,
            R"([{"metric":"cpu_usage_idle","tags":{"cpu":"cpu-total","host":"h_1",)"
            R"("service":"peerway-agent"},"timestamp":1700000000,"value":12.5},)"
            R"({"metric":"cpu_time_user","tags":{"cpu":"cpu-total","host":"h_1",)"
            R"("service":"peerway-agent"},"timestamp":1700000000,"value":7}])");
}

TEST(OpenTSDBOutputTest, UnreachableServerFailsTheBatch) {
  TcpListener listener;
  int port = listener.Port();
  OpenTSDBOutput out;
  out.host = "127.0.0.1";
  out.port = port;
  out.timeout = 2s;
  Diagnostics diag;
  // Init runs with the port of a listener that stays open, and the port is changed only
  // afterwards. Were Write to use the earlier port, it would reach that listener and the expected
  // error would not come.
  ASSERT_FALSE(out.Init(diag));
  {
    TcpListener gone;
    out.port = gone.Port();
  }  // a port nobody listens on any more
  EXPECT_TRUE(out.Write(gear::sync::Context(), TsdbBatch()));
}

}  // namespace
}  // namespace telemetry::forwarder
