#pragma once

// Live metric objects as the members of metric records hold them.
//
// Each type is a cheap shared handle to one series (Counter, Gauge, Histogram) or to a labelled
// family (CounterVec, GaugeVec, HistogramVec). A default-constructed handle is unbound: it is
// filled by the metrics manager when its record is registered; until then every update is a
// no-op and every read is zero. A handle keeps its series alive, so an update that races with the
// unregistration of its labels is harmless (it no longer reaches the exposition). All members are
// safe to call from any thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gear/errors/errors.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace gear::metrics {

// Label name → label value.
using Labels = std::map<std::string, std::string>;

class Collector;

namespace detail {
template <typename T>
class Family;
}

class Counter {
 public:
  Counter() = default;
  // `owner` is the family the series belongs to (kept for unregistration).
  Counter(std::shared_ptr<prometheus::Counter> m, std::shared_ptr<Collector> owner)
      : m_(std::move(m)), owner_(std::move(owner)) {}

  void Inc();
  // Negative values are ignored: a counter only goes up.
  void Add(double v);
  double Value() const;
  explicit operator bool() const { return m_ != nullptr; }
  // Same series (identity).
  bool operator==(const Counter& o) const { return m_ == o.m_; }
  const std::shared_ptr<Collector>& Owner() const { return owner_; }

 private:
  std::shared_ptr<prometheus::Counter> m_;
  std::shared_ptr<Collector> owner_;
};

class Gauge {
 public:
  Gauge() = default;
  // `owner` is the family the series belongs to (kept for unregistration).
  Gauge(std::shared_ptr<prometheus::Gauge> m, std::shared_ptr<Collector> owner)
      : m_(std::move(m)), owner_(std::move(owner)) {}

  void Set(double v);
  void Inc();
  void Dec();
  void Add(double v);
  void Sub(double v);
  void SetToCurrentTime();
  double Value() const;
  explicit operator bool() const { return m_ != nullptr; }
  bool operator==(const Gauge& o) const { return m_ == o.m_; }
  const std::shared_ptr<Collector>& Owner() const { return owner_; }

 private:
  std::shared_ptr<prometheus::Gauge> m_;
  std::shared_ptr<Collector> owner_;
};

class Histogram {
 public:
  Histogram() = default;
  // `owner` is the family the series belongs to (kept for unregistration).
  Histogram(std::shared_ptr<prometheus::Histogram> m, std::shared_ptr<Collector> owner)
      : m_(std::move(m)), owner_(std::move(owner)) {}

  void Observe(double v);
  // Number of observations and their sum, for tests and diagnostics.
  std::uint64_t SampleCount() const;
  double SampleSum() const;
  explicit operator bool() const { return m_ != nullptr; }
  bool operator==(const Histogram& o) const { return m_ == o.m_; }
  const std::shared_ptr<Collector>& Owner() const { return owner_; }

 private:
  std::shared_ptr<prometheus::Histogram> m_;
  std::shared_ptr<Collector> owner_;
};

// A labelled family handle: the family shared by everybody who registered it, with some of its
// label values possibly fixed ("curried"). With/WithLabelValues create the child on first use.
template <typename Metric, typename Impl>
class Vec {
 public:
  Vec() = default;
  Vec(std::shared_ptr<detail::Family<Impl>> family, Labels curried)
      : family_(std::move(family)), curried_(std::move(curried)) {}

  // The child for the given values of the labels not fixed yet. A wrong set of label names is an
  // error (GetMetricWith) or an abort through gear::Panic (With).
  errors::Result<Metric> GetMetricWith(const Labels& labels) const;
  Metric With(const Labels& labels) const;
  // Values in the order of the family's variable labels, curried ones left out.
  Metric WithLabelValues(const std::vector<std::string>& values) const;
  // Removes the child with these labels; true when it existed.
  bool Delete(const Labels& labels) const;
  // A handle with more labels fixed.
  errors::Result<Vec> CurryWith(const Labels& labels) const;

  explicit operator bool() const { return family_ != nullptr; }
  const Labels& Curried() const { return curried_; }
  const std::shared_ptr<detail::Family<Impl>>& Family() const { return family_; }

 private:
  Labels Merge(const Labels& labels) const;

  std::shared_ptr<detail::Family<Impl>> family_;
  Labels curried_;
};

using CounterVec = Vec<Counter, prometheus::Counter>;
using GaugeVec = Vec<Gauge, prometheus::Gauge>;
using HistogramVec = Vec<Histogram, prometheus::Histogram>;

extern template class Vec<Counter, prometheus::Counter>;
extern template class Vec<Gauge, prometheus::Gauge>;
extern template class Vec<Histogram, prometheus::Histogram>;

}  // namespace gear::metrics
