// Logger hot paths: a record with five fields through the agent's default chain (JSON records,
// kvs summary on, written to a discarding writer), and a record at a disabled level.

#include <benchmark/benchmark.h>

#include <chrono>

#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/logger.h"

namespace {

using namespace gear::logger;  // NOLINT

class discardWriter final : public Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

Logger DefaultChain(bool fast_codec) {
  auto made = fast_codec
                  ? NewLogger(WithWriter(std::make_shared<discardWriter>()), WithFormat("json"),
                              WithLevel("info"), WithJsonCodec(gear::encoding::json::FastCodec()))
                  : NewLogger(WithWriter(std::make_shared<discardWriter>()), WithFormat("json"),
                              WithLevel("info"));
  return made.log.With().Str("component", "proxy/client").Logger();
}

// The measured record: text, integer, bool, duration and error fields and a message.
void FiveFields(Event e, int n, const gear::errors::Error& err) {
  e.Str("target", "grpc.iad1.peerway.example:443")
      .Int("try", n)
      .Bool("insecure", false)
      .Dur("took", std::chrono::microseconds(1534))
      .Err(err)
      .Msg("Re-connecting...");
}

void BM_RecordFiveFields(benchmark::State& state) {
  const Logger log = DefaultChain(state.range(0) != 0);
  const gear::errors::Error err = gear::errors::Errorf("connection refused");
  int n = 0;
  for (auto _ : state) {
    FiveFields(log.Info(), ++n, err);
  }
}
BENCHMARK(BM_RecordFiveFields)->Arg(0)->Arg(1)->ArgName("fast_codec");

void BM_RecordFiveFieldsNoPostProcessing(benchmark::State& state) {
  const Logger log = Logger(std::make_shared<discardWriter>()).Hook(TimestampHook());
  const gear::errors::Error err = gear::errors::Errorf("connection refused");
  int n = 0;
  for (auto _ : state) {
    FiveFields(log.Info(), ++n, err);
  }
}
BENCHMARK(BM_RecordFiveFieldsNoPostProcessing);

void BM_DisabledRecord(benchmark::State& state) {
  const Logger log = DefaultChain(false);
  const gear::errors::Error err = gear::errors::Errorf("connection refused");
  int n = 0;
  for (auto _ : state) {
    FiveFields(log.Debug(), ++n, err);
  }
}
BENCHMARK(BM_DisabledRecord);

}  // namespace

BENCHMARK_MAIN();
