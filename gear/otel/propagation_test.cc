/*
 * Feeds literal header maps to propagators made by name and checks the span context or baggage
 * that comes out, then goes the other way and injects a context to look at the headers written.
 * Expected values are fixed strings except in the round trip, which uses random IDs. Together the
 * tests pin down which malformed input is refused, what survives from the context passed in, and
 * which propagator wins when several find a span.
 */
#include "gear/otel/propagation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gear::otel {
namespace {

// 32 hex digits. The last 16, a3ce929d0e0e4736, serve as the 64-bit trace ID in the B3 cases
// below.
constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

// Extraction starts from an empty context, so whatever is valid in the result was read from the
// headers.
PropagationContext ExtractWith(const std::string& name,
                               const std::map<std::string, std::string>& headers) {
  return NewPropagator(name)->Extract(MapCarrier(headers), {});
}

TEST(PropagationTest, ExtractsOnlyWellFormedHeaders) {
  struct Case {
    std::string what;
    std::string propagator;
    std::map<std::string, std::string> headers;
    bool valid;
    // Compared only for valid rows; on the others its value has no effect.
    bool sampled;
  };
  // Stops after the span ID, so each row appends its own flags and the bare string is the "short"
  // row. tp.substr(2) cuts the leading "00" but keeps the dash, which lets a row put another
  // version in front.
  const std::string tp = std::string("00-") + kTrace + "-" + kSpan;
  // Some rows work in pairs. "-01-xyz" is refused for version 00 but accepted for version cc,
  // while "-01xyz" fails even there because the extra text is not a field of its own. Flags 03
  // have the lowest bit set beside another one and still count as sampled. The row with
  // "Traceparent" needs a lookup that ignores case.
  const std::vector<Case> cases = {
      {"traceparent sampled", "tracecontext", {{"traceparent", tp + "-01"}}, true, true},
      {"traceparent not sampled", "tracecontext", {{"Traceparent", tp + "-00"}}, true, false},
      {"other flag bits kept apart", "tracecontext", {{"traceparent", tp + "-03"}}, true, true},
      {"upper-case hex",
       "tracecontext",
       {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}},
       false,
       false},
      {"version ff", "tracecontext", {{"traceparent", "ff" + tp.substr(2) + "-01"}}, false, false},
      {"version 00 with more fields",
       "tracecontext",
       {{"traceparent", tp + "-01-xyz"}},
       false,
       false},
      {"later version with more fields",
       "tracecontext",
       {{"traceparent", "cc" + tp.substr(2) + "-01-xyz"}},
       true,
       true},
      {"later version glued field",
       "tracecontext",
       {{"traceparent", "cc" + tp.substr(2) + "-01xyz"}},
       false,
       false},
      {"zero trace id",
       "tracecontext",
       {{"traceparent", std::string("00-") + std::string(32, '0') + "-" + kSpan + "-01"}},
       false,
       false},
      {"zero span id",
       "tracecontext",
       {{"traceparent", std::string("00-") + kTrace + "-" + std::string(16, '0') + "-01"}},
       false,
       false},
      {"short", "tracecontext", {{"traceparent", tp}}, false, false},
      {"b3 single", "b3", {{"b3", std::string(kTrace) + "-" + kSpan + "-1"}}, true, true},
      {"b3 single debug with parent",
       "b3",
       {{"b3", std::string(kTrace) + "-" + kSpan + "-d-" + kSpan}},
       true,
       true},
      {"b3 single without sampling",
       "b3",
       {{"b3", std::string(kTrace) + "-" + kSpan}},
       true,
       false},
      {"b3 single 64-bit trace id",
       "b3",
       {{"b3", std::string("a3ce929d0e0e4736-") + kSpan + "-0"}},
       true,
       false},
      {"b3 single bad sampling",
       "b3",
       {{"b3", std::string(kTrace) + "-" + kSpan + "-x"}},
       false,
       false},
      {"b3 sampling only", "b3", {{"b3", "0"}}, false, false},
      {"b3 multi",
       "b3",
       {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Sampled", "1"}},
       true,
       true},
      {"b3 multi debug flag",
       "b3",
       {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Flags", "1"}},
       true,
       true},
      {"b3 multi bad sampled",
       "b3multi",
       {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Sampled", "yes"}},
       false,
       false},
      {"b3 multi without span", "b3multi", {{"X-B3-TraceId", kTrace}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpanContext sc = ExtractWith(c.propagator, c.headers).span;
    EXPECT_EQ(sc.IsValid(), c.valid);
    // The remaining checks read fields that mean something only in a valid context.
    if (!c.valid) continue;
    EXPECT_EQ(sc.sampled, c.sampled);
    EXPECT_TRUE(sc.remote);
    // The rows expected to be valid all carry kSpan, so one comparison serves both header formats.
    EXPECT_EQ(sc.span_id.Hex(), kSpan);
  }
  // 64-bit B3 trace IDs are widened with zeroes.
  EXPECT_EQ(
      ExtractWith("b3", {{"b3", std::string("a3ce929d0e0e4736-") + kSpan}}).span.trace_id.Hex(),
      "0000000000000000a3ce929d0e0e4736");
}

// A bad tracestate costs only itself: the key "Upper" is refused for its capital letter, yet the
// IDs from traceparent stay usable.
TEST(PropagationTest, TraceStateKeptOnlyWhenValid) {
  const std::string tp = std::string("00-") + kTrace + "-" + kSpan + "-01";
  EXPECT_EQ(ExtractWith("tracecontext", {{"traceparent", tp},
                                         {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"}})
                .span.trace_state,
            "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  SpanContext bad =
      ExtractWith("tracecontext", {{"traceparent", tp}, {"tracestate", "Upper=1"}}).span;
  EXPECT_TRUE(bad.IsValid());
  EXPECT_EQ(bad.trace_state, "");
}

TEST(PropagationTest, InjectThenExtractRoundTripsThroughEveryFormat) {
  PropagationContext ctx;
  ctx.span = {TraceId::Random(), SpanId::Random(), true, "a=b", false};
  // The first value holds the characters that could break a baggage list. In the expected header
  // the space, comma, semicolon and percent sign are escaped, while "=" stays as it is. The third
  // field follows the value after a semicolon.
  ctx.baggage = {{"user", "jo doe,=;%", ""}, {"tenant", "7", "ttl=30"}};
  for (const std::string name : {"tracecontext", "b3", "b3multi"}) {
    SCOPED_TRACE(name);
    MapCarrier carrier;
    NewPropagator(name)->Inject(ctx, carrier);
    SpanContext back = NewPropagator(name)->Extract(carrier, {}).span;
    // Fields are compared one by one because an extracted context is marked remote and ctx.span is
    // not.
    EXPECT_EQ(back.trace_id, ctx.span.trace_id);
    EXPECT_EQ(back.span_id, ctx.span.span_id);
    EXPECT_TRUE(back.sampled);
  }
  MapCarrier carrier;
  NewPropagator("b3")->Inject(ctx, carrier);
  EXPECT_EQ(carrier.Headers().count("b3"), 1u) << "b3 injects the single header";

  MapCarrier bag;
  NewPropagator("baggage")->Inject(ctx, bag);
  EXPECT_EQ(*bag.Get("baggage"), "user=jo%20doe%2C=%3B%25,tenant=7;ttl=30");
  EXPECT_EQ(NewPropagator("baggage")->Extract(bag, {}).baggage, ctx.baggage);
}

// Each propagator adds to the context left by the one before it. Both b3 and tracecontext set the
// span, so their order decides; baggage is a separate part and is kept beside either.
TEST(PropagationTest, CompositeLaterPropagatorsWin) {
  auto composite = NewCompositePropagator(
      {NewPropagator("b3"), NewPropagator("tracecontext"), NewPropagator("baggage")});
  // Differs from kSpan while the trace ID is the same, so the span ID alone tells which header was
  // used.
  std::string other_span = "1111111111111111";
  MapCarrier carrier({{"b3", std::string(kTrace) + "-" + other_span + "-1"},
                      {"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
                      {"baggage", "k=v"}});
  PropagationContext got = composite->Extract(carrier, {});
  EXPECT_EQ(got.span.span_id.Hex(), kSpan);
  EXPECT_EQ(got.baggage, (Baggage{{"k", "v", ""}}));
  // A malformed traceparent leaves what b3 found.
  MapCarrier broken(
      {{"b3", std::string(kTrace) + "-" + other_span + "-1"}, {"traceparent", "junk"}});
  EXPECT_EQ(composite->Extract(broken, {}).span.span_id.Hex(), other_span);
}

// One bad member fails the whole list, even when the members before it are well formed, as in
// "k=v,novalue".
TEST(PropagationTest, BaggageRejectsMalformedListsWhole) {
  EXPECT_FALSE(ParseBaggage("k=v,novalue"));
  EXPECT_FALSE(ParseBaggage("k=bad%zz"));
  EXPECT_FALSE(ParseBaggage("bad key=v"));
  EXPECT_FALSE(ParseBaggage("k=v w"));
  EXPECT_FALSE(ParseBaggage(std::string(8193, 'a')));
  std::string many;
  // Builds k0 to k180, which is 181 members. The keys differ so that replacing duplicates cannot
  // lower the count.
  for (int i = 0; i < 181; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_FALSE(ParseBaggage(many));
  // Spaces are trimmed, the blank member is skipped, and the second "a" replaces the first, which
  // leaves one member.
  EXPECT_EQ(ParseBaggage(" a = 1 , ,a=2;p")->size(), 1u);
  EXPECT_EQ(ParseBaggage(" a = 1 , ,a=2;p")->front(), (BaggageMember{"a", "2", "p"}));
  // A malformed header leaves the baggage known before.
  PropagationContext before;
  // Passed in as the starting context: "x" has no "=", so extraction must hand this list back
  // unchanged.
  before.baggage = {{"keep", "me", ""}};
  EXPECT_EQ(NewPropagator("baggage")
                ->Extract(MapCarrier(std::map<std::string, std::string>{{"baggage", "x"}}), before)
                .baggage,
            before.baggage);
}

}  // namespace
}  // namespace gear::otel
