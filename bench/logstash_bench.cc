// Log export costs: Write from 8 threads at once (ns per line, p50 and p99 of single calls), and
// the agent's logger chain with export on and off (records per second), the endpoint a healthy
// HTTP server on loopback answering 204.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gear/encoding/json/fast_codec.h"
#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/logger/adapter/logstash/logstash.h"
#include "gear/logger/logger.h"

namespace {

namespace logstash = gear::logger::adapter::logstash;
using Clock = std::chrono::steady_clock;

// The cloud's log endpoint, healthy: reads each request and answers 204.
class Endpoint {
 public:
  Endpoint() {
    (void)router_.POST("/logs", [](gear::http::RequestContext& c) { return c.NoContent(204); });
    gear::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router_.AsHandler();
    o.max_body_bytes = 8u << 20;
    server_ = std::make_unique<gear::http::Server>(std::move(o));
    (void)server_->Listen();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Endpoint() {
    (void)server_->Close();
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/logs";
  }

 private:
  gear::http::Router router_;
  std::unique_ptr<gear::http::Server> server_;
  std::thread thread_;
};

Endpoint& SharedEndpoint() {
  static Endpoint* ep = new Endpoint();  // lives as long as the process
  return *ep;
}

std::shared_ptr<logstash::Writer> NewBenchWriter() {
  return logstash::NewWriter(logstash::WithEndpoint(SharedEndpoint().URL()),
                             logstash::WithAuth("ops@example.com", "token"),
                             logstash::WithProcName("peerway-agent"));
}

// A record of the agent's usual size.
const std::string kLine =
    R"({"l":"info","component":"proxy/client","component":"proxy/client-control",)"
    R"("target":"grpc.iad1.peerway.example:443","try":3,"grpc-state":"TRANSIENT_FAILURE",)"
    R"("t":1797332819019,"m":"Re-connecting..."})"
    "\n";

// Every thread times each of its calls; p50_ns and p99_ns are the means over the threads of each
// thread's own percentiles. `dropped` is the share of lines the full line buffer dropped: the
// threads write far faster than any log stream, so the buffer is mostly full.
void BM_WriteFromThreads(benchmark::State& state) {
  static std::shared_ptr<logstash::Writer> w;
  if (state.thread_index() == 0) w = NewBenchWriter();
  std::vector<std::int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = w->Write(kLine);
    auto took = Clock::now() - start;
    benchmark::DoNotOptimize(r);
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::nanoseconds(took).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    using benchmark::Counter;
    state.counters["p50_ns"] =
        Counter(static_cast<double>(ns[ns.size() / 2]), Counter::kAvgThreads);
    state.counters["p99_ns"] =
        Counter(static_cast<double>(ns[ns.size() * 99 / 100]), Counter::kAvgThreads);
  }
  if (state.thread_index() == 0) {
    logstash::Stats st = w->GetStats();
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(st.bufferDropped) / static_cast<double>(st.written + st.bufferDropped));
  }
}
BENCHMARK(BM_WriteFromThreads)->Threads(8)->UseRealTime();

class discardWriter final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

// The agent's chain (JSON records with the kvs summary, fast codec) on a discarding main writer,
// with and without the log export writer in front of it. Records per second.
void BM_AgentRecords(benchmark::State& state) {
  const bool export_on = state.range(0) != 0;
  static std::shared_ptr<logstash::Writer> w;
  static gear::logger::Logger log;
  if (state.thread_index() == 0) {
    using namespace gear::logger;  // NOLINT
    std::vector<Option> opts = {WithWriter(std::make_shared<discardWriter>()), WithFormat("json"),
                                WithLevel("info"),
                                WithJsonCodec(gear::encoding::json::FastCodec())};
    w = export_on ? NewBenchWriter() : nullptr;
    if (w) opts.push_back(WithExtraWriters({w}));
    log = NewLogger(opts).log.With().Str("component", "proxy/client").Logger();
  }
  const gear::errors::Error err = gear::errors::Errorf("connection refused");
  int n = 0;
  for (auto _ : state) {
    log.Info()
        .Str("target", "grpc.iad1.peerway.example:443")
        .Int("try", ++n)
        .Bool("insecure", false)
        .Dur("took", std::chrono::microseconds(1534))
        .Err(err)
        .Msg("Re-connecting...");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && w) {
    logstash::Stats st = w->GetStats();
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(st.bufferDropped) / static_cast<double>(st.written + st.bufferDropped));
  }
}
BENCHMARK(BM_AgentRecords)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("export")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
