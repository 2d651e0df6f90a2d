/*
 * Checks the samplers' arithmetic, the batching processor's triggers and limits, what spans
 * inherit from a parent, and how a resource is read from the environment. The processor tests set
 * the schedule delay to an hour so that only the trigger under test can cause an export. Signals
 * in a fake exporter, not sleeps, tell a test when the worker is inside Export, which makes the
 * queue counts exact.
 */
#include "gear/otel/sdk.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gear/otel/exporters.h"
#include "gear/otel/sampler.h"
#include "gear/otel/test_util.h"
#include "gear/sync/signal.h"

namespace gear::otel {
namespace {

// Leaves parent and attributes null, so the decision can rest only on the trace ID.
SamplingDecision Decide(const Sampler& s, const TraceId& id) {
  SamplingParameters p;
  p.trace_id = id;
  p.name = "op";
  return s.ShouldSample(p).decision;
}

TEST(DeterministicSamplerTest, SameRateKeepsTheSameTracesAboutOneInRate) {
  auto a = NewDeterministicSampler(10);
  auto b = NewDeterministicSampler(10);
  EXPECT_EQ(a->Description(), "DeterministicSampler(1/10)");
  constexpr int kTraces = 20000;
  int sampled = 0;
  for (int i = 0; i < kTraces; ++i) {
    TraceId id = TraceId::Random();
    SamplingParameters p;
    p.trace_id = id;
    SamplingResult ra = a->ShouldSample(p);
    // Two separate samplers must agree on each ID, as two services with the same rate would.
    ASSERT_EQ(ra.decision, b->ShouldSample(p).decision) << id.Hex();
    if (ra.decision == SamplingDecision::kRecordAndSample) {
      ++sampled;
      ASSERT_EQ(ra.attributes.at("SampleRate"), AttributeValue(std::int64_t{10}));
    } else {
      ASSERT_TRUE(ra.attributes.empty());
    }
  }
  // One in ten of 20000: 2000 expected, standard deviation about 42.
  EXPECT_GT(sampled, 1750);
  // The limits lie 250 from the mean, almost six standard deviations, so random IDs should
  // practically never fail the test.
  EXPECT_LT(sampled, 2250);
}

TEST(DeterministicSamplerTest, DecisionFollowsTheTraceIdRatioRule) {
  // The low 8 bytes shifted right by one, compared with 2^63 / rate.
  auto sampler = NewDeterministicSampler(4);
  auto low = [](std::uint64_t v) {
    std::array<std::uint8_t, 16> b{};
    // Keeps the ID from being all zeroes when v is 0. It lies in the upper half, which the sampler
    // does not read.
    b[0] = 1;
    // Writes v big-endian into bytes 8 to 15, with its lowest byte last.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return TraceId(b);
  };
  // 2^61 for a rate of 4. The IDs below are shifted left by one to undo the sampler's right shift,
  // so they land exactly on bound - 1, which is kept, and on bound, which is dropped.
  const std::uint64_t bound = (std::uint64_t{1} << 63) / 4;  // exact for a power of two
  EXPECT_EQ(Decide(*sampler, low((bound - 1) << 1)), SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(*sampler, low(bound << 1)), SamplingDecision::kDrop);
  EXPECT_EQ(Decide(*sampler, low(0)), SamplingDecision::kRecordAndSample);
}

TEST(DeterministicSamplerTest, RateBounds) {
  struct Case {
    std::int64_t rate;
    SamplingDecision every;
  };
  for (const Case& c : {Case{0, SamplingDecision::kDrop}, Case{-3, SamplingDecision::kDrop},
                        Case{1, SamplingDecision::kRecordAndSample}}) {
    SCOPED_TRACE(c.rate);
    auto s = NewDeterministicSampler(c.rate);
    // These rates give one answer for any ID, so a single deviation is a failure.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Decide(*s, TraceId::Random()), c.every);
  }
}

// Keeps what it is given; with a gate, each Export waits for the gate (or for its context).
class FakeExporter final : public SpanExporter {
 public:
  explicit FakeExporter(bool gated = false) : gated_(gated) {}
  errors::Error Export(const sync::Context& ctx, const std::vector<SpanData>& spans) override {
    // Fires before the gate: once a test sees it, the worker has taken its batch off the queue.
    entered_.Fire();
    // Returns before any name is stored, so an aborted batch leaves no trace in Names().
    if (gated_ && !gate_.Wait(ctx)) return ctx.Err();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : spans) names_.push_back(s.name);
    return {};
  }
  errors::Error Shutdown(const sync::Context&) override {
    shut_down_ = true;
    return {};
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  sync::Signal gate_;
  sync::Signal entered_;
  // Atomic because it is not covered by mu_, unlike the names.
  std::atomic<bool> shut_down_{false};

 private:
  bool gated_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

// A context that ends after `d`; lives for the full expression that made it.
struct Within {
  explicit Within(std::chrono::milliseconds d) {
    // The deadline starts counting here, when the temporary is built in the argument list.
    std::tie(ctx, cancel) = sync::WithTimeout(sync::Context::Background(), d);
  }
  ~Within() { cancel(); }
  operator const sync::Context&() const { return ctx; }  // NOLINT(google-explicit-constructor)
  sync::Context ctx;
  sync::CancelFunc cancel;
};

TEST(BatchSpanProcessorTest, ShutdownFlushesWhatIsQueued) {
  auto exporter = std::make_shared<FakeExporter>();
  // The schedule would not export for an hour: only the shutdown can.
  BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
  for (auto n : {"a", "b", "c"}) p.OnEnd(Named(n));
  // An Error converts to true when it holds one, so false means success.
  EXPECT_FALSE(p.Shutdown(Within(std::chrono::seconds(10))));
  EXPECT_EQ(exporter->Names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(exporter->shut_down_);
  p.OnEnd(Named("late"));  // ignored after shutdown
  EXPECT_EQ(exporter->Names().size(), 3u);
}

TEST(BatchSpanProcessorTest, ForceFlushExportsAndFullBatchesGoAtOnce) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchSpanProcessor p(
      exporter,
      {.max_queue_size = 10, .schedule_delay = std::chrono::hours(1), .max_export_batch_size = 2});
  p.OnEnd(Named("a"));
  p.OnEnd(Named("b"));  // a full batch
  // With the timer an hour away, only the full batch of two can have started this export.
  ASSERT_TRUE(exporter->entered_.WaitFor(std::chrono::seconds(10)));
  // Alone it does not fill a batch, so it waits in the queue until the flush asks for it.
  p.OnEnd(Named("c"));
  EXPECT_FALSE(p.ForceFlush(Within(std::chrono::seconds(10))));
  EXPECT_EQ(exporter->Names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BatchSpanProcessorTest, FullQueueDropsAndCounts) {
  auto exporter = std::make_shared<FakeExporter>(/*gated=*/true);
  BatchSpanProcessor p(
      exporter,
      {.max_queue_size = 4, .schedule_delay = std::chrono::hours(1), .max_export_batch_size = 1});
  p.OnEnd(Named("first"));
  ASSERT_TRUE(exporter->entered_.WaitFor(std::chrono::seconds(10)));  // the worker is held
  // "first" has left the queue and the worker is blocked, so four of these seven fit and three are
  // dropped.
  for (int i = 0; i < 7; ++i) p.OnEnd(Named("queued"));
  EXPECT_EQ(p.Dropped(), 3u);
  exporter->gate_.Fire();
  EXPECT_FALSE(p.Shutdown(Within(std::chrono::seconds(10))));
  // The one held by the worker plus the four queued.
  EXPECT_EQ(exporter->Names().size(), 5u);
}

TEST(BatchSpanProcessorTest, ShutdownGivesUpAtItsDeadline) {
  auto exporter = std::make_shared<FakeExporter>(/*gated=*/true);  // never opened
  BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
  p.OnEnd(Named("stuck"));
  p.OnEnd(Named("behind"));
  // Neither span fills a batch, so the shutdown itself starts the export. It blocks at the gate
  // until the 200 ms pass and the processor cancels it, which also lets the worker be joined.
  errors::Error err = p.Shutdown(Within(std::chrono::milliseconds(200)));
  EXPECT_TRUE(errors::Is(err, errors::kDeadlineExceeded)) << (err ? err.Message() : "no error");
  EXPECT_TRUE(exporter->Names().empty());
  // The exporter is shut down even though the deadline was missed.
  EXPECT_TRUE(exporter->shut_down_);
}

TEST(TracerTest, ChildrenContinueTheParentsTraceAndUnsampledSpansAreNotExported) {
  auto exporter = std::make_shared<FakeExporter>();
  auto processor = std::make_shared<BatchSpanProcessor>(exporter);
  auto provider = TracerProvider::New(
      {NeverSample(), Resource({{"service.name", std::string("x")}}), {processor}});
  Tracer tracer = provider->GetTracer("t");
  // Sampled and remote, so the child's unsampled state below can only come from the provider's own
  // sampler.
  SpanContext parent{TraceId::Random(), SpanId::Random(), true, "k=v", true};
  {
    // The inner scope ends the child before the provider shuts down, giving a wrongly exported
    // span the chance to show up.
    Span child = tracer.Start("child", {.parent = parent});
    EXPECT_EQ(child.Context().trace_id, parent.trace_id);
    EXPECT_NE(child.Context().span_id, parent.span_id);
    EXPECT_EQ(child.Context().trace_state, "k=v");
    EXPECT_FALSE(child.Context().sampled);
    EXPECT_FALSE(child.IsRecording());
  }
  EXPECT_FALSE(provider->Shutdown(Within(std::chrono::seconds(10))));
  EXPECT_TRUE(exporter->Names().empty());

  auto noop = TracerProvider::NewNoop();
  Span passed = noop->GetTracer("t").Start("x", {.parent = parent});
  // The whole context is equal, span ID included: a no-op span adds no hop of its own.
  EXPECT_EQ(passed.Context(), parent);
  EXPECT_FALSE(passed.IsRecording());
}

TEST(ResourceTest, EnvironmentAttributesAndServiceName) {
  testing::ScopedEnv env;
  // Bad entries are skipped one at a time: "broken" has no "=" and "c=%zz" has a bad escape, yet
  // "a" and "b" survive, with spaces trimmed and %20 decoded.
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "a=1, b = two%20words ,broken,c=%zz,service.name=attr");
  // Takes precedence over the service.name given in the attribute list.
  env.Set("OTEL_SERVICE_NAME", "svc");
  Resource r = Resource::FromEnvironment();
  EXPECT_EQ(r.Attrs(), (Attributes{{"a", std::string("1")},
                                   {"b", std::string("two words")},
                                   {"service.name", std::string("svc")}}));
  // On a shared key the argument's value wins, even with another type: the string "1" becomes the
  // integer 2.
  EXPECT_EQ(r.Merge(Resource({{"a", std::int64_t{2}}})).Attrs().at("a"),
            AttributeValue(std::int64_t{2}));
}

}  // namespace
}  // namespace gear::otel
