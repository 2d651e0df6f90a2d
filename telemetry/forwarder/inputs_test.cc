/*
 * Checks the three inputs against fixture files, the machine's own /proc/stat and small loopback
 * HTTP servers. FieldMap and Find pick figures out of the gathered metrics. The CPU tests gather
 * twice with one object, since usage exists only relative to an earlier gathering; the scrape
 * tests start a fresh server and input for each answer.
 */
#include "telemetry/forwarder/inputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/sync/signal.h"
#include "gear/sync/thread.h"
#include "telemetry/forwarder/test_receiver.h"

namespace telemetry::forwarder {
namespace {

using namespace std::chrono_literals;

// Integers become doubles, so a test that cares about the stored type must look at the metric
// itself. Indexing the result with a missing name yields 0.
std::map<std::string, double> FieldMap(const Metric& m) {
  std::map<std::string, double> out;
  for (const auto& [k, v] : m.fields) out[k] = AsDouble(v);
  return out;
}

// The reference points into ms, which must outlive it. When nothing matches, the test is marked
// failed but goes on with an empty metric, static so that the reference stays valid.
const Metric& Find(const std::vector<Metric>& ms, std::string_view tag, std::string_view value) {
  for (const Metric& m : ms) {
    for (const auto& [k, v] : m.tags) {
      if (k == tag && v == value) return m;
    }
  }
  ADD_FAILURE() << "no metric with " << tag << "=" << value;
  static const Metric kNone;
  return kNone;
}

TEST(CpuInputTest, CumulativeTimesThenUsageOfTheTimeBetweenGatherings) {
  CpuInput cpu;
  cpu.collect_cpu_time = true;
  cpu.stat_path = std::string(TESTDATA) + "/stat1";
  gear::sync::Context ctx;
  std::vector<Metric> first;
  ASSERT_FALSE(cpu.Gather(ctx, 5, first));
  // One metric for the total and one for each of two CPUs.
  ASSERT_EQ(first.size(), 3u);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const Metric& total = Find(first, "cpu", "cpu-total");
  EXPECT_EQ(total.name, "cpu");
  EXPECT_EQ(total.time_ns, 5);
  auto f = FieldMap(total);
  EXPECT_DOUBLE_EQ(f["time_user"], 1000 / tick);
  EXPECT_DOUBLE_EQ(f["time_guest_nice"], 5 / tick);
  // Uses count, because indexing would insert the name with 0 and hide whether the field was
  // there.
  EXPECT_EQ(f.count("usage_user"), 0u);  // nothing to compare with yet
  EXPECT_EQ(f.count("time_active"), 0u);
  Find(first, "cpu", "cpu0");

  // Only the path changes: the same object must still hold the first figures to compare with.
  cpu.stat_path = std::string(TESTDATA) + "/stat2";
  std::vector<Metric> second;
  ASSERT_FALSE(cpu.Gather(ctx, 6, second));
  // Total went up by 100 user (10 of them guest), 100 system, 700 idle: 900 ticks.
  auto u = FieldMap(Find(second, "cpu", "cpu-total"));
  // The 10 guest ticks are taken off the 100 user ticks, so user is 90 of 900, or 10 percent, and
  // guest is reported apart.
  EXPECT_NEAR(u["usage_user"], 100.0 * 90 / 900, 1e-9);
  EXPECT_NEAR(u["usage_system"], 100.0 * 100 / 900, 1e-9);
  EXPECT_NEAR(u["usage_idle"], 100.0 * 700 / 900, 1e-9);
  EXPECT_NEAR(u["usage_guest"], 100.0 * 10 / 900, 1e-9);
  EXPECT_NEAR(u["usage_iowait"], 0, 1e-9);
}

TEST(CpuInputTest, ReadsThisMachine) {
  CpuInput cpu;
  std::vector<Metric> out;
  ASSERT_FALSE(cpu.Gather(gear::sync::Context(), 1, out));
  // Without cumulative times the first gathering has nothing to report.
  EXPECT_TRUE(out.empty());
  cpu.collect_cpu_time = true;
  ASSERT_FALSE(cpu.Gather(gear::sync::Context(), 1, out));
  // One metric for each CPU and one for the total. The first gathering added nothing to out, so
  // the size counts the second alone.
  EXPECT_EQ(out.size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)) + 1);
}

TEST(MemInputTest, BytesAndPercentages) {
  MemInput mem;
  mem.meminfo_path = std::string(TESTDATA) + "/meminfo";
  std::vector<Metric> out;
  ASSERT_FALSE(mem.Gather(gear::sync::Context(), 9, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "mem");
  EXPECT_TRUE(out[0].tags.empty());
  auto f = FieldMap(out[0]);
  EXPECT_EQ(f["total"], 1000000 * 1024.0);
  // 410000 kB of 1000000 kB, hence the 41 percent below. The fixture is in kB and the fields are
  // in bytes.
  EXPECT_EQ(f["available"], 600000 * 1024.0);
  // used = total - free - buffers - (cached + reclaimable slab)
  EXPECT_EQ(f["used"], (1000000 - 200000 - 50000 - 340000) * 1024.0);
  EXPECT_DOUBLE_EQ(f["used_percent"], 41.0);
  EXPECT_DOUBLE_EQ(f["available_percent"], 60.0);
  EXPECT_EQ(f["huge_page_size"], 2048 * 1024.0);
  // Byte counts must stay integers; FieldMap would hide a change to double.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(out[0].fields[0].second));

  // A file that cannot be opened must give an error.
  mem.meminfo_path = "/nonexistent/meminfo";
  EXPECT_TRUE(mem.Gather(gear::sync::Context(), 9, out));
}

// A scrape target whose answer the test chooses.
class ScrapeTarget {
 public:
  explicit ScrapeTarget(std::function<void(gear::http::ResponseWriter&)> answer)
      : server_(
            [answer](gear::http::ResponseWriter& w, const gear::http::Request&) { answer(w); }) {}
  std::string URL() const { return server_.URL("/metrics"); }

 private:
  testing::LoopbackServer server_;
};

// The expected tags also fix their order, with the sample's own label ahead of the added URL.
TEST(PrometheusInputTest, ScrapesAndTagsWithTheURL) {
  ScrapeTarget target(
      [](gear::http::ResponseWriter& w) { w.Write("# TYPE up gauge\nup{job=\"x\"} 1\n"); });
  PrometheusInput in;
  in.urls = {target.URL()};
  std::vector<Metric> out;
  auto err = in.Gather(gear::sync::Context(), 3, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "up");
  EXPECT_EQ(out[0].tags, (std::vector<std::pair<std::string, std::string>>{{"job", "x"},
                                                                           {"url", target.URL()}}));
  EXPECT_EQ(out[0].time_ns, 3);
}

TEST(PrometheusInputTest, BadAnswersAreErrorsWithoutMetrics) {
  // Declared outside the loop so that it outlives the servers whose handler waits on it.
  gear::sync::Signal release;
  struct Case {
    std::string name;
    std::function<void(gear::http::ResponseWriter&)> answer;
    std::string error;
  };
  const Case kCases[] = {
      {"not the format", [](auto& w) { w.Write("<html>hello</html>"); },
       "text format parsing error in line 1"},
      {"cut short", [](auto& w) { w.Write("# TYPE a counter\na{x=\"1"); },
       "unterminated label value"},
      {"status", [](auto& w) { w.WriteHeader(503); }, "returned HTTP status 503"},
      {"too slow",
       [&](auto& w) {
         // Holds the answer back well past the 300 ms time-out below; the 10 s bound keeps a
         // failing test from hanging for good.
         release.WaitFor(10s);
         w.Write("a 1\n");
       },
       "Timeout was reached"},
  };
  for (const Case& c : kCases) {
    ScrapeTarget target(c.answer);
    PrometheusInput in;
    in.urls = {target.URL()};
    in.response_timeout = 300ms;
    std::vector<Metric> out;
    auto err = in.Gather(gear::sync::Context(), 3, out);
    ASSERT_TRUE(err) << c.name;
    // Looks for a part of the message only, since the rest names the server's URL.
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_TRUE(out.empty()) << c.name;
    // Lets the waiting handler finish before the target is destroyed at the end of this round.
    if (c.name == "too slow") release.Fire();
  }
}

}  // namespace
}  // namespace telemetry::forwarder
