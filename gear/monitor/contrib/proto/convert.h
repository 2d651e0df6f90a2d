#pragma once

// The component model as the host supervisor's monitoring messages (halvex.monitoring.v1).
//
// Pure functions over a ComponentState snapshot; any thread may call them. Enumeration texts map
// to their fixed wire numbers; the empty text is UNSPECIFIED (0), and any text outside the tables
// is UNSPECIFIED too, with a warn record on the process-wide logger. Annotations travel as a
// google.protobuf.Struct; when one of them cannot (a binary value, text that is not UTF-8), all
// annotations of that component are left out with a warn record, and the rest is still sent.
// Include this header only where the messages are built: it pulls in the generated code.

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <optional>
#include <vector>

#include "gear/monitor/state.h"
#include "halvex/monitoring/v1/component_state.pb.h"

namespace gear::monitor::contrib::proto {

namespace pb = ::halvex::monitoring::v1;

pb::ComponentType ComponentTypeToProto(const ComponentType& t);
pb::HealthStatus HealthStatusToProto(const HealthStatus& s);
pb::LifecyclePhase LifecyclePhaseToProto(const LifecyclePhase& p);
pb::LinkType LinkTypeToProto(const LinkType& t);
pb::MetricEntity MetricEntityToProto(const MetricEntity& e);
pb::MetricRateUnit MetricRateUnitToProto(const MetricRateUnit& u);
pb::MetricCategory MetricCategoryToProto(const MetricCategory& c);
pb::MetricType MetricTypeToProto(const MetricType& t);
pb::MetricMeasurement MetricMeasurementToProto(const MetricMeasurement& m);
pb::MetricDurationUnit MetricDurationUnitToProto(const MetricDurationUnit& u);

google::protobuf::RepeatedPtrField<pb::Link> LinksToProto(const std::vector<Link>& links);
pb::MetricDefinition MetricDefinitionToProto(const MetricDefinition& def);
// Absent stays absent; a histogram wins over a scalar; neither: a value with no alternative set.
std::optional<pb::MetricValue> MetricValueToProto(const std::optional<MetricValue>& v);
google::protobuf::RepeatedPtrField<pb::MetricSample> MetricSamplesToProto(
    const std::vector<MetricSample>& samples);
// nullptr for an absent state. Optional parts absent in the state stay absent in the message.
std::unique_ptr<pb::ComponentState> ComponentStateToProto(const ComponentState* s);

}  // namespace gear::monitor::contrib::proto
