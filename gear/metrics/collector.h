#pragma once

// Collectors and the registry that gathers them.
//
// A Collector describes the metric families it produces (Describe) and produces them on demand
// (Collect). The Registry holds collectors, refuses inconsistent ones at registration (same name
// and constant labels twice, or one name with different label names or help), and gathers all of
// them sorted by name for exposition. A Registerer is where collectors are registered: the
// Registry itself or a view of it that adds a name prefix and constant labels. All members are
// safe to call from any thread.

#include <prometheus/metric_family.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/metrics/metric.h"

namespace gear::metrics {

// The identity of one metric family a collector produces.
struct Desc {
  std::string fq_name;
  std::string help;
  Labels const_labels;
  std::vector<std::string> variable_labels;

  // Name and constant label values: unique in a registry.
  std::string Id() const;
  // Help and all label names: the same for every Desc of one name in a registry.
  std::string DimId() const;
  // A short text form for error messages.
  std::string String() const;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // A collector that describes nothing is "unchecked": registered without consistency checks.
  virtual std::vector<Desc> Describe() const = 0;
  virtual std::vector<prometheus::MetricFamily> Collect() const = 0;
  // The collector this one wraps (views wrap collectors to add prefix and labels), or itself.
  virtual const Collector* Unwrap() const { return this; }
};

// Registration outcome when an equal collector (same descriptions) is already registered.
// Register returns an error whose cause is kAlreadyRegistered; RegisterOrGet returns the
// collector registered first.
extern const errors::Error kAlreadyRegistered;

class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual errors::Error Register(std::shared_ptr<Collector> c) = 0;
  // The collector registered (c, or the equal one registered earlier), or an error.
  virtual errors::Result<std::shared_ptr<Collector>> RegisterOrGet(std::shared_ptr<Collector> c) = 0;
  // True when c (or the collector it wraps) was registered and is removed now.
  virtual bool Unregister(const Collector& c) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every family of every collector, merged by name and sorted by name, each family's series
  // sorted by label values. On an inconsistency the families gathered so far come with an error.
  virtual std::vector<prometheus::MetricFamily> Gather(errors::Error* err) const = 0;
};

class Registry : public Registerer, public Gatherer {
 public:
  Registry();
  ~Registry() override;

  errors::Error Register(std::shared_ptr<Collector> c) override;
  errors::Result<std::shared_ptr<Collector>> RegisterOrGet(std::shared_ptr<Collector> c) override;
  bool Unregister(const Collector& c) override;
  std::vector<prometheus::MetricFamily> Gather(errors::Error* err) const override;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> ids;  // Desc::Id of every description; empty when unchecked
  };
  errors::Result<std::shared_ptr<Collector>> registerLocked(std::shared_ptr<Collector> c);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;                      // guarded by mu_
  std::map<std::string, std::size_t> desc_ids_;    // Desc::Id → use count; guarded by mu_
  std::map<std::string, std::string> dims_by_name_;  // fq name → Desc::DimId; guarded by mu_
};

// A view of `inner` that prefixes every metric name with `prefix` and adds `labels` to every
// series of the collectors registered through it. `inner` must outlive the view.
class WrappingRegisterer : public Registerer {
 public:
  WrappingRegisterer(Registerer& inner, std::string prefix, Labels labels);

  errors::Error Register(std::shared_ptr<Collector> c) override;
  errors::Result<std::shared_ptr<Collector>> RegisterOrGet(std::shared_ptr<Collector> c) override;
  bool Unregister(const Collector& c) override;

  const std::string& Prefix() const { return prefix_; }
  const Labels& ConstLabels() const { return labels_; }

 private:
  Registerer& inner_;
  const std::string prefix_;
  const Labels labels_;
};

// A collector over another gatherer (for example a whole registry handed to another manager).
// It describes nothing, so it is registered unchecked.
std::shared_ptr<Collector> GathererCollector(std::shared_ptr<const Gatherer> g);

}  // namespace gear::metrics
