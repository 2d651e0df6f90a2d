// Log export costs: Write from 8 threads at once (ns per line, p50 and p99 of single calls), and
// the agent's logger chain with export on and off (records per second), the endpoint a healthy
// HTTP endpoint on loopback answering 204.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/adapter/logstash/logstash.h"
#include "gear/logger/logger.h"

namespace {

namespace logstash = gear::logger::adapter::logstash;
using Clock = std::chrono::steady_clock;

// The cloud's log endpoint, healthy and as cheap as an endpoint can be: it reads each request
// (the header, then Content-Length bytes of body it does not look at) and answers 204 on the same
// connection. The real endpoint runs elsewhere; here it shares the agent's cores, so the less it
// costs the closer the figures come to what the agent itself spends.
class Endpoint {
 public:
  Endpoint() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("log endpoint");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // A process of its own, so that the benchmark's CPU figures are the agent's alone. Made
    // before main, while this process has one thread; it ends with this process.
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("log endpoint: fork");
      std::abort();
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) std::thread(Serve, conn).detach();
      }
    }
    close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/logs"; }

 private:
  static std::size_t ContentLength(std::string_view head) {
    constexpr std::string_view kName = "\r\ncontent-length:";
    auto it = std::search(head.begin(), head.end(), kName.begin(), kName.end(),
                          [](char a, char b) { return std::tolower(a) == b; });
    if (it == head.end()) return 0;
    return std::strtoull(&*it + kName.size(), nullptr, 10);
  }

  static void Serve(int conn) {
    static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
    std::vector<char> buf(1 << 16);
    std::string pending;  // bytes read past the end of the previous request
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(conn, buf.data(), buf.size());
        if (n <= 0) {
          close(conn);
          return;
        }
        pending.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::size_t body = ContentLength(std::string_view(pending).substr(0, end + 2));
      pending.erase(0, end + 4);
      std::size_t taken = std::min(body, pending.size());
      pending.erase(0, taken);
      for (body -= taken; body > 0;) {
        ssize_t n = read(conn, buf.data(), std::min(body, buf.size()));
        if (n <= 0) {
          close(conn);
          return;
        }
        body -= static_cast<std::size_t>(n);
      }
      if (write(conn, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) {
        close(conn);
        return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
};

const Endpoint kEndpoint;

// CPU time of the whole process (every thread of the agent's chain), in nanoseconds.
double ProcessCpuNs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

std::shared_ptr<logstash::Writer> NewBenchWriter() {
  return logstash::NewWriter(logstash::WithEndpoint(kEndpoint.URL()),
                             logstash::WithAuth("ops@example.com", "token"),
                             logstash::WithProcName("peerway-agent"));
}

// Once a run is over: its writer's tasks deliver what is left and end, so that none of them is
// still running when the process exits.
void CloseWriter(std::shared_ptr<logstash::Writer>& w) {
  if (w->Close()) std::fprintf(stderr, "logstash_bench: the writer did not close in time\n");
  w.reset();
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
    CloseWriter(w);
  }
}
BENCHMARK(BM_WriteFromThreads)->Threads(8)->UseRealTime();

class discardWriter final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

// The agent's chain (JSON records with the kvs summary, fast codec) on a discarding main writer,
// with and without the log export writer in front of it: records per second, and the process's
// CPU time per record.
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
  const double cpuStart = state.thread_index() == 0 ? ProcessCpuNs() : 0;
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
  if (state.thread_index() == 0) {
    // What the whole chain (the export's own threads too) spent per record: unlike the rate, it
    // does not depend on what else runs on the machine.
    state.counters["cpu_ns_per_record"] =
        (ProcessCpuNs() - cpuStart) /
        static_cast<double>(state.iterations() * static_cast<std::uint64_t>(state.threads()));
  }
  if (state.thread_index() == 0 && w) {
    logstash::Stats st = w->GetStats();
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(st.bufferDropped) / static_cast<double>(st.written + st.bufferDropped));
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(st.delivered), benchmark::Counter::kIsRate);
    CloseWriter(w);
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
