/*
 * Keeps a set of metric collectors consistent and merges what they produce into one sorted list. A
 * collector registered through a view is wrapped, so that its descriptions and its samples get the
 * same prefix and labels, and then goes down to the registry, which checks the descriptions and
 * stores an entry. Gathering copies the list of collectors under the mutex, collects without it
 * and merges by family name. The registry's state is three containers under one mutex: the
 * entries, the description ids in use, and a help and label signature for each name. Registering
 * and unregistering must change them together.
 */
#include "gear/metrics/collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

namespace gear::metrics {

const errors::Error kAlreadyRegistered =
    errors::Sentinel("duplicate metrics collector registration attempted");

namespace {

// A digit is refused only in first position, so a2 passes and 2a does not. A colon is allowed here
// but not in label names.
bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A leading double underscore is refused because Prometheus reserves such label names for internal
// use.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Constant and variable label names go into one set, so a name used as both is refused just like a
// variable name listed twice.
errors::Error Validate(const Desc& d) {
  if (!ValidMetricName(d.fq_name)) {
    return errors::Errorf("descriptor {} is invalid: \"{}\" is not a valid metric name",
                          d.String(), d.fq_name);
  }
  std::set<std::string> names;
  for (const auto& [k, v] : d.const_labels) {
    if (!ValidLabelName(k)) {
      return errors::Errorf("descriptor {} is invalid: \"{}\" is not a valid label name",
                            d.String(), k);
    }
    names.insert(k);
  }
  for (const auto& k : d.variable_labels) {
    if (!ValidLabelName(k)) {
      return errors::Errorf("descriptor {} is invalid: \"{}\" is not a valid label name",
                            d.String(), k);
    }
    if (!names.insert(k).second) {
      return errors::Errorf("descriptor {} is invalid: duplicate label names", d.String());
    }
  }
  return {};
}

// Compares position by position, name before value, and puts a list that is a prefix of the other
// first. Both lists must hold their labels in the same order for equal label sets to compare
// equal.
bool LabelsLess(const std::vector<prometheus::ClientMetric::Label>& a,
                const std::vector<prometheus::ClientMetric::Label>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].name != b[i].name) return a[i].name < b[i].name;
    if (a[i].value != b[i].value) return a[i].value < b[i].value;
  }
  return a.size() < b.size();
}

// Adds a name prefix and constant labels to everything an inner collector describes and collects.
class WrappingCollector : public Collector {
 public:
  WrappingCollector(std::shared_ptr<Collector> inner, std::string prefix, Labels labels)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), labels_(std::move(labels)) {}

  std::vector<Desc> Describe() const override {
    auto descs = inner_->Describe();
    for (auto& d : descs) {
      d.fq_name = prefix_ + d.fq_name;
      for (const auto& [k, v] : labels_) {
        // A constant label that the inner description already has is not overridden. With service
        // in both, emplace fails, service becomes a variable label as well, and Validate then sees
        // the name twice and refuses the registration.
        if (!d.const_labels.emplace(k, v).second) {
          d.variable_labels.push_back(k);  // reported as a duplicate label name
        }
      }
    }
    return descs;
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    auto families = inner_->Collect();
    for (auto& f : families) {
      f.name = prefix_ + f.name;
      for (auto& m : f.metric) {
        // A series that already carries the label keeps its own value. This matters for collectors
        // that describe nothing, whose labels no check has seen at registration.
        for (const auto& fixed : labels_) {
          bool present = std::any_of(m.label.begin(), m.label.end(),
                                     [&](const auto& l) { return l.name == fixed.first; });
          if (!present) m.label.push_back({fixed.first, fixed.second});
        }
        // Restores the label order after the appends, because LabelsLess compares by position when
        // Gather sorts series and looks for duplicates.
        std::sort(m.label.begin(), m.label.end());
      }
    }
    return families;
  }

  // Recurses through nested wrappers to the innermost collector, so identity checks do not depend
  // on how many views a collector passed through.
  const Collector* Unwrap() const override { return inner_->Unwrap(); }
  // Gives shared ownership of the next layer, which the raw pointer from Unwrap cannot.
  const std::shared_ptr<Collector>& inner() const { return inner_; }

 private:
  std::shared_ptr<Collector> inner_;
  std::string prefix_;
  Labels labels_;
};

class GathererAsCollector : public Collector {
 public:
  explicit GathererAsCollector(std::shared_ptr<const Gatherer> g) : g_(std::move(g)) {}
  std::vector<Desc> Describe() const override { return {}; }
  std::vector<prometheus::MetricFamily> Collect() const override {
    errors::Error err;
    return g_->Gather(&err);
  }

 private:
  std::shared_ptr<const Gatherer> g_;
};

}  // namespace

// Joins the name and the constant label values with the byte 0xFF, which does not occur in valid
// UTF-8: a_total with service="x" gives a_total, 0xFF, x. Label names are left out because DimId
// already has to agree for all descriptions of one name.
std::string Desc::Id() const {
  std::string id = fq_name;
  for (const auto& [k, v] : const_labels) {
    id += '\xff';
    id += v;
  }
  return id;
}

// The $ marks constant labels, so a label that is constant in one description and variable in
// another gives different signatures. Sorting makes the order of the variable labels irrelevant.
std::string Desc::DimId() const {
  std::vector<std::string> names(variable_labels.begin(), variable_labels.end());
  for (const auto& [k, v] : const_labels) names.push_back("$" + k);
  std::sort(names.begin(), names.end());
  return help + "\xff" + fmt::format("{}", fmt::join(names, "\xff"));
}

std::string Desc::String() const {
  std::vector<std::string> cl;
  for (const auto& [k, v] : const_labels) cl.push_back(fmt::format("{}=\"{}\"", k, v));
  return fmt::format("Desc{{fqName: \"{}\", help: \"{}\", constLabels: {{{}}}, variableLabels: [{}]}}",
                     fq_name, help, fmt::join(cl, ","), fmt::join(variable_labels, " "));
}

Registry::Registry() = default;
Registry::~Registry() = default;

// Runs with mu_ held by the caller. All checks come before the first change to the registry's
// containers, so a refused collector leaves nothing behind.
errors::Result<std::shared_ptr<Collector>> Registry::registerLocked(std::shared_ptr<Collector> c) {
  auto descs = c->Describe();
  std::vector<std::string> ids;
  std::map<std::string, std::string> new_dims;
  errors::Error duplicate;
  for (const auto& d : descs) {
    if (auto err = Validate(d)) return err;
    std::string id = d.Id();
    // An id in use is not an error yet: if the whole id set equals that of a stored entry, that
    // entry's collector is returned instead. The error is kept for a partial overlap, such as ids
    // {a, b} against a stored {a}.
    if (desc_ids_.count(id) > 0 && !duplicate) {
      duplicate = errors::Errorf(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          d.String());
    }
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      return errors::Errorf("descriptor {} already exists in the same collector", d.String());
    }
    ids.push_back(id);
    std::string dim = d.DimId();
    auto it = dims_by_name_.find(d.fq_name);
    if (it != dims_by_name_.end()) {
      if (it->second != dim) {
        return errors::Errorf(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            d.String());
      }
    } else {
      // Descriptions whose name is new to the registry are compared with each other here, since
      // dims_by_name_ is filled only after all of them pass.
      auto [nit, inserted] = new_dims.emplace(d.fq_name, dim);
      if (!inserted && nit->second != dim) {
        return errors::Errorf(
            "descriptors reported by collector have inconsistent label names or help strings for "
            "the same fully-qualified name, offending descriptor: {}",
            d.String());
      }
    }
  }
  // Entries store their ids sorted, so the comparison below does not depend on the order in which
  // Describe lists them.
  std::sort(ids.begin(), ids.end());
  if (!ids.empty()) {
    for (const auto& e : entries_) {
      if (e.ids == ids) {
        const auto* wrapped = dynamic_cast<const WrappingCollector*>(e.collector.get());
        std::shared_ptr<Collector> existing = e.collector;
        // Strips the wrappers that views added, so the caller gets the collector that was
        // originally passed in and can cast it to its concrete type.
        while (wrapped != nullptr) {
          existing = wrapped->inner();
          wrapped = dynamic_cast<const WrappingCollector*>(existing.get());
        }
        return existing;  // signalled to the callers by a differing pointer
      }
    }
    if (duplicate) return duplicate;
  }
  for (const auto& id : ids) desc_ids_[id]++;
  for (const auto& d : descs) dims_by_name_.emplace(d.fq_name, d.DimId());
  entries_.push_back({c, std::move(ids)});
  return c;
}

errors::Error Registry::Register(std::shared_ptr<Collector> c) {
  auto r = RegisterOrGet(c);
  if (!r.ok()) return r.err();
  if (r->get()->Unwrap() != c->Unwrap()) {
    return errors::NewWithStack("", kAlreadyRegistered, {}, 0);
  }
  return {};
}

errors::Result<std::shared_ptr<Collector>> Registry::RegisterOrGet(std::shared_ptr<Collector> c) {
  if (!c) return errors::Errorf("collector is absent");
  std::lock_guard lock(mu_);
  return registerLocked(std::move(c));
}

bool Registry::Unregister(const Collector& c) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.collector->Unwrap() == c.Unwrap();
  });
  if (it == entries_.end()) return false;
  // Describe runs under mu_, which is not recursive, so it must not call back into this registry.
  // The result is fetched now because the iterator is invalid after the erase.
  auto descs = it->collector->Describe();
  for (const auto& id : it->ids) {
    if (--desc_ids_[id] == 0) desc_ids_.erase(id);
  }
  entries_.erase(it);
  for (const auto& d : descs) {
    bool still = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return std::any_of(e.ids.begin(), e.ids.end(), [&](const std::string& id) {
        // An id belongs to the name only when the name is all of it or is followed by 0xFF, so
        // a_total_created does not keep a_total in use. Once the last user is gone, the name may
        // be registered again with other help or labels.
        return id.compare(0, d.fq_name.size(), d.fq_name) == 0 &&
               (id.size() == d.fq_name.size() || id[d.fq_name.size()] == '\xff');
      });
    });
    if (!still) dims_by_name_.erase(d.fq_name);
  }
  return true;
}

std::vector<prometheus::MetricFamily> Registry::Gather(errors::Error* err) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the list is copied under the lock. The shared pointers keep a collector alive if it is
    // unregistered meanwhile, and a Collect that uses this registry does not deadlock.
    std::lock_guard lock(mu_);
    collectors.reserve(entries_.size());
    for (const auto& e : entries_) collectors.push_back(e.collector);
  }
  std::map<std::string, prometheus::MetricFamily> by_name;
  errors::Error first;
  for (const auto& c : collectors) {
    for (auto& f : c->Collect()) {
      auto [it, inserted] = by_name.try_emplace(f.name);
      if (inserted) {
        it->second = std::move(f);
        continue;
      }
      auto& have = it->second;
      // The family seen first wins. A later one with another type or help is dropped whole, and
      // only the first error is kept.
      if (have.type != f.type || have.help != f.help) {
        if (!first) {
          first = errors::Errorf(
              "collected metric {} has help or type that differs from metrics collected before "
              "with the same name",
              f.name);
        }
        continue;
      }
      for (auto& m : f.metric) have.metric.push_back(std::move(m));
    }
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    std::sort(f.metric.begin(), f.metric.end(),
              [](const auto& a, const auto& b) { return LabelsLess(a.label, b.label); });
    for (std::size_t i = 1; i < f.metric.size(); ++i) {
      // After the sort a neighbour that is not less is equal, so comparing adjacent series finds
      // duplicates. They stay in the output and are reported through the error.
      if (!LabelsLess(f.metric[i - 1].label, f.metric[i].label) && !first) {
        std::vector<std::string> ls;
        for (const auto& l : f.metric[i].label) ls.push_back(fmt::format("{}=\"{}\"", l.name, l.value));
        first = errors::Errorf(
            "collected metric \"{}\" {{{}}} was collected before with the same name and label "
            "values",
            name, fmt::join(ls, ","));
      }
    }
    if (!f.metric.empty()) out.push_back(std::move(f));
  }
  // Written on success too, which clears whatever the caller's error held before.
  if (err != nullptr) *err = first;
  return out;
}

WrappingRegisterer::WrappingRegisterer(Registerer& inner, std::string prefix, Labels labels)
    : inner_(inner), prefix_(std::move(prefix)), labels_(std::move(labels)) {}

errors::Error WrappingRegisterer::Register(std::shared_ptr<Collector> c) {
  auto r = RegisterOrGet(c);
  if (!r.ok()) return r.err();
  if (r->get()->Unwrap() != c->Unwrap()) {
    return errors::NewWithStack("", kAlreadyRegistered, {}, 0);
  }
  return {};
}

errors::Result<std::shared_ptr<Collector>> WrappingRegisterer::RegisterOrGet(
    std::shared_ptr<Collector> c) {
  if (!c) return errors::Errorf("collector is absent");
  // Each view wraps what it is given and passes it on, so prefixes nest: a view with prefix b_
  // over a view with prefix a_ registers x as a_b_x.
  auto r = inner_.RegisterOrGet(std::make_shared<WrappingCollector>(c, prefix_, labels_));
  if (!r.ok()) return r.err();
  std::shared_ptr<Collector> got = *r;
  while (auto* w = dynamic_cast<const WrappingCollector*>(got.get())) got = w->inner();
  return got;
}

// The bare collector is enough here, because the registry compares innermost collectors and so
// finds the wrapped entry.
bool WrappingRegisterer::Unregister(const Collector& c) { return inner_.Unregister(c); }

std::shared_ptr<Collector> GathererCollector(std::shared_ptr<const Gatherer> g) {
  return std::make_shared<GathererAsCollector>(std::move(g));
}

}  // namespace gear::metrics
