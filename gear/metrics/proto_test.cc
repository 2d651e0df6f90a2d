/*
 * Checks the path from a registered metric record through gathering to protobuf messages, using
 * one counter and one histogram.
 */
#include "gear/metrics/proto.h"

#include <gtest/gtest.h>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"

namespace gear::metrics {
namespace {

struct RelayMetrics {
  Counter BytesTotal;
  Histogram RttSeconds;
};
GEAR_METRIC_RECORD(RelayMetrics, (BytesTotal, help("Bytes relayed")),
                   (RttSeconds, help("Round trip"), buckets("0.5,1,2")));

TEST(ProtoTest, GatheredFamiliesBecomeDataModelMessages) {
  auto m = NewManager({WithServiceName("peerway-agent"), WithLogger(logger::Logger())});
  RelayMetrics r;
  // Registration binds the handles, so it must come before the updates; on unbound handles they
  // would be no-ops.
  m->MustRegisterLabeledStruct(&r, {{"peer", "a"}});
  r.BytesTotal.Add(42);
  r.RttSeconds.Observe(0.7);
  errors::Error err;
  auto families = ToProto(m->Gatherer()->Gather(&err));
  ASSERT_FALSE(err);
  const io::prometheus::client::MetricFamily* bytes = nullptr;
  const io::prometheus::client::MetricFamily* rtt = nullptr;
  for (const auto& f : families) {
    // The expected name joins the service name, the record type without "Metrics" and the member
    // name in snake case.
    if (f.name() == "peerway_agent_relay_bytes_total") bytes = &f;
    if (f.name() == "peerway_agent_relay_rtt_seconds") rtt = &f;
  }
  // Fatal assertions, because the pointers are dereferenced below.
  ASSERT_NE(bytes, nullptr);
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(bytes->type(), io::prometheus::client::COUNTER);
  EXPECT_EQ(bytes->help(), "Bytes relayed");
  ASSERT_EQ(bytes->metric_size(), 1);
  EXPECT_EQ(bytes->metric(0).counter().value(), 42);
  // The registered peer label plus one carrying the service name, sorted by label name.
  ASSERT_EQ(bytes->metric(0).label_size(), 2);
  EXPECT_EQ(bytes->metric(0).label(0).name(), "peer");
  EXPECT_EQ(bytes->metric(0).label(1).value(), "peerway-agent");
  const auto& h = rtt->metric(0).histogram();
  EXPECT_EQ(rtt->type(), io::prometheus::client::HISTOGRAM);
  EXPECT_EQ(h.sample_count(), 1u);
  ASSERT_EQ(h.bucket_size(), 3);  // no +Inf bucket
  // 0.7 lies between 0.5 and 1, so the cumulative counts are 0, 1, 1 and this is the first bucket
  // to include it.
  EXPECT_EQ(h.bucket(1).upper_bound(), 1);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 1u);
}

}  // namespace
}  // namespace gear::metrics
