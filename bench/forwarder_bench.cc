// One push cycle of the metrics forwarder at 1000 sessions: scrape the agent's "/metrics" over
// loopback HTTP (1000 sessions' data-stream series plus the process metrics), parse the
// exposition, serialise line protocol, and (in the full cycle) POST it in batches of 1000 to a
// local receiver. Process CPU time is measured, so the serving side of the scrape counts too, as
// it does in the agent, where both ends live in one process.

#include <benchmark/benchmark.h>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "pkg/proxy/client_data.h"
#include "telemetry/forwarder/exposition.h"
#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/line_protocol.h"
#include "telemetry/forwarder/outputs.h"
#include "telemetry/forwarder/test_receiver.h"

namespace {

using telemetry::forwarder::Metric;

using Serving = telemetry::forwarder::testing::LoopbackServer;

// The registry and the 1000 sessions behind it, built once by each benchmark before its loop, so
// registration is not timed. Registration takes the address of each element, so the vector gets
// its full size first and is not resized afterwards.
struct Agent1000 {
  Agent1000() {
    met = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent"),
                                     gear::metrics::WithLabels({{"version", "1.2.3"}}),
                                     gear::metrics::WithLogger(gear::logger::Logger())});
    sessions.resize(1000);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      // Dividing by 250 keeps both varying octets in range and every label set distinct: session
      // 777 gets 3 and 27, the last session 3 and 249.
      met->MustRegisterLabeledStruct(
          &sessions[i],
          {{"siteid", "42"},
           {"device", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
           {"peer", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":179"}});
      // Values differ per session, from 0 for the first to 4,091,904 for session 999.
      sessions[i].UpstreamBytesTotal.Add(static_cast<double>(i) * 4096);
      sessions[i].Connected.Set(1);
    }
  }
  std::unique_ptr<gear::metrics::Manager> met;
  std::vector<peerway::proxy::ClientDataMetrics> sessions;
};

void BM_ScrapeParseSerialise(benchmark::State& state) {
  Agent1000 agent;
  Serving metrics(agent.met->Handler());
  telemetry::forwarder::PrometheusInput in;
  in.urls = {metrics.URL("/metrics")};
  std::size_t lines = 0, bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop, so each cycle starts empty, out.size() counts that cycle alone,
    // and allocating and freeing the metrics is timed too.
    std::vector<Metric> out;
    if (auto err = in.Gather(gear::sync::Context(), 1, out)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    std::string text = telemetry::forwarder::SerializeBatch(out);
    lines += out.size();
    bytes += text.size();
  }
  // A rate divides by the time the benchmark is registered to use: here CPU seconds of the whole
  // process, in BM_PushCycle wall-clock seconds because of UseRealTime.
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  // Divides the running total by the iterations: 30,000 lines over 3 cycles shows as 10,000.
  state.counters["lines_per_cycle"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_cycle"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScrapeParseSerialise)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The forwarder's own share: parsing and serialising the body of one scrape, fetched once.
void BM_ParseSerialise(benchmark::State& state) {
  Agent1000 agent;
  Serving metrics(agent.met->Handler());
  telemetry::forwarder::HttpClient client;
  telemetry::forwarder::HttpRequest req;
  req.url = metrics.URL("/metrics");
  // 67,108,864 bytes, or 64 MiB, for a body that holds the series of all 1000 sessions.
  req.max_response_bytes = 64 << 20;
  auto body = client.Do(gear::sync::Context(), req);
  if (!body.ok()) {
    state.SkipWithError(body.err().Message().c_str());
    return;
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    // Every iteration parses the same body, so neither HTTP nor the rendering of the metrics
    // enters the timing.
    auto parsed = telemetry::forwarder::ParseExposition(body->body, 1);
    std::string text = telemetry::forwarder::SerializeBatch(*parsed);
    lines += parsed->size();
    // Keeps the compiler from dropping the serialised text, which nothing else reads.
    benchmark::DoNotOptimize(text);
  }
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
// Without MeasureProcessCPUTime only the benchmark thread's CPU counts, which suits a loop that
// does all its work there.
BENCHMARK(BM_ParseSerialise)->Unit(benchmark::kMillisecond);

void BM_PushCycle(benchmark::State& state) {
  Agent1000 agent;
  Serving metrics(agent.met->Handler());
  // Answers 204 without looking at the request, so the receiver adds little work of its own.
  Serving sink(
      [](gear::http::ResponseWriter& w, const gear::http::Request&) { w.WriteHeader(204); });
  telemetry::forwarder::PrometheusInput in;
  in.urls = {metrics.URL("/metrics")};
  telemetry::forwarder::HttpOutput out;
  out.url = sink.URL("/write");
  std::size_t lines = 0;
  for (auto _ : state) {
    std::vector<Metric> got;
    (void)in.Gather(gear::sync::Context(), 1, got);
    // 2500 metrics go out as 0-999, 1000-1999 and 2000-2499, one POST after another; std::min
    // trims the last batch, and an empty scrape posts nothing.
    for (std::size_t i = 0; i < got.size(); i += 1000) {
      std::vector<Metric> batch(got.begin() + static_cast<long>(i),
                                got.begin() + static_cast<long>(std::min(got.size(), i + 1000)));
      if (auto err = out.Write(gear::sync::Context(), batch)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    lines += got.size();
  }
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushCycle)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
