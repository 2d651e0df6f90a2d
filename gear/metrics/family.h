#pragma once

// A labelled metric family: one child series per set of label values, created on first use.
// Children are shared with the handles given out, so removing a child never invalidates a handle
// that a running task still holds. Internal to gear/metrics.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/metrics/collector.h"

namespace gear::metrics::detail {

// Go's client library defaults, kept so that dashboards built for them keep working.
inline const std::vector<double> kDefBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

template <typename T>
class Family : public Collector, public std::enable_shared_from_this<Family<T>> {
 public:
  // Histograms use `buckets` (empty: kDefBuckets); the other kinds ignore them.
  Family(Desc desc, std::vector<double> buckets);

  std::vector<Desc> Describe() const override { return {desc_}; }
  std::vector<prometheus::MetricFamily> Collect() const override;

  const Desc& desc() const { return desc_; }
  const std::vector<double>& buckets() const { return buckets_; }

  // The child for exactly the family's variable labels, created when missing.
  errors::Result<std::shared_ptr<T>> GetOrCreate(const Labels& labels);
  bool Delete(const Labels& labels);
  std::size_t Size() const;

 private:
  errors::Result<std::vector<std::string>> Values(const Labels& labels) const;

  const Desc desc_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  // Keyed by the values in the order of desc_.variable_labels; guarded by mu_.
  std::map<std::vector<std::string>, std::shared_ptr<T>> children_;
};

extern template class Family<prometheus::Counter>;
extern template class Family<prometheus::Gauge>;
extern template class Family<prometheus::Histogram>;

}  // namespace gear::metrics::detail
