/*
 * Resolves label sets to metric series and forwards updates to the Prometheus library objects
 * behind them. A Vec merges its curried labels with the caller's and asks its Family for the
 * child; the Family turns the labels into a key of values in descriptor order and finds or creates
 * the child under its mutex. The resulting handle shares ownership of both child and family.
 * Scraping goes through Family::Collect, which copies the child list under the lock and reads the
 * children after releasing it.
 */
#include "gear/metrics/metric.h"

#include <prometheus/client_metric.h>

#include <algorithm>
#include <utility>

#include "gear/errors/panic.h"
#include "gear/metrics/family.h"

namespace gear::metrics {

namespace detail {

// An empty bucket list selects kDefBuckets. The list is stored for every T, but only histogram
// children are built from it.
template <typename T>
Family<T>::Family(Desc desc, std::vector<double> buckets)
    : desc_(std::move(desc)), buckets_(buckets.empty() ? kDefBuckets : std::move(buckets)) {}

// Builds the child key, ordered by desc_.variable_labels rather than by the map's name order. The
// size check and the lookups together reject unknown names: with variable labels {a, b}, the input
// {a, c} passes the size check and fails at b.
template <typename T>
errors::Result<std::vector<std::string>> Family<T>::Values(const Labels& labels) const {
  if (labels.size() != desc_.variable_labels.size()) {
    return errors::Errorf("inconsistent label cardinality: expected {} label values but got {}",
                          desc_.variable_labels.size(), labels.size());
  }
  std::vector<std::string> values;
  values.reserve(labels.size());
  for (const auto& name : desc_.variable_labels) {
    auto it = labels.find(name);
    if (it == labels.end()) return errors::Errorf("label name \"{}\" missing in label map", name);
    values.push_back(it->second);
  }
  return values;
}

template <typename T>
errors::Result<std::shared_ptr<T>> Family<T>::GetOrCreate(const Labels& labels) {
  auto values = Values(labels);
  if (!values.ok()) return values.err();
  std::lock_guard lock(mu_);
  // operator[] inserts a null pointer for a new key, so the null check below detects first use.
  // Lookup and creation share one lock, which gives concurrent callers with equal labels the same
  // child.
  auto& child = children_[*values];
  if (!child) {
    // Only the histogram takes bucket bounds; if constexpr keeps this constructor call from being
    // compiled for counters and gauges.
    if constexpr (std::is_same_v<T, prometheus::Histogram>) {
      child = std::make_shared<T>(buckets_);
    } else {
      child = std::make_shared<T>();
    }
  }
  return child;
}

// Labels that don't fit the descriptor give false, just like a child that doesn't exist. Erasing
// drops only the map's reference, so handles already given out keep their series.
template <typename T>
bool Family<T>::Delete(const Labels& labels) {
  auto values = Values(labels);
  if (!values.ok()) return false;
  std::lock_guard lock(mu_);
  return children_.erase(*values) > 0;
}

template <typename T>
std::size_t Family<T>::Size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

template <typename T>
std::vector<prometheus::MetricFamily> Family<T>::Collect() const {
  prometheus::MetricFamily mf;
  mf.name = desc_.fq_name;
  mf.help = desc_.help;
  mf.type = T::metric_type;
  // The copied shared_ptrs keep each child alive if Delete erases it during the scrape, and
  // GetOrCreate isn't blocked while samples are read.
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<T>>> children;
  {
    std::lock_guard lock(mu_);
    children.assign(children_.begin(), children_.end());
  }
  mf.metric.reserve(children.size());
  for (const auto& [values, child] : children) {
    prometheus::ClientMetric cm = child->Collect();
    cm.label.reserve(desc_.const_labels.size() + values.size());
    for (const auto& [k, v] : desc_.const_labels) cm.label.push_back({k, v});
    // values[i] belongs to variable_labels[i] because Values built the key in that order.
    for (std::size_t i = 0; i < values.size(); ++i) {
      cm.label.push_back({desc_.variable_labels[i], values[i]});
    }
    // Constant and variable labels were appended as two groups; sorting merges them into one order
    // by name.
    std::sort(cm.label.begin(), cm.label.end());
    mf.metric.push_back(std::move(cm));
  }
  return {std::move(mf)};
}

// The member templates are defined in this source file, so each T used elsewhere needs an
// instantiation here to link.
template class Family<prometheus::Counter>;
template class Family<prometheus::Gauge>;
template class Family<prometheus::Histogram>;

}  // namespace detail

void Counter::Inc() {
  if (m_) m_->Increment();
}
void Counter::Add(double v) {
  // NaN also fails this comparison and is dropped like a negative value.
  if (m_ && v >= 0) m_->Increment(v);
}
double Counter::Value() const { return m_ ? m_->Value() : 0; }

void Gauge::Set(double v) {
  if (m_) m_->Set(v);
}
void Gauge::Inc() {
  if (m_) m_->Increment();
}
void Gauge::Dec() {
  if (m_) m_->Decrement();
}
void Gauge::Add(double v) {
  if (m_) m_->Increment(v);
}
void Gauge::Sub(double v) {
  if (m_) m_->Decrement(v);
}
void Gauge::SetToCurrentTime() {
  if (m_) m_->SetToCurrentTime();
}
double Gauge::Value() const { return m_ ? m_->Value() : 0; }

void Histogram::Observe(double v) {
  if (m_) m_->Observe(v);
}
// Takes a full snapshot to read one number. SampleCount and SampleSum use separate snapshots, so
// an observation between the two calls shows up in only the later one.
std::uint64_t Histogram::SampleCount() const {
  return m_ ? m_->Collect().histogram.sample_count : 0;
}
double Histogram::SampleSum() const { return m_ ? m_->Collect().histogram.sample_sum : 0; }

// On a name clash the passed value replaces the curried one. GetMetricWith and CurryWith reject
// clashes before merging.
template <typename Metric, typename Impl>
Labels Vec<Metric, Impl>::Merge(const Labels& labels) const {
  Labels all = curried_;
  for (const auto& [k, v] : labels) all[k] = v;
  return all;
}

template <typename Metric, typename Impl>
errors::Result<Metric> Vec<Metric, Impl>::GetMetricWith(const Labels& labels) const {
  if (!family_) return errors::Errorf("metric family is not registered");
  for (const auto& [k, v] : labels) {
    if (curried_.count(k) > 0) {
      return errors::Errorf("label name \"{}\" is already curried", k);
    }
  }
  auto child = family_->GetOrCreate(Merge(labels));
  if (!child.ok()) return child.err();
  // The family is passed as owner, so the handle keeps it alive along with the child.
  return Metric(*child, family_);
}

template <typename Metric, typename Impl>
Metric Vec<Metric, Impl>::With(const Labels& labels) const {
  auto m = GetMetricWith(labels);
  if (!m.ok()) throw Panic(m.err().Message());
  return *m;
}

// Assigns values to the uncurried variable labels in order. With variable labels {a, b, c}, b
// curried and values {1, 3}, the result is a=1, c=3.
template <typename Metric, typename Impl>
Metric Vec<Metric, Impl>::WithLabelValues(const std::vector<std::string>& values) const {
  if (!family_) throw Panic("metric family is not registered");
  Labels labels;
  std::size_t i = 0;
  for (const auto& name : family_->desc().variable_labels) {
    if (curried_.count(name) > 0) continue;
    if (i >= values.size()) break;
    labels[name] = values[i++];
  }
  // The first test catches surplus values, the second missing ones: in a family of three labels
  // with one curried, a single value gives 1 + 1 != 3, reported as expected 2, got 1.
  if (i != values.size() || labels.size() + curried_.size() !=
                                family_->desc().variable_labels.size()) {
    throw Panic(fmt::format("inconsistent label cardinality: expected {} label values but got {}",
                            family_->desc().variable_labels.size() - curried_.size(),
                            values.size()));
  }
  return With(labels);
}

template <typename Metric, typename Impl>
bool Vec<Metric, Impl>::Delete(const Labels& labels) const {
  return family_ && family_->Delete(Merge(labels));
}

template <typename Metric, typename Impl>
errors::Result<Vec<Metric, Impl>> Vec<Metric, Impl>::CurryWith(const Labels& labels) const {
  if (!family_) return errors::Errorf("metric family is not registered");
  const auto& names = family_->desc().variable_labels;
  // Names are checked here so that a bad one is reported when currying and not at a later child
  // lookup.
  for (const auto& [k, v] : labels) {
    if (std::find(names.begin(), names.end(), k) == names.end()) {
      return errors::Errorf("label name \"{}\" is not a variable label of {}", k,
                            family_->desc().fq_name);
    }
    if (curried_.count(k) > 0) return errors::Errorf("label name \"{}\" is already curried", k);
  }
  // The new handle shares the family; this one keeps its own labels, and no child is created.
  return Vec(family_, Merge(labels));
}

template class Vec<Counter, prometheus::Counter>;
template class Vec<Gauge, prometheus::Gauge>;
template class Vec<Histogram, prometheus::Histogram>;

}  // namespace gear::metrics
