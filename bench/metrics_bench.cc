// A Prometheus scrape of the agent's registry with 1000 labelled series (the order of magnitude
// of a busy agent: a few families per BGP session), from gathering to the text exposition.

#include <benchmark/benchmark.h>

#include "gear/http/handler.h"
#include "gear/logger/logger.h"
#include "gear/metrics/exposition.h"
#include "gear/metrics/manager.h"

namespace {

// Times a scrape at two depths over the same fixture: the whole HTTP handler, with and without a
// gzip request header, and the gathering of families alone. Each benchmark builds its Fixture
// before the timed loop, so registering the sessions is not counted. Discard takes the place of a
// connection and keeps only headers, status and a byte count.
struct SessionMetrics {
  gear::metrics::Counter BytesRxTotal;
  gear::metrics::Counter BytesTxTotal;
  gear::metrics::Gauge Connected;
  gear::metrics::Counter MsgsRxTotal;
};
GEAR_METRIC_RECORD(SessionMetrics,
                   (BytesRxTotal, gear::metrics::tags::help("Bytes from the router")),
                   (BytesTxTotal, gear::metrics::tags::help("Bytes to the router")),
                   (Connected, gear::metrics::tags::help("Data stream is open")),
                   (MsgsRxTotal, gear::metrics::tags::help("Messages from the cloud")));

class Discard : public gear::http::ResponseWriter {
 public:
  gear::http::Headers& Header() override { return h_; }
  void WriteHeader(int s) override { status = s; }
  // Does not set the status: a body written without WriteHeader leaves it at 0, which the scrape
  // loop reports as a failure.
  void Write(std::string_view d) override { bytes += d.size(); }
  bool Written() const override { return status != 0; }
  gear::http::Headers h_;
  int status = 0;
  std::size_t bytes = 0;
};

// 250 sessions × 4 members = 1000 labelled series, plus the process metrics.
struct Fixture {
  Fixture() {
    met = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent"),
                                     gear::metrics::WithLabels({{"version", "1.2.3"}}),
                                     gear::metrics::WithLogger(gear::logger::Logger())});
    // Sized before the loop because registration is given each element's address, and growing the
    // vector later could move the elements.
    sessions.resize(250);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      met->MustRegisterLabeledStruct(&sessions[i],
                                     {{"device", "router-" + std::to_string(i)},
                                      {"peer", "192.0.2." + std::to_string(i % 250) + ":179"}});
      sessions[i].BytesRxTotal.Add(static_cast<double>(i) * 1000);
    }
    handler = met->Handler();
  }
  std::unique_ptr<gear::metrics::Manager> met;
  std::vector<SessionMetrics> sessions;
  gear::http::Handler handler;
};

void BM_Scrape1000Series(benchmark::State& state) {
  Fixture f;
  gear::http::Request req;
  if (state.range(0) == 1) req.headers.emplace("Accept-Encoding", "gzip");
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Fresh for each scrape, so an earlier 200 cannot hide a failure and bytes do not add up
    // across iterations.
    Discard w;
    f.handler(w, req);
    bytes = w.bytes;
    if (w.status != 200) state.SkipWithError("scrape failed");
  }
  // The size of the last scrape, not a sum or mean.
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape1000Series)->Arg(0)->Arg(1)->ArgName("gzip")->Unit(benchmark::kMillisecond);

void BM_Gather1000Series(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    gear::errors::Error err;
    // Freeing the families at the end of each iteration is timed too.
    auto families = f.met->Gatherer()->Gather(&err);
    benchmark::DoNotOptimize(families);
  }
}
BENCHMARK(BM_Gather1000Series)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
