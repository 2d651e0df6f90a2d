/*
 * Binds the metric members of user records to registered families and sets up the registry they
 * live in. A manager owns one registry and reaches it through two views: the service view adds a
 * name prefix and labels, the global view only labels. Registering a record walks its field list,
 * derives a name and description from the tags and type name, gets or creates the family through a
 * view, and writes a working handle into the member. Unregistering derives or looks up the same
 * families again. The exposition handler serves the registry and registers its own error counter
 * in the global view.
 */
#include "gear/metrics/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "gear/logger/logger.h"
#include "gear/metrics/exposition.h"
#include "gear/metrics/family.h"
#include "gear/metrics/process_collector.h"
#include "gear/precond/precond.h"

namespace gear::metrics {

// Filled by the options in the order given, so a later option overrides an earlier one that sets
// the same field.
struct ManagerOptions {
  logger::Logger log = logger::Global();
  std::string srvName;
  Labels labels;
  Labels globalLabels;
  bool registerGoMetrics = true;
  bool registerProcMetrics = true;
};

Option WithServiceName(std::string name) {
  return [name = std::move(name)](ManagerOptions& o) { o.srvName = name; };
}
Option WithLogger(const logger::Logger& log) {
  return [log](ManagerOptions& o) { o.log = log; };
}
// Replaces the whole label set instead of adding to it. A label named service is overwritten later
// by NewManager.
Option WithLabels(Labels labels) {
  return [labels = std::move(labels)](ManagerOptions& o) { o.labels = labels; };
}

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text gives no pieces, but empty pieces inside are kept: "a,,b" gives a, an empty string
// and b. Nothing is trimmed, so "a, b" yields a label name with a leading space, which
// registration refuses.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(',', start);
    // When no comma is left, pos - start is still a huge count, which substr cuts to the rest of
    // the text.
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// A tag namespace is used as it stands. Otherwise the type name loses a trailing Metrics and is
// converted: HttpServerMetrics gives http_server. A type called just Metrics gives an empty
// namespace, and FullName then adds no prefix.
std::string Namespace(const RecordInfo& info, const FieldInfo& f) {
  if (f.tags.has_ns && !f.tags.ns.empty()) return f.tags.ns;
  std::string_view t = info.type_name;
  if (t.size() >= 7 && t.ends_with("Metrics")) t.remove_suffix(7);
  return ToSnakeCase(t);
}

// A name from the tag is taken verbatim; only the member name is converted to snake case.
std::string FullName(const std::string& ns, const FieldInfo& f) {
  std::string name = f.tags.name.empty() ? ToSnakeCase(f.member) : f.tags.name;
  if (ns.empty()) return name;
  return ns + "_" + name;
}

const char* KindName(FieldKind k) {
  switch (k) {
    case FieldKind::kCounter: return "counter";
    case FieldKind::kGauge: return "gauge";
    case FieldKind::kHistogram: return "histogram";
    case FieldKind::kCounterVec: return "counter_vec";
    case FieldKind::kGaugeVec: return "gauge_vec";
    case FieldKind::kHistogramVec: return "histogram_vec";
    case FieldKind::kOther: break;
  }
  return "other";
}

std::string JoinLabels(const Labels& labels) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : labels) parts.push_back(k + "=" + v);
  return fmt::format("{}", fmt::join(parts, ","));
}

// Returns the family already registered when an equal description exists, so repeated registration
// shares one family and its series. In that case the buckets passed here are ignored and those of
// the first registration stay in force.
template <typename T>
errors::Result<std::shared_ptr<detail::Family<T>>> RegisterFamily(Registerer& reg, Desc desc,
                                                                    std::vector<double> buckets) {
  auto fam = std::make_shared<detail::Family<T>>(std::move(desc), std::move(buckets));
  auto got = reg.RegisterOrGet(fam);
  if (!got.ok()) return got.err();
  // The metric kind is not part of a description, so the registry accepts a counter and a gauge
  // with equal name, help and labels as the same collector. The cast detects this before a handle
  // of the wrong type is made.
  auto typed = std::dynamic_pointer_cast<detail::Family<T>>(*got);
  if (!typed) {
    return errors::Errorf("collector registered for {} is of another kind", fam->desc().fq_name);
  }
  return typed;
}

// Binds one member of a record to its family: `bind` makes a plain member's series, `bindVec`
// hands a labelled member its family.
template <typename Bind, typename BindVec>
errors::Error BindField(FieldKind kind, void* field, Bind& bind, BindVec& bindVec) {
  // The kind must match the real type of the member behind the untyped pointer, as the casts
  // cannot check it. The metric type is named explicitly because it cannot be deduced from the
  // handle pointer.
  switch (kind) {
    case FieldKind::kCounter:
      return bind.template operator()<prometheus::Counter>(static_cast<Counter*>(field));
    case FieldKind::kGauge:
      return bind.template operator()<prometheus::Gauge>(static_cast<Gauge*>(field));
    case FieldKind::kHistogram:
      return bind.template operator()<prometheus::Histogram>(static_cast<Histogram*>(field));
    case FieldKind::kCounterVec:
      return bindVec.template operator()<prometheus::Counter>(static_cast<CounterVec*>(field));
    case FieldKind::kGaugeVec:
      return bindVec.template operator()<prometheus::Gauge>(static_cast<GaugeVec*>(field));
    case FieldKind::kHistogramVec:
      return bindVec.template operator()<prometheus::Histogram>(static_cast<HistogramVec*>(field));
    case FieldKind::kOther:
      break;
  }
  return {};
}

}  // namespace

// Inserts an underscore where letter case changes or letters meet digits, and keeps a run of
// capitals together. HTTPRequests2xx becomes http_requests_2_xx: the R starts a word because a
// capital precedes it and a small letter follows. Spaces, dashes and dots become underscores.
std::string ToSnakeCase(std::string_view in) {
  std::string_view s = TrimSpace(in);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char b = s[i];
    char o = IsUpper(b) ? static_cast<char>(b - 'A' + 'a') : b;
    if (i + 1 < s.size()) {
      char n = s[i + 1];
      if ((IsUpper(b) && (IsLower(n) || IsDigit(n))) || (IsLower(b) && (IsUpper(n) || IsDigit(n))) ||
          (IsDigit(b) && (IsUpper(n) || IsLower(n)))) {
        // Ends a run of capitals before its last letter, which belongs to the next word: in
        // HTTPServer the underscore goes before the S.
        if (IsUpper(b) && IsLower(n) && i > 0 && IsUpper(s[i - 1])) out += '_';
        out += o;
        // A small letter or a digit at a boundary closes its word. A capital closes one only
        // before a digit, so Ab stays together and A1 becomes a_1.
        if (IsLower(b) || IsDigit(b) || IsDigit(n)) out += '_';
        continue;
      }
    }
    if (b == ' ' || b == '-' || b == '.' || b == '_') {
      out += '_';
    } else {
      out += o;
    }
  }
  return out;
}

// Empty text returns an empty list, which makes the family fall back to its default buckets.
// ".1,.5,1" gives three bounds, while ".1, .5" fails because of the space.
errors::Result<std::vector<double>> ParseBuckets(std::string_view text) {
  std::vector<double> out;
  if (text.empty()) return out;
  for (const auto& piece : SplitComma(text)) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left from an earlier
    // call would look like a failure.
    errno = 0;
    double v = std::strtod(begin, &end);
    // strtod skips leading white space; the strict parse the tag promises does not.
    bool bad = piece.empty() || end != begin + piece.size() || errno == ERANGE ||
               std::isspace(static_cast<unsigned char>(piece[0]));
    if (bad) {
      return errors::Errorf(
          "Could not parse buckets label. Make sure the value is a comma-separated list of floating "
          "points: parsing \"{}\": invalid syntax",
          piece);
    }
    out.push_back(v);
  }
  for (std::size_t i = 1; i < out.size(); ++i) {
    // Written as a negated less-than so that NaN, which compares false with everything, is refused
    // along with equal and falling bounds: "1,1" fails.
    if (!(out[i - 1] < out[i])) {
      return errors::Errorf("histogram buckets must be in increasing order: {} >= {}", out[i - 1],
                            out[i]);
    }
  }
  return out;
}

RecordInfo::RecordInfo(std::string_view name, std::vector<FieldInfo> f)
    : qualified_name(name), fields(std::move(f)) {
  // Keeps what follows the last scope separator: app::HttpMetrics gives HttpMetrics. Metric names
  // derive from this part, so moving a type to another namespace does not rename its metrics.
  auto pos = qualified_name.rfind("::");
  type_name = pos == std::string::npos ? qualified_name : qualified_name.substr(pos + 2);
}

// The registry is declared before the views, which hold references to it, so that it is destroyed
// after them.
struct Manager::Impl {
  std::string srvName;
  std::shared_ptr<Registry> registry;
  std::unique_ptr<WrappingRegisterer> globalView;  // absent with an empty service name
  std::unique_ptr<WrappingRegisterer> srvView;
  logger::Logger log;

  // Without a service name there is nothing to add to global metrics, so they go straight to the
  // registry.
  Registerer& view(bool global) {
    if (!global) return *srvView;
    if (globalView) return *globalView;
    return *registry;
  }
};

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Manager::~Manager() = default;

void Manager::must(const errors::Error& err) {
  precond::CheckNoErr(err, "Unexpected error: {}", err);
}

std::unique_ptr<Manager> NewManager(const std::vector<Option>& opts) {
  ManagerOptions o;
  for (const auto& opt : opts) opt(o);
  auto impl = std::make_unique<Manager::Impl>();
  impl->srvName = o.srvName;
  impl->registry = std::make_shared<Registry>();
  std::string prefix;
  if (!o.srvName.empty()) {
    // Overwrites a service label given by the caller, so the label matches the service name.
    o.globalLabels["service"] = o.srvName;
    impl->globalView = std::make_unique<WrappingRegisterer>(*impl->registry, "", o.globalLabels);
    prefix = o.srvName;
    // Metric names may not contain a dash, so my-svc gives the prefix my_svc_ while the service
    // label keeps my-svc. Other characters are not converted, and a prefix that is not valid in a
    // metric name makes registration fail in the registry.
    for (auto& c : prefix) {
      if (c == '-') c = '_';
    }
    prefix += "_";
  }
  o.labels["service"] = o.srvName;
  // The service view applies both the prefix and the labels. A family http_requests of my-svc is
  // exposed as my_svc_http_requests, although the family's own description keeps the short name.
  impl->srvView = std::make_unique<WrappingRegisterer>(*impl->registry, prefix, o.labels);
  impl->log = o.log.With().Str("library", "gear/metrics").Logger();
  std::unique_ptr<Manager> m(new Manager(std::move(impl)));
  // A C++ program has no language runtime collector; the process collector covers what the
  // runtime can report about itself (CPU, memory, descriptors, threads).
  if (o.registerProcMetrics) {
    // Needs the views in place, so the manager is built first. Process metrics go to the global
    // view and therefore keep their names without the service prefix.
    auto err = m->RegisterGlobal(NewProcessCollector());
    precond::CheckNoErr(err, "Unexpected error: {}", err);
  }
  o.log.Info()
      .Str("service", o.srvName)
      .Str("labels", JoinLabels(o.labels))
      .Msg("Metrics manager initialized");
  return m;
}

const std::string& Manager::ServiceName() const { return impl_->srvName; }
std::shared_ptr<Registry> Manager::Gatherer() const { return impl_->registry; }

errors::Error Manager::Register(std::shared_ptr<Collector> c) {
  return impl_->view(false).Register(std::move(c));
}
// Registers one after the other with no rollback, so collectors ahead of a failing one stay
// registered.
void Manager::MustRegister(const std::vector<std::shared_ptr<Collector>>& cs) {
  for (const auto& c : cs) must(Register(c));
}
bool Manager::Unregister(const Collector& c) { return impl_->view(false).Unregister(c); }
errors::Result<std::shared_ptr<Collector>> Manager::RegisterOrGet(std::shared_ptr<Collector> c) {
  return impl_->view(false).RegisterOrGet(std::move(c));
}
errors::Error Manager::RegisterGlobal(std::shared_ptr<Collector> c) {
  return impl_->view(true).Register(std::move(c));
}
void Manager::MustRegisterGlobal(const std::vector<std::shared_ptr<Collector>>& cs) {
  for (const auto& c : cs) must(RegisterGlobal(c));
}
bool Manager::UnregisterGlobal(const Collector& c) { return impl_->view(true).Unregister(c); }
errors::Result<std::shared_ptr<Collector>> Manager::RegisterOrGetGlobal(
    std::shared_ptr<Collector> c) {
  return impl_->view(true).RegisterOrGet(std::move(c));
}

// Handles records whose labels, if any, get their values at use. label_names are added to the
// labelled members only; a plain member gets a family with no variable labels and its single
// series. Processing stops at the first error, and members handled before it stay registered and
// bound.
errors::Error Manager::registerStruct(bool global, std::string_view op, const RecordInfo& info,
                                      void* record,
                                      const std::vector<std::string>& label_names) {
  if (record == nullptr) {
    return errors::Errorf("{} must be passed pointer, unknown type found (may be nil interface)",
                          op);
  }
  Registerer& reg = impl_->view(global);
  const auto& log = impl_->log;
  // Used for the log line only; each member works out its own namespace below, since tags can
  // differ.
  std::string first_ns = info.fields.empty() ? ToSnakeCase(info.type_name)
                                             : Namespace(info, info.fields.front());
  log.Debug()
      .Str("struct-name", info.qualified_name)
      .Str("namespace", first_ns)
      .Str("labels", fmt::format("{}", fmt::join(label_names, ",")))
      .Msg("Registering metric structure");
  for (const auto& f : info.fields) {
    if (f.kind == FieldKind::kOther) {
      log.Debug().Str("type", f.type_name).Msg("Skipping non-metric type");
      continue;
    }
    std::string ns = Namespace(info, f);
    Desc desc{FullName(ns, f), f.tags.help, {}, {}};
    std::vector<double> buckets;
    if (f.kind == FieldKind::kHistogram || f.kind == FieldKind::kHistogramVec) {
      auto b = ParseBuckets(f.tags.buckets);
      if (!b.ok()) return b.err();
      buckets = std::move(*b);
    }
    bool vec = f.kind == FieldKind::kCounterVec || f.kind == FieldKind::kGaugeVec ||
               f.kind == FieldKind::kHistogramVec;
    if (vec) {
      desc.variable_labels = SplitComma(f.tags.labels);
      // The member's own labels come first: a tag "code,method" with label_names {zone} gives
      // code, method, zone. A name that occurs in both is refused as a duplicate when the family
      // is registered.
      desc.variable_labels.insert(desc.variable_labels.end(), label_names.begin(),
                                  label_names.end());
    }
    log.Debug()
        .Str("field", f.member)
        .Str("type", KindName(f.kind))
        .Str("namespace", ns)
        .Str("name", desc.fq_name)
        .Str("help", f.tags.help)
        .Msg("Created metric");
    // Yields the address of the member inside this record, into which the binding step below
    // writes the handle.
    void* field = f.access(record);
    auto bind = [&]<typename T, typename Handle>(Handle* out) {
      auto fam = RegisterFamily<T>(reg, desc, buckets);
      if (!fam.ok()) return fam.err();
      // With no variable labels the empty label set selects the only series. Creating it now
      // exposes the metric before its first update.
      auto child = (*fam)->GetOrCreate({});
      if (!child.ok()) return child.err();
      *out = Handle(*child, *fam);
      return errors::Error();
    };
    auto bindVec = [&]<typename T, typename Handle>(Handle* out) {
      auto fam = RegisterFamily<T>(reg, desc, buckets);
      if (!fam.ok()) return fam.err();
      *out = Handle(*fam, {});
      return errors::Error();
    };
    if (errors::Error err = BindField(f.kind, field, bind, bindVec)) return err;
  }
  return {};
}

// Handles records that differ only in label values. The label keys become variable labels, so two
// records with zone a and zone b share one family and have a series each. As constant labels they
// would give two descriptions and two families instead. Later records must use the same keys,
// since the registry refuses other label names for a known name.
errors::Error Manager::registerLabeledStruct(bool global, std::string_view op,
                                             const RecordInfo& info, void* record,
                                             const Labels& labels) {
  if (record == nullptr) {
    return errors::Errorf("{} must be passed pointer, unknown type found (may be nil interface)",
                          op);
  }
  Registerer& reg = impl_->view(global);
  const auto& log = impl_->log;
  std::vector<std::string> names;
  for (const auto& [k, v] : labels) names.push_back(k);
  log.Debug()
      .Str("struct-name", info.qualified_name)
      .Str("namespace", ToSnakeCase(info.type_name))
      .Str("labels", JoinLabels(labels))
      .Msg("Registering metric structure");
  for (const auto& f : info.fields) {
    if (f.kind == FieldKind::kOther) {
      log.Debug().Str("type", f.type_name).Msg("Ignoring non-metric type");
      continue;
    }
    std::string ns = Namespace(info, f);
    // Holds the record's label keys, which is all a plain member needs; a labelled member replaces
    // the list below.
    Desc desc{FullName(ns, f), f.tags.help, {}, names};
    std::vector<double> buckets;
    if (f.kind == FieldKind::kHistogram || f.kind == FieldKind::kHistogramVec) {
      auto b = ParseBuckets(f.tags.buckets);
      if (!b.ok()) return b.err();
      buckets = std::move(*b);
    }
    bool vec = f.kind == FieldKind::kCounterVec || f.kind == FieldKind::kGaugeVec ||
               f.kind == FieldKind::kHistogramVec;
    if (vec) {
      // The member's own variable labels stay free; the record's labels are fixed.
      auto own = SplitComma(f.tags.labels);
      own.insert(own.end(), names.begin(), names.end());
      desc.variable_labels = std::move(own);
    }
    log.Debug()
        .Str("field", f.member)
        .Str("type", KindName(f.kind))
        .Str("namespace", ns)
        .Str("name", desc.fq_name)
        .Str("help", f.tags.help)
        .Msg("Created metric");
    void* field = f.access(record);
    auto bind = [&]<typename T, typename Handle>(Handle* out) {
      auto fam = RegisterFamily<T>(reg, desc, buckets);
      if (!fam.ok()) return fam.err();
      // Selects the series with this record's values. Registering again with equal labels finds
      // the same series, so its value carries on.
      auto child = (*fam)->GetOrCreate(labels);
      if (!child.ok()) return child.err();
      *out = Handle(*child, *fam);
      return errors::Error();
    };
    auto bindVec = [&]<typename T, typename Handle>(Handle* out) {
      auto fam = RegisterFamily<T>(reg, desc, buckets);
      if (!fam.ok()) return fam.err();
      *out = Handle(*fam, labels);
      return errors::Error();
    };
    if (errors::Error err = BindField(f.kind, field, bind, bindVec)) return err;
  }
  return {};
}

// Removes whole families, found through the handles in the record and not by name. Series that
// other records hold in the same family disappear from the exposition too. A member without a
// family is passed over, and a family that is already gone is not an error.
errors::Error Manager::unregisterStruct(bool global, const RecordInfo& info, void* record) {
  if (record == nullptr) {
    return errors::Errorf(
        "UnregisterStruct must be passed pointer, unknown type found (may be nil interface)");
  }
  Registerer& reg = impl_->view(global);
  for (const auto& f : info.fields) {
    void* field = f.access(record);
    const Collector* c = nullptr;
    switch (f.kind) {
      case FieldKind::kCounter: c = static_cast<Counter*>(field)->Owner().get(); break;
      case FieldKind::kGauge: c = static_cast<Gauge*>(field)->Owner().get(); break;
      case FieldKind::kHistogram: c = static_cast<Histogram*>(field)->Owner().get(); break;
      case FieldKind::kCounterVec:
        c = static_cast<CounterVec*>(field)->Family().get();
        break;
      case FieldKind::kGaugeVec: c = static_cast<GaugeVec*>(field)->Family().get(); break;
      case FieldKind::kHistogramVec:
        c = static_cast<HistogramVec*>(field)->Family().get();
        break;
      case FieldKind::kOther: break;
    }
    // The family was registered inside a view's wrapper, but the registry compares innermost
    // collectors, so passing the family itself is enough.
    if (c != nullptr) reg.Unregister(*c);
  }
  return {};
}

// Removes only this record's series and leaves the family registered, because records with other
// label values may share it. Plain members are handled; labelled ones reach the last branch and
// are only logged.
errors::Error Manager::unregisterLabeledStruct(bool global, const RecordInfo& info, void* record,
                                               const Labels& labels) {
  if (record == nullptr) {
    return errors::Errorf(
        "UnregisterLabeledMetricStruct must be passed pointer, unknown type found (may be nil "
        "interface)");
  }
  Registerer& reg = impl_->view(global);
  const auto& log = impl_->log;
  log.Debug().Str("namespace", ToSnakeCase(info.type_name)).Msg("Unregistering metric structure");
  std::vector<std::string> names;
  for (const auto& [k, v] : labels) names.push_back(k);
  for (const auto& f : info.fields) {
    void* field = f.access(record);
    std::string ns = Namespace(info, f);
    // Must be built just as in registerLabeledStruct, because the family is found by an equal
    // description and not through the handle.
    Desc desc{FullName(ns, f), f.tags.help, {}, names};
    auto drop = [&]<typename T>() {
      std::vector<double> buckets;
      if constexpr (std::is_same_v<T, prometheus::Histogram>) {
        auto b = ParseBuckets(f.tags.buckets);
        // The same text would have failed at registration, so there is no series to delete.
        if (!b.ok()) return;
        buckets = std::move(*b);
      }
      // Serves as a lookup: RegisterOrGet returns the stored family when the description matches,
      // and Delete then works on the shared one.
      auto fam = RegisterFamily<T>(reg, desc, buckets);
      if (fam.ok()) (*fam)->Delete(labels);
    };
    if (f.kind == FieldKind::kGauge && *static_cast<Gauge*>(field)) {
      drop.template operator()<prometheus::Gauge>();
    } else if (f.kind == FieldKind::kCounter && *static_cast<Counter*>(field)) {
      drop.template operator()<prometheus::Counter>();
    } else if (f.kind == FieldKind::kHistogram && *static_cast<Histogram*>(field)) {
      drop.template operator()<prometheus::Histogram>();
    } else {
      log.Debug().Str("field", f.member).Msg("Skipping unrecognized struct field");
    }
  }
  return {};
}

// The empty bucket list is a placeholder, since counters ignore buckets.
errors::Result<CounterVec> RegisterCounterVec(Registerer& reg, Desc desc) {
  auto fam = RegisterFamily<prometheus::Counter>(reg, std::move(desc), {});
  if (!fam.ok()) return fam.err();
  return CounterVec(*fam, {});
}

// The returned handler holds the gatherer by shared pointer and has its own copies of the counter
// and the logger; errorsView is used only during this call. A failure to register the counter is
// logged and does not stop the handler from being created.
http::Handler NewExpositionHandler(std::shared_ptr<const Gatherer> g, Registerer& errorsView,
                                   const logger::Logger& log) {
  CounterVec errs;
  auto got = RegisterCounterVec(
      errorsView, Desc{"promhttp_metric_handler_errors_total",
                       "Total number of internal errors encountered by the promhttp metric handler.",
                       {},
                       {"cause"}});
  if (got.ok()) {
    errs = *got;
    // Both causes are exposed from the start, at zero.
    errs.With({{"cause", "gathering"}});
    errs.With({{"cause", "encoding"}});
  } else {
    log.Info().Err(got.err()).Msg("error registering metric handler error counter");
  }
  return [g = std::move(g), errs, log](http::ResponseWriter& w, const http::Request& r) {
    ServeExposition(*g, errs, log, w, r);
  };
}

http::Handler Manager::Handler() {
  // A later handler finds the error counter the first one registered and shares it.
  return NewExpositionHandler(impl_->registry, impl_->view(true), impl_->log);
}

// Adapts the plain handler to the signature that returns an error. The result is always empty
// because a failed scrape has already been answered with its own 500 response.
http::HandlerFunc Manager::HandlerFunc() {
  return [h = Handler()](http::RequestContext& c) -> http::HTTPError {
    h(c.Response(), c.Req());
    return {};
  };
}

}  // namespace gear::metrics
