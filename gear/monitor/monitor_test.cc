/*
 * Exercises the component model from single health values up to whole state trees: normalising and
 * capping health, combining children in groups, channel and RED components, rate calculation,
 * collector names and the rendering of a tree. Most tests walk a table of cases and print the
 * case's name or input on failure. Evaluation times are passed in as offsets from the fixed kT0,
 * so rates come out as exact numbers without sleeping. Where a component compares two evaluations,
 * the order of the Status calls matters, since the first one sets the baseline. The last tree test
 * runs writers against a reader and checks exact totals after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gear/metrics/collector.h"
#include "gear/monitor/channel.h"
#include "gear/monitor/group.h"
#include "gear/monitor/red.h"
#include "gear/monitor/state.h"

namespace gear::monitor {

// Found by gtest through argument-dependent lookup.
void PrintTo(const Health& h, std::ostream* os) {
  *os << "{" << h.Status << ", " << h.Message.value_or("<none>") << ", "
      << (h.Score ? std::to_string(*h.Score) : "<none>") << "}";
}

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant, 50 times 365 days after the clock's epoch. The value itself does not matter,
// just the offsets added to it.
const TimePoint kT0 = TimePoint(std::chrono::hours(24 * 365 * 50));

// Fails by exception when a collector describes nothing, because at(0) checks the range.
std::string CollectorName(const Metric& m) { return m.Collector()->Describe().at(0).fq_name; }

std::shared_ptr<MutableComponent> Leaf(const std::string& name, std::optional<Health> health,
                                       LifecyclePhase phase = kLifecycleRunning) {
  auto c = NewMutableComponent(name, kTypeWorker);
  // Without a value the component keeps no health at all, which the group tests treat as a case of
  // its own, distinct from a Health with empty fields.
  if (health) c->SetHealth(*health);
  c->SetLifecyclePhase(phase);
  return c;
}

// Whichever of status and score is missing is derived from the other; with neither, or with no
// health at all, the result is healthy with 1.0. The two directions are not inverse: warning gives
// 0.75, yet 0.85 also gives warning. An unknown status is kept and scores 1.0.
TEST(HealthTest, NormalizeFillsScoreOrStatus) {
  struct Case {
    std::optional<Health> in;
    Health want;
  };
  const Case cases[] = {
      {std::nullopt, {kHealthHealthy, {}, 1.0f}},
      {Health{kHealthWarning, "m", {}}, {kHealthWarning, "m", 0.75f}},
      {Health{kHealthDown, {}, {}}, {kHealthDown, {}, 0.0f}},
      {Health{"", {}, 0.85f}, {kHealthWarning, {}, 0.85f}},
      {Health{"", {}, 0.1f}, {kHealthCritical, {}, 0.1f}},
      {Health{"", {}, {}}, {kHealthHealthy, {}, 1.0f}},
      {Health{"odd", {}, {}}, {"odd", {}, 1.0f}},
      // Both present: unchanged, even when they disagree.
      {Health{kHealthHealthy, {}, 0.0f}, {kHealthHealthy, {}, 0.0f}},
  };
  for (const auto& c : cases) {
    // GetStatus takes a pointer, so an absent health is passed as null and not dereferenced.
    EXPECT_EQ(normalizeHealth(c.in), c.want) << GetStatus(c.in ? &*c.in : nullptr);
  }
}

TEST(HealthTest, ScoreToStatusAndSeverity) {
  struct Case {
    double score;
    HealthStatus want;
  };
  for (const Case& c :
       {Case{1.0, kHealthHealthy}, Case{0.95, kHealthHealthy}, Case{0.949, kHealthWarning},
        Case{0.8, kHealthWarning}, Case{0.5, kHealthDegraded}, Case{0.2, kHealthDegraded},
        Case{0.19, kHealthCritical}, Case{0.0, kHealthCritical}}) {
    EXPECT_EQ(HealthStatusFromScore(c.score), c.want) << c.score;
  }
  // Unknown statuses rank below healthy, which is why a cap leaves them alone in the next test.
  EXPECT_LT(Severity("unknown"), Severity(kHealthHealthy));
  EXPECT_LT(Severity(kHealthCritical), Severity(kHealthDown));
}

// A status more severe than the cap is replaced by the cap, takes the cap's score and gets a
// message naming both, with the old message appended if there was one. A score of 0.3 first
// resolves to degraded, then becomes warning with 0.75. Otherwise the input comes back as it was,
// with missing fields still missing. An empty cap means no cap.
TEST(HealthTest, CapHealthSeverity) {
  struct Case {
    const char* name;
    ComponentStatus in;
    HealthStatus cap;
    ComponentStatus want;
  };
  // One failing probe and two unset ones, to show that capping touches the health alone and passes
  // the probes through.
  const Probes failing{Probe{false, "x"}, {}, {}};
  const Case cases[] = {
      {"critical with message", HealthOnly({kHealthCritical, "disk", {}}), kHealthWarning,
       HealthOnly({kHealthWarning, "capped from critical to warning: disk", 0.75f})},
      {"critical without message keeps probes",
       {Health{kHealthCritical, {}, 0.05f}, failing},
       kHealthWarning,
       {Health{kHealthWarning, "capped from critical to warning", 0.75f}, failing}},
      {"status from score", HealthOnly({"", {}, 0.3f}), kHealthWarning,
       HealthOnly({kHealthWarning, "capped from degraded to warning", 0.75f})},
      {"healthy unchanged, not normalised", HealthOnly({kHealthHealthy, {}, {}}), kHealthWarning,
       HealthOnly({kHealthHealthy, {}, {}})},
      {"equal severity unchanged", HealthOnly({kHealthWarning, {}, {}}), kHealthWarning,
       HealthOnly({kHealthWarning, {}, {}})},
      {"unknown status never exceeds", HealthOnly({"odd", {}, {}}), kHealthHealthy,
       HealthOnly({"odd", {}, {}})},
      {"unknown cap scores 1", HealthOnly({kHealthDown, {}, {}}), "odd",
       HealthOnly({"odd", "capped from down to odd", 1.0f})},
      {"no health unchanged", {std::nullopt, failing}, kHealthHealthy, {std::nullopt, failing}},
      {"empty cap", HealthOnly({kHealthDown, {}, {}}), "", HealthOnly({kHealthDown, {}, {}})},
  };
  for (const auto& c : cases) EXPECT_EQ(capHealthSeverity(c.in, c.cap), c.want) << c.name;
}

// With no probes in the status, the phase decides them: initializing fails the first and third,
// terminating the third, terminated the second and third. An empty phase counts as running. The
// message is the component's name followed by the phase.
TEST(HealthTest, EffectiveProbesFromPhase) {
  const Probe ok{true, {}};
  struct Case {
    LifecyclePhase phase;
    Probes want;
  };
  const Case cases[] = {
      {kLifecycleInitializing,
       {Probe{false, "w initializing"}, ok, Probe{false, "w initializing"}}},
      {kLifecycleRunning, {ok, ok, ok}},
      {kLifecycleTerminating, {ok, ok, Probe{false, "w terminating"}}},
      {kLifecycleTerminated, {ok, Probe{false, "w terminated"}, Probe{false, "w terminated"}}},
      {"", {ok, ok, ok}},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveProbes({}, "w", c.phase), c.want) << c.phase;
  // Probes of the status itself win over the phase.
  const Probes own{Probe{false, "own"}, {}, ok};
  // The status's probes are taken as a whole: the unset middle one stays unset and is not filled
  // in from the terminated phase, which would have made it fail.
  EXPECT_EQ(EffectiveProbes({std::nullopt, own}, "w", kLifecycleTerminated), own);
}

TEST(HealthTest, AggregateKeepsFirstFailurePerProbe) {
  Probes agg = AllProbesOk();
  andAggregateProbes(agg, {Probe{true, {}}, Probe{false, "a"}, Probe{true, {}}});
  andAggregateProbes(agg, {Probe{false, "b"}, Probe{false, "b"}, std::nullopt});
  andAggregateProbes(agg, {Probe{false, "c"}, Probe{true, {}}, Probe{false, "c"}});
  // The first probe fails with "b" and ignores the later "c"; the second keeps "a" over "b". The
  // third already fails at the unset probe of the second call, which carries no message, so "c"
  // comes too late.
  EXPECT_EQ(agg, (Probes{Probe{false, "b"}, Probe{false, "a"}, Probe{false, {}}}));
}

// Children's health is normalised before comparison, so a critical child without a score yields
// 0.1. A child replaces the group's starting value only if it is more severe, which is why a
// healthy group has no score although a normalised healthy child would have 1.0, and why "m1" wins
// over the equally severe "m2".
TEST(GroupTest, StatusIsMostSevereChildAndProbesCombine) {
  struct Case {
    const char* name;
    std::vector<ComponentPtr> children;
    Health want;
    Probes want_probes;
  };
  const Probe ok{true, {}};
  const Case cases[] = {
      {"no children", {}, {kHealthHealthy, {}, {}}, {ok, ok, ok}},
      {"first of equal severity wins",
       {Leaf("a", Health{kHealthHealthy, {}, {}}), Leaf("b", Health{kHealthCritical, "m1", {}}),
        Leaf("c", Health{kHealthCritical, "m2", {}})},
       {kHealthCritical, "m1", 0.1f},
       {ok, ok, ok}},
      {"child health normalised",
       {Leaf("a", Health{kHealthWarning, {}, {}}), Leaf("b", Health{"", {}, 0.3f})},
       {kHealthDegraded, {}, 0.3f},
       {ok, ok, ok}},
      {"child without health counts as healthy",
       {Leaf("a", std::nullopt)},
       {kHealthHealthy, {}, {}},
       {ok, ok, ok}},
      {"initializing child fails startup",
       {Leaf("db", Health{kHealthHealthy, {}, {}}, kLifecycleInitializing)},
       {kHealthHealthy, {}, {}},
       {Probe{false, "db initializing"}, ok, Probe{false, "db initializing"}}},
  };
  for (const auto& c : cases) {
    auto g = NewGroup("g");
    // Children are added in table order, which the tie between equal severities depends on.
    g->AddChild(c.children);
    const ComponentStatus s = g->Status(kT0);
    EXPECT_EQ(s.Health, c.want) << c.name;
    EXPECT_EQ(s.Probes, c.want_probes) << c.name;
    // Holds for the initializing child too: a child that is still starting shows in the group's
    // probes, not in its phase.
    EXPECT_EQ(g->Lifecycle(), kLifecycleRunning) << c.name;
  }
}

TEST(GroupTest, SkipsDisabledChildrenAndCaps) {
  bool enabled = true;
  // The callback reads the local flag by reference, so flipping it below changes the group's view
  // without touching the component. The flag is declared first and therefore outlives the
  // component.
  auto flaky =
      NewMutableComponent("flaky", kTypeWorker, {WithEnabledFn([&enabled] { return enabled; })});
  flaky->SetHealth({kHealthDown, "gone", {}});
  auto g = NewGroup("g", {WithMaxHealthSeverity(kHealthWarning)});
  g->AddChild({flaky, Leaf("ok", Health{kHealthHealthy, {}, {}})});

  // The cap applies to the combined result: the child is down, the group reports warning and keeps
  // the child's message behind the prefix.
  EXPECT_EQ(g->Status(kT0).Health,
            (Health{kHealthWarning, "capped from down to warning: gone", 0.75f}));
  EXPECT_EQ(g->Children(ChildrenFilter::kDisabled).size(), 0u);

  enabled = false;
  // With the failing child disabled just the healthy one counts, so there is nothing to cap and no
  // score is set.
  EXPECT_EQ(g->Status(kT0).Health, (Health{kHealthHealthy, {}, {}}));
  EXPECT_EQ(g->Children(ChildrenFilter::kEnabled).size(), 1u);
  EXPECT_EQ(g->Children(ChildrenFilter::kDisabled).at(0), flaky);
  EXPECT_EQ(g->Children(ChildrenFilter::kAll).size(), 2u);
}

// A group's phase is computed from its children on each call, recursively through nested groups.
// One running leaf anywhere keeps the outer group running, here b inside inner after a is done.
TEST(GroupTest, LifecycleTerminatedOnlyWhenWholeEnabledTreeIs) {
  auto a = Leaf("a", std::nullopt);
  auto b = Leaf("b", std::nullopt);
  auto inner = NewGroup("inner");
  inner->AddChild({b});
  auto g = NewGroup("g");
  g->Done();  // the group's own phase is not consulted
  // An empty group counts as running, although no child contradicts termination.
  EXPECT_EQ(g->Lifecycle(), kLifecycleRunning) << "no children";
  g->AddChild({a, inner});
  a->Done();
  EXPECT_EQ(g->Lifecycle(), kLifecycleRunning);
  b->Done();
  EXPECT_EQ(inner->Lifecycle(), kLifecycleTerminated);
  EXPECT_EQ(g->Lifecycle(), kLifecycleTerminated);
  g->RemoveChild({a, inner});
  EXPECT_EQ(g->Children(ChildrenFilter::kAll).size(), 0u);
}

// Severity climbs with the fill level of the 10-slot queue: 8 items are still healthy, 9 give a
// warning, 10 degraded. Drops outrank a full queue and make it critical.
TEST(ChannelTest, StatusFollowsFillLevelAndDrops) {
  // The queue is shared with the component, so the test fills it directly and the component reads
  // its length.
  auto q = std::make_shared<sync::Chan<int>>(10);
  auto ch = NewChannel("buffer-queue", q);
  EXPECT_EQ(ch->Type(), kTypeChannel);
  EXPECT_EQ(ch->Pattern(), "channel");
  struct Step {
    int fill_to;
    int drops;
    Health want;
  };
  const Step steps[] = {
      {0, 0, {kHealthHealthy, {}, {}}},
      {8, 0, {kHealthHealthy, {}, {}}},
      {9, 0, {kHealthWarning, "High utilization: 90%", {}}},
      {10, 0, {kHealthDegraded, "Channel full", {}}},
      // 20 drops since the first evaluation, 40 s ago.
      {10, 20, {kHealthCritical, "Dropping messages: 0.5/s", {}}},
      // No drops since: the rate over the window is still above 0.
      {10, 0, {kHealthCritical, "Dropping messages: 0.4/s", {}}},
  };
  // Advances 10 s per step, so the fifth evaluation is 40 s after the first: 20 drops / 40 s =
  // 0.5/s. The sixth sees the same 20 drops over 50 s, giving 0.4/s.
  TimePoint t = kT0;
  for (const auto& s : steps) {
    while (static_cast<int>(q->Len()) < s.fill_to) ASSERT_EQ(q->TrySend(1), sync::SendStatus::kOk);
    for (int i = 0; i < s.drops; ++i) ch->IncDrops();
    EXPECT_EQ(ch->Status(t).Health, s.want) << s.fill_to << " " << s.drops;
    t += seconds(10);
  }
  auto metrics = ch->Metrics(0);
  ASSERT_EQ(metrics.size(), 4u);
  std::vector<std::string> names;
  for (const auto& m : metrics) names.push_back(CollectorName(*m));
  EXPECT_EQ(names, (std::vector<std::string>{"monitor_channel_length", "monitor_channel_capacity",
                                             "monitor_channel_utilization_ratio",
                                             "monitor_channel_drops_total"}));
  // The queue still holds 10 of 10 items, hence a ratio of 1.0.
  EXPECT_EQ(metrics[2]->Snapshot(t).at(0).Value->Scalar, 1.0);
}

TEST(ChannelTest, CloseTerminatesOnceDrained) {
  auto q = std::make_shared<sync::Chan<std::string>>(4);
  auto ch = NewChannel("batch-queue", q, {WithMaxHealthSeverity(kHealthWarning)});
  ASSERT_EQ(q->TrySend(std::string("a")), sync::SendStatus::kOk);
  EXPECT_EQ(ch->Lifecycle(), kLifecycleRunning);
  // One item is still buffered at this point. Closing therefore leads to terminating first, and
  // the phase moves on once the receive below has emptied the queue.
  ch->Close();
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(ch->Lifecycle(), kLifecycleTerminating);
  ASSERT_TRUE(q->TryRecv().has_value());
  EXPECT_EQ(ch->Lifecycle(), kLifecycleTerminated);
}

// The score is the share of successful operations since the previous evaluation, and the status
// follows from it: one error in ten gives 0.9, a warning; one in two gives 0.5, degraded; four in
// four give 0.0, critical before the cap. Ignored errors are recognised through wrapping and still
// count as operations.
TEST(REDTest, ScoreFromErrorsBetweenEvaluations) {
  const errors::Error boom = errors::Sentinel("boom");
  const errors::Error ignored = errors::Sentinel("not found");
  struct Case {
    const char* name;
    std::vector<REDOption> opts;
    int ops;
    std::vector<errors::Error> errs;  // errors among the ops
    Health want;
  };
  const Case cases[] = {
      {"no operations", {}, 0, {}, {kHealthHealthy, {}, 1.0f}},
      {"one error in ten", {}, 10, {boom}, {kHealthWarning, "Error rate: 10.0%", 0.9f}},
      {"ignored errors count as success",
       {WithIgnoreErrors({ignored})},
       10,
       {errors::Wrapf(ignored, "lookup")},
       {kHealthHealthy, {}, 1.0f}},
      {"last error",
       {WithTrackLastError(true)},
       2,
       {errors::Wrapf(boom, "send")},
       {kHealthDegraded, "Error rate: 50.0% (last error: send: boom)", 0.5f}},
      {"capped",
       {WithMaxHealthSeverity(kHealthWarning)},
       4,
       {boom, boom, boom, boom},
       {kHealthWarning, "capped from critical to warning: Error rate: 100.0%", 0.75f}},
  };
  for (const auto& c : cases) {
    auto red = NewRED("dispatch-queue", kTypeSink, kEntityRequests, c.opts);
    // The first evaluation has nothing to compare with.
    EXPECT_EQ(red->Status(kT0).Health, (Health{kHealthHealthy, {}, 1.0f})) << c.name;
    for (int i = 0; i < c.ops; ++i) {
      // The first operations take the listed errors; the remaining ones get an empty error, which
      // means success.
      red->ObserveResult(i < static_cast<int>(c.errs.size()) ? c.errs[i] : errors::Error());
    }
    EXPECT_EQ(red->Status(kT0 + seconds(10)).Health, c.want) << c.name;
  }
}

TEST(REDTest, MetricsAndDurations) {
  auto red = NewRED("dispatch-queue", kTypeSink, kEntityRequests);
  // Exactly representable durations let the sum and the percentile below be checked against exact
  // numbers.
  for (int i = 0; i < 99; ++i) red->Observe({}, std::chrono::milliseconds(1500));
  // Counts an operation and an error but no duration, so the histogram ends up one short of the
  // operations.
  red->IncErrors();
  // Start returns a callable that ends the operation; calling it at once records an error with a
  // tiny duration.
  red->Start()(errors::Errorf("late"));
  auto metrics = red->Metrics(0);
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(CollectorName(*metrics[0]), "monitor_red_rate_total");
  EXPECT_EQ(CollectorName(*metrics[1]), "monitor_red_errors_total");
  EXPECT_EQ(CollectorName(*metrics[2]), "monitor_red_duration_seconds");
  EXPECT_EQ(metrics[2]->Collector()->Describe().at(0).const_labels,
            (LabelMap{{"metric_origin", "red"}}));
  EXPECT_EQ(metrics[0]->Definition().Entity, kEntityRequests);
  // 99 observed, one from IncErrors and one from Start make 101 operations; the last two are the
  // errors.
  EXPECT_EQ(std::static_pointer_cast<Rate>(metrics[0])->CounterValue(), 101);
  EXPECT_EQ(std::static_pointer_cast<Rate>(metrics[1])->CounterValue(), 2);
  const auto h = metrics[2]->Snapshot(kT0).at(0).Value->Histogram;
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->SampleCount, 100u);
  // The 99 long operations alone add up to 148.5; the near-zero one can only add to that, so a
  // lower bound is checked.
  EXPECT_GE(h->SampleSum, 99 * 1.5);
  ASSERT_EQ(h->Percentiles.size(), 3u);
  EXPECT_EQ(h->Percentiles[1].Quantile, 0.95);
  // Of 100 durations just the smallest differs from 1.5, so the 0.95 quantile falls among the
  // equal ones.
  EXPECT_EQ(h->Percentiles[1].Value, 1.5);
}

TEST(RateTest, RingBufferWindow) {
  auto rate = NewRate({"ops",
                       "",
                       kEntityOperations,
                       kMetricTypeGauge,
                       kMeasurementCount,
                       kRatePerSecond,
                       kCategoryTraffic,
                       {}});
  EXPECT_EQ(rate->ValueAt(kT0), 0) << "a single query";
  rate->Add(20);
  // 20 counted over the 10 s since the first query give 2 per second. Each ValueAt also stores a
  // sample for the queries after it.
  EXPECT_EQ(rate->ValueAt(kT0 + seconds(10)), 2);
  rate->Add(20);
  EXPECT_EQ(rate->ValueAt(kT0 + seconds(20)), 2) << "measured from the oldest sample";
  rate->Add(30);
  // After a 6-minute gap the earlier samples have left the window, and the new one has nothing to
  // be compared with.
  EXPECT_EQ(rate->ValueAt(kT0 + seconds(20) + minutes(6)), 0) << "older samples dropped";
  rate->Add(60);
  // The counter went from 70 to 130 in 30 s, again 2 per second, measured from the sample stored
  // by the query above.
  EXPECT_EQ(rate->ValueAt(kT0 + seconds(50) + minutes(6)), 2);

  struct Case {
    MetricRateUnit unit;
    std::chrono::seconds elapsed;
    double want;
  };
  // The growth of 120 is scaled to the unit: in 30 s it makes 240 per minute, in 90 minutes 80 per
  // hour. The window depends on the unit: per hour, a 90-minute-old sample still counts, while a
  // 6-hour-old one is dropped.
  for (const Case& c : {Case{kRatePerMinute, seconds(30), 240}, Case{kRatePerHour, minutes(90), 80},
                        Case{kRatePerHour, std::chrono::hours(6), 0}}) {
    auto calc = NewRingBufferRateCalculator({.RateUnit = c.unit});
    calc->Seed(0, kT0);
    EXPECT_EQ(calc->Rate(120, kT0 + c.elapsed), c.want) << c.unit;
  }
  // A small ring keeps the last samples only.
  auto calc = NewRingBufferRateCalculator({.RateUnit = kRatePerSecond}, {WithCapacity(2)});
  // The query stores the third sample and pushes out the first, leaving (110 - 100) / 1 s = 10.
  // With all three samples it would be 110 / 2 s = 55.
  calc->Seed(0, kT0);
  calc->Seed(100, kT0 + seconds(1));
  EXPECT_EQ(calc->Rate(110, kT0 + seconds(2)), 10);
}

// A rate ends in "_total" whatever the definition's type, while gauges and histograms do so for
// counter definitions. The unit matters for durations alone: a count measured with seconds gets no
// suffix, nor does a duration in an unknown unit.
TEST(MetricTest, CollectorNamesFromDefinition) {
  struct Case {
    MetricType type;
    MetricMeasurement measurement;
    MetricDurationUnit unit;
    std::string want;       // gauge or histogram
    std::string want_rate;  // the same definition as a rate
  };
  const Case cases[] = {
      {kMetricTypeGauge, kMeasurementDuration, kDurationMilliseconds, "latency_milliseconds",
       "latency_milliseconds_total"},
      {kMetricTypeCounter, kMeasurementSize, "", "latency_bytes_total", "latency_bytes_total"},
      {kMetricTypeGauge, kMeasurementRatio, "", "latency_ratio", "latency_ratio_total"},
      {kMetricTypeGauge, kMeasurementDuration, "fortnights", "latency", "latency_total"},
      {kMetricTypeGauge, kMeasurementCount, kDurationSeconds, "latency", "latency_total"},
  };
  for (const auto& c : cases) {
    MetricDefinition def{"latency", "help", kEntityRequests, c.type, c.measurement, "", "", c.unit};
    EXPECT_EQ(CollectorName(*NewGauge(def)), c.want);
    EXPECT_EQ(CollectorName(*NewHistogram(def)), c.want);
    EXPECT_EQ(CollectorName(*NewRate(def)), c.want_rate);
  }
  MetricDefinition def{"depth", "Queue depth", kEntityItems, kMetricTypeGauge, "", "", "", ""};
  // The second label option overrides "a" and adds "b", so both options leave a trace in the
  // merged result.
  auto g = NewGauge(def, {WithNamespace("ns"), WithSubsystem("sub"), WithConstLabels({{"a", "1"}}),
                          WithConstLabels({{"a", "2"}, {"b", "3"}})});
  const auto desc = g->Collector()->Describe().at(0);
  EXPECT_EQ(desc.fq_name, "ns_sub_depth");
  EXPECT_EQ(desc.help, "Queue depth");
  EXPECT_EQ(desc.const_labels, (LabelMap{{"a", "2"}, {"b", "3"}}));
  g->Set(4);
  g->Dec();
  EXPECT_EQ(g->Snapshot(kT0), (std::vector<MetricSample>{{{}, MetricValue{3.0, {}}}}));
}

TEST(MetricTest, CollectorsRegisterWithTheMetricsRegistry) {
  auto red = NewRED("dispatch-queue", kTypeSink, kEntityRequests);
  red->Observe(errors::Errorf("refused"), std::chrono::seconds(2));
  metrics::Registry reg;
  // Register returns an error object that is false on success.
  for (const auto& m : red->Metrics(0)) ASSERT_FALSE(reg.Register(m->Collector()));
  errors::Error err;
  const auto families = reg.Gather(&err);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(families.size(), 3u);
  // The families come back sorted by name, so duration precedes errors and rate, unlike the order
  // of Metrics.
  EXPECT_EQ(families[0].name, "monitor_red_duration_seconds");
  EXPECT_EQ(families[0].help, "Latency distribution with percentiles");
  EXPECT_EQ(families[0].metric.at(0).histogram.sample_count, 1u);
  EXPECT_EQ(families[0].metric.at(0).histogram.bucket.size(), 6u);  // 5 bounds and +Inf
  EXPECT_EQ(families[1].name, "monitor_red_errors_total");
  EXPECT_EQ(families[1].metric.at(0).counter.value, 1);
  // The constant label set on the collector appears on the gathered series as well.
  EXPECT_EQ(families[1].metric.at(0).label.at(0).name, "metric_origin");
  EXPECT_EQ(families[2].name, "monitor_red_rate_total");
}

// Repeated options combine by kind: labels and annotations merge by key with the later value
// winning, links are appended, and the last description replaces the earlier one.
TEST(ComponentTest, OptionsMergeAndCopiesAreHandedOut) {
  auto c = NewBaseComponent(
      "c", kTypeWorker,
      {WithLabels({{"a", "1"}, {"b", "1"}}), WithLabels({{"b", "2"}}),
       WithLinks({{kLinkRunbook, "rb", "http://rb"}}), WithLinks({{kLinkLogs, "l", "http://l"}}),
       WithDescription("first"), WithDescription("second"), WithAnnotations({{"x", 1}}),
       WithAnnotations({{"y", "z"}})});
  EXPECT_EQ(c->Labels(), (LabelMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(c->Links().size(), 2u);
  EXPECT_EQ(c->Description(), "second");
  EXPECT_EQ(c->Annotations().size(), 2u);
  c->SetAnnotation("x", 2);
  EXPECT_EQ(c->Annotations().at("x"), 2);
  EXPECT_EQ(c->Lifecycle(), kLifecycleRunning);
  // A base component without health reports an empty status; healthy is not filled in for it.
  EXPECT_EQ(c->Status(kT0), ComponentStatus{});
  c->SetLifecyclePhase(kLifecycleInitializing);
  EXPECT_EQ(c->Lifecycle(), kLifecycleInitializing);

  auto m = NewMutableComponent("m", kTypeCache);
  auto r1 = NewRate({.Name = "a"});
  auto r2 = NewRate({.Name = "b"});
  auto r3 = NewRate({.Name = "c"});
  m->AddMetric({r1, r2, r3});
  m->RemoveMetric({r1, r3});
  // Compares pointers, so it proves that the very object r2 is left.
  EXPECT_EQ(m->Metrics(0), (std::vector<std::shared_ptr<Metric>>{r2}));
  EXPECT_EQ(m->Pattern(), "mutable");
  m->SetPattern("custom");
  EXPECT_EQ(m->Pattern(), "custom");
}

// app ── p (healthy), q (critical: x) ── r (degraded)
ComponentState Tree() {
  // Built from the leaf upwards because children are stored by value: q holds a copy of r, and
  // later changes must go through the tree. The root has no health of its own.
  ComponentState r{.Name = "r", .Health = Health{kHealthDegraded, {}, {}}};
  ComponentState q{.Name = "q", .Health = Health{kHealthCritical, "x", {}}, .Children = {r}};
  ComponentState p{.Name = "p", .Type = kTypeWorker, .Health = Health{kHealthHealthy, {}, {}}};
  return ComponentState{.Name = "app", .Type = kTypeGroup, .Children = {p, q}};
}

TEST(StateTest, StringDrawsTheTree) {
  ComponentState s = Tree();
  // s becomes the second child of q. That makes r a middle child, so the vertical bar has to
  // continue past r's own child t.
  s.Children[1].Children.push_back(
      ComponentState{.Name = "s", .Health = Health{kHealthDown, {}, {}}});
  s.Children[1].Children[0].Children.push_back(
      ComponentState{.Name = "t", .Health = Health{"odd", "msg", {}}});
  // An empty type leaves out the brackets, and a missing health leaves out the whole right part.
  // The unknown status "odd" prints neither a symbol nor its name, just the message.
  EXPECT_EQ(String(&s),
            "app [group]\n"
            "├── p [worker] ✓ healthy\n"
            "└── q ✗ critical — x\n"
            "    ├── r ▼ degraded\n"
            "    │   └── t — msg\n"
            "    └── s ✗ down\n");
  EXPECT_EQ(String(nullptr), "<nil>");
}

// An unhealthy component is listed only when none of its descendants is unhealthy: q is critical
// but gives way to r, named by its path below the root. If just the root is unhealthy, its status
// stands without a path. Healthy or absent health gives an empty string.
TEST(StateTest, ErrorMessageNamesDeepestUnhealthy) {
  struct Case {
    const char* name;
    ComponentState state;
    std::string want;
  };
  ComponentState two = Tree();
  two.Children[0].Health = Health{kHealthWarning, "slow", {}};
  ComponentState root_only{.Name = "app", .Health = Health{kHealthCritical, "all bad", {}}};
  const Case cases[] = {
      {"descendant hides its parent", Tree(), "q/r (degraded)"},
      {"several, depth first", two, "p (warning: slow), q/r (degraded)"},
      {"only the root", root_only, "critical: all bad"},
      {"healthy", ComponentState{.Name = "app", .Health = Health{kHealthHealthy, {}, {}}}, ""},
      {"no status", ComponentState{.Name = "app"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(&c.state), c.want) << c.name;
  EXPECT_EQ(ErrorMessage(nullptr), "");
}

// One item fills the single-slot queue, so the channel is degraded and the group takes over its
// status and message. The states of children and metrics keep the order in which the components
// hand them out.
TEST(StateTest, StateOfEvaluatesTheTree) {
  auto q = std::make_shared<sync::Chan<int>>(1);
  auto group = NewGroup("logstash-writer", {WithDescription("ships records")});
  auto ch = NewChannel("buffer-queue", q);
  auto red = NewRED("dispatch-queue", kTypeSink, kEntityRequests);
  group->AddChild({ch, red});
  ASSERT_EQ(q->TrySend(1), sync::SendStatus::kOk);

  const ComponentState s = StateOf(*group, kT0);
  EXPECT_EQ(s.Timestamp, kT0);
  EXPECT_EQ(GetDescription(&s), "ships records");
  EXPECT_EQ(s.Probes, AllProbesOk());
  ASSERT_EQ(s.Children.size(), 2u);
  EXPECT_EQ(s.Children[0].Metrics.size(), 4u);
  EXPECT_EQ(s.Children[1].Metrics.at(2).Definition.Type, kMetricTypeHistogram);
  EXPECT_EQ(String(&s),
            "logstash-writer [group] ▼ degraded — Channel full\n"
            "├── buffer-queue [channel] ▼ degraded — Channel full\n"
            "└── dispatch-queue [sink] ✓ healthy\n");
}

// Three writers change children, metrics, annotations and the queue while the main thread
// evaluates the tree. Intermediate states are checked loosely; exact counts have to wait for the
// join.
TEST(StateTest, TreeChangesWhileBeingEvaluated) {
  auto q = std::make_shared<sync::Chan<int>>(8);
  auto ch = NewChannel("buffer-queue", q);
  auto red = NewRED("dispatch-queue", kTypeSink, kEntityRequests, {WithTrackLastError(true)});
  auto group = NewGroup("logstash-writer");
  group->AddChild({ch, red});
  std::atomic<int> dropped{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // The index is captured by value because the loop changes it; everything else is used by
    // reference and lives past the join.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        auto extra = NewMutableComponent("extra", kTypeWorker);
        group->AddChild({extra});
        red->Observe(i % 3 == 0 ? errors::Errorf("e{}", w) : errors::Error(), seconds(1));
        // Three sends against one receive overfill the 8 slots. Of 9000 sends at most 3000
        // received plus 8 buffered can succeed, so at least 5992 are dropped.
        for (int k = 0; k < 3; ++k) {
          if (q->TrySend(i) != sync::SendStatus::kOk) {
            ch->IncDrops();
            dropped++;
          }
        }
        q->TryRecv();
        group->SetAnnotation("round", i);
        group->RemoveChild({extra});
      }
    });
  }
  TimePoint t = kT0;
  for (int i = 0; i < 200; ++i) {
    t += seconds(1);
    const ComponentState s = StateOf(*group, t);
    // The channel and the RED component are never removed, while up to three extra children may be
    // present at the moment of reading.
    EXPECT_GE(s.Children.size(), 2u);
  }
  // Must precede the checks below: the counts are final only when the writers are done.
  for (auto& w : writers) w.join();
  EXPECT_EQ(group->Children(ChildrenFilter::kAll).size(), 2u);
  // 3 writers times 1000 observations, successes and errors alike.
  EXPECT_EQ(std::static_pointer_cast<Rate>(red->Metrics(0)[0])->CounterValue(), 3000);
  // Drops counted while the tree was being read reach the drops metric once each.
  ASSERT_GT(dropped.load(), 0);
  // Drops may occur after the last evaluation above, and no Status call follows it, so the metric
  // has to include them without one.
  EXPECT_EQ(std::static_pointer_cast<Rate>(ch->Metrics(0).back())->CounterValue(), dropped.load());
}

}  // namespace
}  // namespace gear::monitor
