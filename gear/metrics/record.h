#pragma once

// Metric records: plain structs whose members are metric handles, declared once with the help
// text and tags of each member. Metric names are derived from the record's type name and the
// member names by the metrics manager; they are never spelled out.
//
//   struct ClientControlMetrics {
//     gear::metrics::Gauge Connected;
//     gear::metrics::Counter ConnectsTotal;
//     gear::metrics::Histogram RttSeconds;
//   };
//   GEAR_METRIC_RECORD(ClientControlMetrics,
//       (Connected, help("gRPC control stream is connected")),
//       (ConnectsTotal, help("gRPC control stream connection attempts")),
//       (RttSeconds, help("Keepalive round trip"), buckets("0.01,0.1,1")));
//
// Use the macro in the namespace of the record, after its definition. Tags: help(text),
// name(text: replaces the derived member name), namespace_(text: replaces the namespace derived
// from the type name), labels("a,b": variable labels of a family member in plain registration),
// buckets("0.5,1,2": histogram bucket upper bounds). Members not listed take no part.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "gear/metrics/metric.h"

namespace gear::metrics {

enum class FieldKind {
  kCounter,
  kGauge,
  kHistogram,
  kCounterVec,
  kGaugeVec,
  kHistogramVec,
  kOther,
};

struct FieldTags {
  std::string help;
  std::string name;
  std::string ns;  // the `namespace` tag
  bool has_ns = false;
  std::string labels;
  std::string buckets;
};

// One listed member: its name, kind, tags and how to reach it inside a record.
struct FieldInfo {
  std::string member;
  FieldKind kind = FieldKind::kOther;
  std::string type_name;  // mangled member type, for log records about skipped members
  FieldTags tags;
  std::function<void*(void* record)> access;
};

// What the manager knows about a record type.
struct RecordInfo {
  RecordInfo(std::string_view type_name, std::vector<FieldInfo> fields);
  std::string qualified_name;  // as written in the declaration
  std::string type_name;       // without namespace qualification
  std::vector<FieldInfo> fields;
};

namespace tags {
struct Tag {
  void (*apply)(FieldTags&, std::string_view);
  std::string_view value;
};
inline Tag help(std::string_view v) {
  return {[](FieldTags& t, std::string_view s) { t.help = s; }, v};
}
inline Tag name(std::string_view v) {
  return {[](FieldTags& t, std::string_view s) { t.name = s; }, v};
}
inline Tag namespace_(std::string_view v) {
  return {[](FieldTags& t, std::string_view s) {
            t.ns = s;
            t.has_ns = true;
          },
          v};
}
inline Tag labels(std::string_view v) {
  return {[](FieldTags& t, std::string_view s) { t.labels = s; }, v};
}
inline Tag buckets(std::string_view v) {
  return {[](FieldTags& t, std::string_view s) { t.buckets = s; }, v};
}
}  // namespace tags

namespace detail {

template <typename M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, Counter>) return FieldKind::kCounter;
  if constexpr (std::is_same_v<M, Gauge>) return FieldKind::kGauge;
  if constexpr (std::is_same_v<M, Histogram>) return FieldKind::kHistogram;
  if constexpr (std::is_same_v<M, CounterVec>) return FieldKind::kCounterVec;
  if constexpr (std::is_same_v<M, GaugeVec>) return FieldKind::kGaugeVec;
  if constexpr (std::is_same_v<M, HistogramVec>) return FieldKind::kHistogramVec;
  return FieldKind::kOther;
}

template <typename R, typename M, typename... Tags>
FieldInfo MakeField(std::string_view member, M R::*ptr, Tags... tag_list) {
  FieldInfo f;
  f.member = std::string(member);
  f.kind = KindOf<M>();
  f.type_name = typeid(M).name();
  (tag_list.apply(f.tags, tag_list.value), ...);
  f.access = [ptr](void* record) -> void* { return &(static_cast<R*>(record)->*ptr); };
  return f;
}

}  // namespace detail

// The record description of T, declared by GEAR_METRIC_RECORD (found by argument-dependent lookup).
template <typename T>
const RecordInfo& RecordInfoOf() {
  return GearMetricRecordInfo(static_cast<const T*>(nullptr));
}

template <typename T>
concept MetricRecord = requires { GearMetricRecordInfo(static_cast<const T*>(nullptr)); };

}  // namespace gear::metrics

// Preprocessor iteration over the member tuples (up to 256 of them).
#define GEAR_PP_PARENS ()
#define GEAR_PP_EXPAND(...) GEAR_PP_EXPAND4(GEAR_PP_EXPAND4(GEAR_PP_EXPAND4(GEAR_PP_EXPAND4(__VA_ARGS__))))
#define GEAR_PP_EXPAND4(...) GEAR_PP_EXPAND3(GEAR_PP_EXPAND3(GEAR_PP_EXPAND3(GEAR_PP_EXPAND3(__VA_ARGS__))))
#define GEAR_PP_EXPAND3(...) GEAR_PP_EXPAND2(GEAR_PP_EXPAND2(GEAR_PP_EXPAND2(GEAR_PP_EXPAND2(__VA_ARGS__))))
#define GEAR_PP_EXPAND2(...) GEAR_PP_EXPAND1(GEAR_PP_EXPAND1(GEAR_PP_EXPAND1(GEAR_PP_EXPAND1(__VA_ARGS__))))
#define GEAR_PP_EXPAND1(...) __VA_ARGS__
#define GEAR_PP_FOR_EACH(macro, data, ...) \
  __VA_OPT__(GEAR_PP_EXPAND(GEAR_PP_FOR_EACH_HELPER(macro, data, __VA_ARGS__)))
#define GEAR_PP_FOR_EACH_HELPER(macro, data, a1, ...) \
  macro(data, a1) __VA_OPT__(, GEAR_PP_FOR_EACH_AGAIN GEAR_PP_PARENS(macro, data, __VA_ARGS__))
#define GEAR_PP_FOR_EACH_AGAIN() GEAR_PP_FOR_EACH_HELPER
#define GEAR_PP_REM(...) __VA_ARGS__
#define GEAR_PP_CALL(m, args) m args

#define GEAR_METRIC_FIELD_IMPL(T, m, ...)                                  \
  ::gear::metrics::detail::MakeField(#m, &T::m __VA_OPT__(, ) __VA_ARGS__)
#define GEAR_METRIC_FIELD_ENTRY(T, tuple) \
  GEAR_PP_CALL(GEAR_METRIC_FIELD_IMPL, (T, GEAR_PP_REM tuple))

#define GEAR_METRIC_RECORD(T, ...)                                                       \
  [[maybe_unused]] inline const ::gear::metrics::RecordInfo& GearMetricRecordInfo(       \
      const T*) {                                                                        \
    using namespace ::gear::metrics::tags;                                               \
    static const ::gear::metrics::RecordInfo info(                                       \
        #T, {GEAR_PP_FOR_EACH(GEAR_METRIC_FIELD_ENTRY, T, __VA_ARGS__)});                \
    return info;                                                                         \
  }                                                                                      \
  static_assert(true, "GEAR_METRIC_RECORD needs a trailing semicolon")
