/*
 * Copies gathered metric families into protobuf messages, field by field. The family's type
 * decides both the type written to the message and which value slot of each metric is read, so the
 * two switches on it must agree.
 */
#include "gear/metrics/proto.h"

#include <cmath>

namespace gear::metrics {

namespace pc = io::prometheus::client;

// Metrics are appended to out while name, help and type are overwritten, so out should start
// empty; the vector overload passes fresh messages.
void ToProto(const prometheus::MetricFamily& in, pc::MetricFamily* out) {
  out->set_name(in.name);
  out->set_help(in.help);
  switch (in.type) {
    case prometheus::MetricType::Counter: out->set_type(pc::COUNTER); break;
    case prometheus::MetricType::Gauge: out->set_type(pc::GAUGE); break;
    case prometheus::MetricType::Summary: out->set_type(pc::SUMMARY); break;
    case prometheus::MetricType::Histogram: out->set_type(pc::HISTOGRAM); break;
    // Types without a case of their own become UNTYPED, and the default branch further down fills
    // the matching untyped value.
    default: out->set_type(pc::UNTYPED); break;
  }
  for (const auto& m : in.metric) {
    auto* pm = out->add_metric();
    for (const auto& l : m.label) {
      auto* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    switch (in.type) {
      case prometheus::MetricType::Counter: pm->mutable_counter()->set_value(m.counter.value); break;
      case prometheus::MetricType::Gauge: pm->mutable_gauge()->set_value(m.gauge.value); break;
      case prometheus::MetricType::Summary: {
        auto* s = pm->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          auto* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case prometheus::MetricType::Histogram: {
        auto* h = pm->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          // Nothing is lost by skipping the infinite bucket, because its cumulative count equals
          // sample_count. Bounds 0.5, 1, 2 and +Inf yield three buckets.
          if (std::isinf(b.upper_bound)) continue;
          auto* pb = h->add_bucket();
          pb->set_cumulative_count(b.cumulative_count);
          pb->set_upper_bound(b.upper_bound);
        }
        break;
      }
      default: pm->mutable_untyped()->set_value(m.untyped.value); break;
    }
    // Zero stands for no explicit timestamp, so the field stays unset.
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
}

std::vector<pc::MetricFamily> ToProto(const std::vector<prometheus::MetricFamily>& families) {
  // Sized up front so that each family fills the message at its own index; an empty input gives an
  // empty result.
  std::vector<pc::MetricFamily> out(families.size());
  for (std::size_t i = 0; i < families.size(); ++i) ToProto(families[i], &out[i]);
  return out;
}

}  // namespace gear::metrics
