/*
 * Builds a protobuf message tree from a ComponentState snapshot. ComponentStateToProto walks the
 * state and calls itself for each child, while smaller converters fill in links, metrics and
 * probes. Enumerations are looked up by name in the generated descriptors, so the only number
 * written down here is the 0 for unspecified. Optional parts are touched through mutable_
 * accessors only when the state has them, because such a call alone marks a message field as
 * present. Annotations pass through two mutually recursive functions that report failure as an
 * error; an unknown text or a failed annotation costs a log record, not the message.
 */
#include "gear/monitor/contrib/proto/convert.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/common.h>

#include <cctype>
#include <string>
#include <utility>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"

namespace gear::monitor::contrib::proto {

namespace {

namespace gpb = google::protobuf;

// "ComponentType" → "COMPONENT_TYPE_".
std::string ValuePrefix(const std::string& enum_name) {
  std::string prefix;
  for (char c : enum_name) {
    // Every upper-case letter after the first character starts a new word, so an acronym is split
    // letter by letter: "REDType" would give "R_E_D_TYPE_". The casts to unsigned char matter
    // because the cctype functions are undefined for negative char values.
    if (std::isupper(static_cast<unsigned char>(c)) && !prefix.empty()) prefix += '_';
    prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return prefix + "_";
}

// The wire value of a text is the enumeration value named prefix + the text in upper case. Only
// lower-case texts of the tables match exactly (and "unspecified" is not a text of any table).
int EnumNumber(const gpb::EnumDescriptor* d, const std::string& text) {
  if (text.empty()) return 0;
  // Upper-casing loses the original spelling, so lower remembers whether the text was acceptable
  // as written. For LifecyclePhase, "terminated" looks up "LIFECYCLE_PHASE_TERMINATED";
  // "Terminated" builds the same name but clears lower, so it skips the lookup and ends in the
  // warning and 0.
  bool lower = text != "unspecified";
  std::string name = ValuePrefix(d->name());
  for (char c : text) {
    lower = lower && (std::islower(static_cast<unsigned char>(c)) ||
                      std::isdigit(static_cast<unsigned char>(c)) || c == '_');
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (lower) {
    if (const gpb::EnumValueDescriptor* v = d->FindValueByName(name)) return v->number();
  }
  logger::Global()
      .Warn()
      .Str("value", text)
      .Msg(fmt::format("unknown {}, falling back to UNSPECIFIED", d->name()));
  return 0;
}

template <typename E>
E Convert(const gpb::EnumDescriptor* d, const std::string& text) {
  // E and d have to name the same enumeration. E is used only in the cast, so a mismatched pair
  // would still compile and yield numbers from the wrong table.
  return static_cast<E>(EnumNumber(d, text));
}

errors::Error CheckUTF8(const std::string& s) {
  // Protobuf string fields must hold valid UTF-8. Testing here turns bad text into an error that
  // can be acted on before the message is serialized; an empty Error means success.
  if (gpb::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()))) return {};
  return errors::Errorf("invalid UTF-8 in string: {:?}", s);
}

errors::Error ToValue(const encoding::json::Value& in, gpb::Value* out);

errors::Error ToStruct(const encoding::json::Value& object, gpb::Struct* out) {
  for (const auto& [key, value] : object.items()) {
    if (auto err = CheckUTF8(key)) return err;
    // The map entry is created before its value is converted, so a failure leaves a partly filled
    // Struct behind. AnnotationsToStruct discards its result in that case.
    if (auto err = ToValue(value, &(*out->mutable_fields())[key])) return err;
  }
  return {};
}

errors::Error ToValue(const encoding::json::Value& in, gpb::Value* out) {
  using T = encoding::json::Value::value_t;
  switch (in.type()) {
    case T::null:
      out->set_null_value(gpb::NULL_VALUE);
      return {};
    case T::boolean:
      out->set_bool_value(in.get<bool>());
      return {};
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      // A protobuf Value has a single number kind, a double, so integers beyond 2^53 can be
      // rounded: 9007199254740993 arrives as 9007199254740992.
      out->set_number_value(in.get<double>());
      return {};
    case T::string: {
      const auto& s = in.get_ref<const std::string&>();
      if (auto err = CheckUTF8(s)) return err;
      out->set_string_value(s);
      return {};
    }
    case T::array:
      for (const auto& item : in) {
        // Each item is appended first and then filled in place. Nested lists and objects recurse
        // as deep as the JSON goes.
        if (auto err = ToValue(item, out->mutable_list_value()->add_values())) return err;
      }
      out->mutable_list_value();  // an empty list is still a list
      return {};
    case T::object:
      return ToStruct(in, out->mutable_struct_value());
    default:
      return errors::Errorf("invalid type: {}", in.type_name());
  }
}

// The annotations as a Struct, or nothing (with a warn record) when one cannot be carried.
std::optional<gpb::Struct> AnnotationsToStruct(const AnnotationMap& annotations,
                                               const std::string& component) {
  gpb::Struct out;
  errors::Error err;
  for (const auto& [key, value] : annotations) {
    err = CheckUTF8(key);
    if (!err) err = ToValue(value, &(*out.mutable_fields())[key]);
    // One failure ends the loop, since a partial set is not returned. err is declared outside the
    // loop so that the warn record can carry the cause.
    if (err) break;
  }
  if (!err) return out;
  logger::Global()
      .Warn()
      .Err(err)
      .Str("component", component)
      .Msg("dropping ComponentState.Annotations: not representable as google.protobuf.Struct");
  return std::nullopt;
}

void SetTimestamp(TimePoint t, gpb::Timestamp* out) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounds down rather than towards zero, because a Timestamp needs nanos from 0 to 999999999 even
  // before the epoch. For -1.5 s this gives -2 seconds and 500000000 nanos, where truncation would
  // give -1 and -500000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out->set_seconds(seconds.count());
  out->set_nanos(static_cast<int>((since_epoch - seconds).count()));
}

void ProbeToProto(const std::optional<Probe>& in, pb::Probe* (pb::Probes::*mutable_probe)(),
                  pb::Probes& out) {
  if (!in) return;
  // The member pointer selects which of the three probe fields to fill. Calling it creates the
  // field, which is why an absent probe has to return before this point.
  pb::Probe* p = (out.*mutable_probe)();
  p->set_ok(in->Ok);
  if (in->Message) p->set_message(*in->Message);
}

}  // namespace

pb::ComponentType ComponentTypeToProto(const ComponentType& t) {
  return Convert<pb::ComponentType>(pb::ComponentType_descriptor(), t);
}
pb::HealthStatus HealthStatusToProto(const HealthStatus& s) {
  return Convert<pb::HealthStatus>(pb::HealthStatus_descriptor(), s);
}
pb::LifecyclePhase LifecyclePhaseToProto(const LifecyclePhase& p) {
  return Convert<pb::LifecyclePhase>(pb::LifecyclePhase_descriptor(), p);
}
pb::LinkType LinkTypeToProto(const LinkType& t) {
  return Convert<pb::LinkType>(pb::LinkType_descriptor(), t);
}
pb::MetricEntity MetricEntityToProto(const MetricEntity& e) {
  return Convert<pb::MetricEntity>(pb::MetricEntity_descriptor(), e);
}
pb::MetricRateUnit MetricRateUnitToProto(const MetricRateUnit& u) {
  return Convert<pb::MetricRateUnit>(pb::MetricRateUnit_descriptor(), u);
}
pb::MetricCategory MetricCategoryToProto(const MetricCategory& c) {
  return Convert<pb::MetricCategory>(pb::MetricCategory_descriptor(), c);
}
pb::MetricType MetricTypeToProto(const MetricType& t) {
  return Convert<pb::MetricType>(pb::MetricType_descriptor(), t);
}
pb::MetricMeasurement MetricMeasurementToProto(const MetricMeasurement& m) {
  return Convert<pb::MetricMeasurement>(pb::MetricMeasurement_descriptor(), m);
}
pb::MetricDurationUnit MetricDurationUnitToProto(const MetricDurationUnit& u) {
  return Convert<pb::MetricDurationUnit>(pb::MetricDurationUnit_descriptor(), u);
}

gpb::RepeatedPtrField<pb::Link> LinksToProto(const std::vector<Link>& links) {
  gpb::RepeatedPtrField<pb::Link> out;
  for (const auto& l : links) {
    pb::Link* p = out.Add();
    p->set_type(LinkTypeToProto(l.Type));
    p->set_title(l.Title);
    p->set_url(l.Url);
  }
  return out;
}

pb::MetricDefinition MetricDefinitionToProto(const MetricDefinition& def) {
  pb::MetricDefinition out;
  out.set_name(def.Name);
  out.set_description(def.Description);
  out.set_entity(MetricEntityToProto(def.Entity));
  out.set_measurement(MetricMeasurementToProto(def.Measurement));
  out.set_duration_unit(MetricDurationUnitToProto(def.DurationUnit));
  // Texts that do not apply to a metric are empty, such as the rate unit of a channel's gauges;
  // they become 0 without a warn record.
  out.set_rate_unit(MetricRateUnitToProto(def.RateUnit));
  out.set_type(MetricTypeToProto(def.Type));
  out.set_category(MetricCategoryToProto(def.Category));
  return out;
}

std::optional<pb::MetricValue> MetricValueToProto(const std::optional<MetricValue>& v) {
  if (!v) return std::nullopt;
  pb::MetricValue out;
  if (v->Histogram) {
    pb::HistogramValue* h = out.mutable_histogram();
    h->set_sample_count(v->Histogram->SampleCount);
    h->set_sample_sum(v->Histogram->SampleSum);
    for (const auto& p : v->Histogram->Percentiles) {
      pb::Percentile* q = h->add_percentiles();
      q->set_quantile(p.Quantile);
      q->set_value(p.Value);
    }
  } else if (v->Scalar) {
    // The test above asks whether a scalar exists, not whether it is nonzero, so a scalar of 0 is
    // still set and differs from a value with no alternative.
    out.set_scalar(*v->Scalar);
  }
  return out;
}

gpb::RepeatedPtrField<pb::MetricSample> MetricSamplesToProto(
    const std::vector<MetricSample>& samples) {
  gpb::RepeatedPtrField<pb::MetricSample> out;
  for (const auto& s : samples) {
    pb::MetricSample* p = out.Add();
    p->mutable_labels()->insert(s.Labels.begin(), s.Labels.end());
    // Without a value the field is left untouched, so the sample carries its labels alone and is
    // not mistaken for a reading of zero.
    if (auto v = MetricValueToProto(s.Value)) *p->mutable_value() = std::move(*v);
  }
  return out;
}

std::unique_ptr<pb::ComponentState> ComponentStateToProto(const ComponentState* s) {
  if (s == nullptr) return nullptr;
  auto out = std::make_unique<pb::ComponentState>();
  out->set_name(s->Name);
  out->set_type(ComponentTypeToProto(s->Type));
  out->set_lifecycle_phase(LifecyclePhaseToProto(s->LifecyclePhase));
  if (s->Health) {
    pb::Health* h = out->mutable_health();
    h->set_status(HealthStatusToProto(s->Health->Status));
    if (s->Health->Message) h->set_message(*s->Health->Message);
    if (s->Health->Score) h->set_score(*s->Health->Score);
  }
  if (s->Probes) {
    // The message is present as soon as the state has Probes, even when all three probes inside
    // are absent.
    pb::Probes& p = *out->mutable_probes();
    ProbeToProto(s->Probes->Startup, &pb::Probes::mutable_startup, p);
    ProbeToProto(s->Probes->Liveness, &pb::Probes::mutable_liveness, p);
    ProbeToProto(s->Probes->Readiness, &pb::Probes::mutable_readiness, p);
  }
  *out->mutable_links() = LinksToProto(s->Links);
  out->mutable_labels()->insert(s->Labels.begin(), s->Labels.end());
  if (s->Description) out->set_description(*s->Description);
  // kZeroTime marks a state without a time; the field is then left unset rather than filled with a
  // made-up instant.
  if (s->Timestamp != kZeroTime) SetTimestamp(s->Timestamp, out->mutable_timestamp());
  if (!s->Annotations.empty()) {
    // A failure here affects this component alone, as parent and children convert their
    // annotations in their own calls. The name is passed along for the warn record.
    if (auto st = AnnotationsToStruct(s->Annotations, s->Name)) {
      *out->mutable_annotations() = std::move(*st);
    }
  }
  // The address of an element is never null, so the result can be dereferenced unchecked. Moving
  // it into the new slot avoids copying a finished subtree again at each level up.
  for (const auto& child : s->Children) {
    *out->add_children() = std::move(*ComponentStateToProto(&child));
  }
  for (const auto& m : s->Metrics) {
    pb::Metric* p = out->add_metrics();
    *p->mutable_definition() = MetricDefinitionToProto(m.Definition);
    *p->mutable_samples() = MetricSamplesToProto(m.Samples);
  }
  return out;
}

}  // namespace gear::monitor::contrib::proto
