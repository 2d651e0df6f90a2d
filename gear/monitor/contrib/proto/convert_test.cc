/*
 * Checks the conversion of the component model into its protobuf messages, both the values
 * produced and the warn records written on the way. The fixture points the logger at a recording
 * writer, and TakeRecords() drains it, so a test can tie log records to the conversions made since
 * the previous drain. The enumeration test runs from one table of texts and numbers; the others
 * build in-memory values, convert them and read the result back field by field. Fields left unset
 * in memory are expected to stay unset in the message.
 */
#include "gear/monitor/contrib/proto/convert.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/logger/test_util.h"

namespace gear::monitor::contrib::proto {
namespace {

// Captures the records of the process-wide logger.
class ConvertTest : public testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so every test starts with its own empty recorder.
  // The JSON format is required because TakeRecords() parses each captured line.
  void SetUp() override {
    logger::NewLogger(logger::WithWriter(rec_), logger::WithFormat("json"),
                      logger::WithJsonKvs(false));
  }

  // Returns what was logged since the last call and empties the recorder. The clearing is what
  // lets a loop expect exactly one record per iteration.
  std::vector<nlohmann::json> TakeRecords() {
    std::vector<nlohmann::json> out;
    // Each captured call has to be one complete JSON document; parse() throws on anything else,
    // which fails the test.
    for (const auto& line : rec_->Calls()) out.push_back(nlohmann::json::parse(line));
    rec_->Clear();
    return out;
  }

  // Created by its initialiser, hence before SetUp() hands it to the logger.
  std::shared_ptr<logger::RecordingWriter> rec_ = std::make_shared<logger::RecordingWriter>();
};

using ToNumber = std::function<int(const std::string&)>;
// Converters return different enum types; wrapping each as text to int lets them share one table
// column. The lambda captures a plain function pointer by value, so the result stays valid after
// As() returns.
template <typename E>
ToNumber As(E (*convert)(const std::string&)) {
  return [convert](const std::string& text) { return static_cast<int>(convert(text)); };
}

// One row per enumeration. kind is the name expected inside the warn message. values must not be
// empty, and its first text must begin with a lower-case letter, because the rejected spellings
// are derived from values[0].
struct EnumTable {
  std::string kind;
  ToNumber convert;
  std::vector<std::pair<std::string, int>> values;
};

// The expected numbers are literals rather than enum names, so a changed number in the conversion
// fails here. A constant added to enums.h needs an entry in its row to be covered.
TEST_F(ConvertTest, EnumerationsHaveTheirWireNumbers) {
  const EnumTable tables[] = {
      {"HealthStatus",
       As(HealthStatusToProto),
       {{"healthy", 100}, {"warning", 200}, {"degraded", 300}, {"critical", 400}, {"down", 500}}},
      {"LifecyclePhase",
       As(LifecyclePhaseToProto),
       {{"initializing", 100}, {"running", 200}, {"terminating", 300}, {"terminated", 400}}},
      {"LinkType",
       As(LinkTypeToProto),
       {{"dashboard", 1},
        {"logs", 2},
        {"traces", 3},
        {"documentation", 4},
        {"runbook", 5},
        {"source_code", 6},
        {"ticket", 7},
        {"alerting", 8},
        {"external", 9}}},
      {"MetricType", As(MetricTypeToProto), {{"gauge", 1}, {"counter", 2}, {"histogram", 3}}},
      {"MetricMeasurement",
       As(MetricMeasurementToProto),
       {{"count", 1}, {"duration", 2}, {"size", 3}, {"ratio", 4}}},
      {"MetricRateUnit",
       As(MetricRateUnitToProto),
       {{"per_second", 1}, {"per_minute", 2}, {"per_hour", 3}}},
      {"MetricCategory",
       As(MetricCategoryToProto),
       {{"utilization", 1},
        {"saturation", 2},
        {"errors", 3},
        {"latency", 4},
        {"traffic", 5},
        {"availability", 6}}},
      {"MetricDurationUnit",
       As(MetricDurationUnitToProto),
       {{"nanoseconds", 1},
        {"microseconds", 2},
        {"milliseconds", 3},
        {"seconds", 4},
        {"minutes", 5},
        {"hours", 6}}},
      {"MetricEntity",
       As(MetricEntityToProto),
       {{"requests", 1},      {"queries", 2},   {"flows", 10},      {"connections", 11},
        {"packets", 12},      {"bytes", 13},    {"reads", 20},      {"writes", 21},
        {"transactions", 22}, {"records", 23},  {"messages", 30},   {"events", 31},
        {"logs", 32},         {"tasks", 40},    {"operations", 41}, {"batches", 42},
        {"items", 50},        {"data", 51},     {"blocks", 52},     {"replicas", 53},
        {"snapshots", 54},    {"threads", 60},  {"processes", 61},  {"runtime_tasks", 62},
        {"locks", 63},        {"sessions", 70}, {"users", 71},      {"clients", 72},
        {"errors", 80},       {"spans", 81},    {"alerts", 82}}},
      {"ComponentType",
       As(ComponentTypeToProto),
       {{"generic", 1},
        {"group", 2},
        {"backend", 100},
        {"frontend", 101},
        {"cluster", 102},
        {"node", 103},
        {"agent", 104},
        {"capability", 105},
        {"receiver", 200},
        {"filter", 201},
        {"processor", 202},
        {"poller", 203},
        {"scheduler", 204},
        {"orchestrator", 205},
        {"sender", 206},
        {"proxy", 207},
        {"router", 208},
        {"worker", 209},
        {"channel", 210},
        {"buffer", 211},
        {"sink", 212},
        {"connection", 213},
        {"reconciler", 214},
        {"event_loop", 215},
        {"config_manager", 216},
        {"supervisor", 217},
        {"cache", 300},
        {"queue", 301},
        {"database", 302},
        {"object_storage", 303},
        {"timeseries_database", 304},
        {"key_value_store", 305},
        {"document_database", 306},
        {"search_index", 307},
        {"stream", 308},
        {"memory", 400},
        {"disk", 401},
        {"filesystem", 402},
        {"network", 403},
        {"cpu", 404},
        {"gpu", 405},
        {"server", 500},
        {"vm", 501},
        {"container", 502},
        {"pod", 503},
        {"namespace", 504},
        {"jail", 505},
        {"lambda", 506},
        {"load_balancer", 600},
        {"firewall", 601},
        {"vpn", 602},
        {"switch", 603},
        {"physical_router", 604},
        {"dns", 605},
        {"cdn", 606},
        {"external_api", 700},
        {"cloud_service", 701},
        {"saas", 702},
        {"config", 800},
        {"schema", 801},
        {"certificate", 802},
        {"credential", 803}}},
  };
  for (const auto& t : tables) {
    for (const auto& [text, number] : t.values) EXPECT_EQ(t.convert(text), number) << text;
    // The empty text gives 0 like an unknown one, but it counts as "not set" and must not be
    // logged.
    EXPECT_EQ(t.convert(""), 0) << t.kind;
    // Covers all the calls above for this row, known texts and empty text alike, and leaves the
    // recorder empty for the per-call counts below.
    EXPECT_TRUE(TakeRecords().empty()) << t.kind;

    // Exact, case-sensitive: anything else is UNSPECIFIED with one warn record per call.
    std::string capitalised = t.values[0].first;
    capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
    std::string upper = t.values[0].first;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // For "healthy" the rejected texts are "Healthy", "HEALTHY", "unspecified" and "healthy" with
    // a trailing space: no case folding, no trimming, and no spelling that names the zero value.
    for (const std::string& text :
         {capitalised, upper, std::string("unspecified"), t.values[0].first + " "}) {
      EXPECT_EQ(t.convert(text), 0) << text;
      const auto records = TakeRecords();
      // Has to be fatal, because the lines after it index records[0].
      ASSERT_EQ(records.size(), 1u) << text;
      EXPECT_EQ(records[0]["l"], "warn");
      EXPECT_EQ(records[0]["value"], text);
      EXPECT_EQ(records[0]["m"], "unknown " + t.kind + ", falling back to UNSPECIFIED");
    }
  }
}

// Converts one well-filled component with two sparse children, so copied fields and absent fields
// are both checked in a single tree.
TEST_F(ConvertTest, ComponentStateParts) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The probes cover three situations: startup fails with a message, liveness passes without one,
  // readiness is missing. The health carries a status only. Designated initialisers must keep the
  // order in which ComponentState declares its fields.
  ComponentState s{.Name = "lb",
                   .Type = kTypeLoadBalancer,
                   .LifecyclePhase = kLifecycleRunning,
                   .Health = Health{kHealthDegraded, {}, {}},
                   .Probes = Probes{Probe{false, "lb initializing"}, Probe{true, {}}, {}},
                   .Links = {{kLinkRunbook, "Runbook", "https://runbook"}},
                   .Labels = {{"zone", "a"}},
                   .Description = "front door",
                   .Annotations = {{"owner", "netops"},
                                   {"limits", {{"max", 5}, {"tags", {"x", nullptr, true}}}}},
                   .Timestamp = TimePoint(seconds(1700000000) + nanoseconds(5))};
  // "LoadBalancer" is not the known text "load_balancer", so c1 converts to type 0 and logs a
  // warning. c2 sets no type at all, which also gives 0 but silently.
  s.Children = {ComponentState{.Name = "c1", .Type = "LoadBalancer"},
                ComponentState{.Name = "c2", .Health = Health{kHealthWarning, "slow", 0.8f}}};
  // The last text of the definition, the duration unit, is empty: it must arrive as 0 without a
  // log record.
  s.Metrics = {MetricSnapshot{{"rate", "Operations rate", kEntityRequests, kMetricTypeGauge,
                               kMeasurementCount, kRatePerSecond, kCategoryTraffic, ""},
                              {MetricSample{{{"k", "v"}}, MetricValue{2.5, {}}}}}};

  const auto m = ComponentStateToProto(&s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name(), "lb");
  EXPECT_EQ(m->type(), 600);
  EXPECT_EQ(m->lifecycle_phase(), 200);
  EXPECT_EQ(m->health().status(), 300);
  // The in-memory defaults are not applied on the wire.
  EXPECT_FALSE(m->health().has_score());
  EXPECT_FALSE(m->health().has_message());
  EXPECT_FALSE(m->probes().startup().ok());
  // Reading an unset submessage yields ok() == false as well, so it is this message that shows the
  // startup probe was really carried over.
  EXPECT_EQ(m->probes().startup().message(), "lb initializing");
  EXPECT_TRUE(m->probes().liveness().ok());
  EXPECT_FALSE(m->probes().liveness().has_message());
  // A missing probe stays missing instead of turning into a failed one.
  EXPECT_FALSE(m->probes().has_readiness());
  ASSERT_EQ(m->links_size(), 1);
  EXPECT_EQ(m->links(0).type(), 5);
  EXPECT_EQ(m->links(0).url(), "https://runbook");
  EXPECT_EQ(m->labels().at("zone"), "a");
  EXPECT_EQ(m->description(), "front door");
  EXPECT_EQ(m->timestamp().seconds(), 1700000000);
  // The time point is split into whole seconds and the remaining nanoseconds: 1700000000 s + 5 ns
  // gives the pair (1700000000, 5).
  EXPECT_EQ(m->timestamp().nanos(), 5);
  const auto& fields = m->annotations().fields();
  EXPECT_EQ(fields.at("owner").string_value(), "netops");
  const auto& limits = fields.at("limits").struct_value().fields();
  // google.protobuf.Struct has a single number kind, a double, so the integer 5 comes back through
  // number_value().
  EXPECT_EQ(limits.at("max").number_value(), 5);
  ASSERT_EQ(limits.at("tags").list_value().values_size(), 3);
  // A JSON null is kept as an explicit list element, so the list still has 3 entries and true
  // stays at index 2.
  EXPECT_TRUE(limits.at("tags").list_value().values(1).has_null_value());
  EXPECT_TRUE(limits.at("tags").list_value().values(2).bool_value());

  ASSERT_EQ(m->children_size(), 2);
  EXPECT_EQ(m->children(0).type(), 0);
  // c1 sets only a name and a type. Each optional part has to be absent rather than present with
  // default content, so a reader can tell "not reported" from a real value.
  EXPECT_FALSE(m->children(0).has_health());
  EXPECT_FALSE(m->children(0).has_probes());
  EXPECT_FALSE(m->children(0).has_description());
  EXPECT_FALSE(m->children(0).has_timestamp());
  EXPECT_FALSE(m->children(0).has_annotations());
  EXPECT_EQ(m->children(1).health().status(), 200);
  EXPECT_EQ(m->children(1).health().message(), "slow");
  // 0.8 has no exact binary form, hence the comparison with a float tolerance.
  EXPECT_FLOAT_EQ(m->children(1).health().score(), 0.8f);

  ASSERT_EQ(m->metrics_size(), 1);
  const auto& def = m->metrics(0).definition();
  EXPECT_EQ(def.name(), "rate");
  EXPECT_EQ(def.description(), "Operations rate");
  EXPECT_EQ(def.entity(), 1);
  EXPECT_EQ(def.type(), 1);
  EXPECT_EQ(def.measurement(), 1);
  EXPECT_EQ(def.rate_unit(), 1);
  EXPECT_EQ(def.category(), 5);
  EXPECT_EQ(def.duration_unit(), 0);
  EXPECT_EQ(m->metrics(0).samples(0).labels().at("k"), "v");
  EXPECT_EQ(m->metrics(0).samples(0).value().scalar(), 2.5);

  // The child's type was the only unknown text.
  const auto records = TakeRecords();
  // One record for the whole tree also proves that the empty texts, such as c2's type and the
  // metric's duration unit, were not reported.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["value"], "LoadBalancer");

  // A null state converts to a null message, so callers have to check the result before using it.
  EXPECT_EQ(ComponentStateToProto(nullptr), nullptr);
}

// Annotations are converted all or nothing: one entry that cannot be represented removes the whole
// field, while the other fields of the component still arrive.
TEST_F(ConvertTest, UnrepresentableAnnotationsAreDropped) {
  struct Case {
    const char* name;
    AnnotationMap annotations;
    std::string error;
  };
  // The first case pairs a valid entry, "ok", with a bad one to show that the valid entry goes
  // too. The byte 0xff never occurs in UTF-8; the other two strings are sequences cut off before
  // their last byte. The expected errors show the offending bytes as \x escapes, which keeps the
  // log line itself valid text.
  const Case cases[] = {
      {"invalid UTF-8 in a value",
       {{"ok", 1}, {"bad", "\xff"}},
       "invalid UTF-8 in string: \"\\xff\""},
      {"invalid UTF-8 in a nested key",
       {{"o", {{"\xc3", 1}}}},
       "invalid UTF-8 in string: \"\\xc3\""},
      {"invalid UTF-8 in a key", {{"\xe2\x82", 1}}, "invalid UTF-8 in string: \"\\xe2\\x82\""},
      {"binary value", {{"blob", encoding::json::Value::binary({1, 2})}}, "invalid type: binary"},
  };
  for (const auto& c : cases) {
    ComponentState s{.Name = "writer", .Type = kTypeSink, .Annotations = c.annotations};
    const auto m = ComponentStateToProto(&s);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->has_annotations()) << c.name;
    EXPECT_EQ(m->type(), 212) << "the rest is converted";
    const auto records = TakeRecords();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["l"], "warn");
    // The record names the component, so the dropped annotations can be traced to their source.
    EXPECT_EQ(records[0]["component"], "writer");
    EXPECT_EQ(records[0]["error"], c.error) << c.name;
    EXPECT_EQ(records[0]["m"],
              "dropping ComponentState.Annotations: not representable as google.protobuf.Struct");
  }
}

// An absent value, a value with nothing in it and a value with content are three different
// results, and a histogram takes precedence over a scalar.
TEST_F(ConvertTest, MetricValues) {
  const HistogramValue h{3, 4.5, {{0.5, 1}, {0.99, 2}}};
  struct Case {
    const char* name;
    std::optional<MetricValue> in;
    bool present;
    pb::MetricValue::ValueCase want;
  };
  // "neither" still yields a message, only with its oneof unset. "histogram wins" sets both 1.5
  // and h, and just the histogram may be converted because a oneof holds one member at a time.
  const Case cases[] = {
      {"absent", std::nullopt, false, pb::MetricValue::VALUE_NOT_SET},
      {"neither", MetricValue{}, true, pb::MetricValue::VALUE_NOT_SET},
      {"scalar", MetricValue{1.5, {}}, true, pb::MetricValue::kScalar},
      {"histogram wins", MetricValue{1.5, h}, true, pb::MetricValue::kHistogram},
  };
  for (const auto& c : cases) {
    const auto v = MetricValueToProto(c.in);
    ASSERT_EQ(v.has_value(), c.present) << c.name;
    // The "absent" case has no message, and dereferencing an empty optional is undefined.
    if (v) {
      EXPECT_EQ(v->value_case(), c.want) << c.name;
    }
  }
  // The table compares only which member is set; this converts the same input again to check the
  // histogram's contents and the order of its percentiles.
  const auto v = MetricValueToProto(MetricValue{1.5, h});
  EXPECT_EQ(v->histogram().sample_count(), 3u);
  EXPECT_EQ(v->histogram().sample_sum(), 4.5);
  ASSERT_EQ(v->histogram().percentiles_size(), 2);
  EXPECT_EQ(v->histogram().percentiles(1).quantile(), 0.99);
  EXPECT_EQ(v->histogram().percentiles(1).value(), 2);

  const auto samples =
      MetricSamplesToProto({MetricSample{}, MetricSample{{}, MetricValue{7.0, {}}}});
  // A sample without a value is kept, not skipped, so the output has the same length and positions
  // as the input.
  ASSERT_EQ(samples.size(), 2);
  EXPECT_FALSE(samples[0].has_value());
  EXPECT_EQ(samples[1].value().scalar(), 7);
  EXPECT_TRUE(LinksToProto({}).empty());
}

}  // namespace
}  // namespace gear::monitor::contrib::proto
