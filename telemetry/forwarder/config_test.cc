/*
 * Checks duration parsing, a full configuration load and the wording of load errors. The loads run
 * real TOML text through LoadConfigData with the built-in plugins, so they depend on the names and
 * settings those plugins register. Results are read back from the Config, with casts to the
 * concrete plugin classes where a plugin's own fields matter.
 */
#include "telemetry/forwarder/config.h"

#include <gtest/gtest.h>

#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/outputs.h"

namespace telemetry::forwarder {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTest, ParsesDurations) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  const Case kCases[] = {{"0", 0s},      {"0s", 0s},       {"1s", 1s},       {"1m", 60s},
                         {"1m30s", 90s}, {"250ms", 250ms}, {"1.5s", 1500ms}, {"2h", 7200s},
                         {"10us", 10us}, {"7ns", 7ns}};
  for (const Case& c : kCases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.err().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // "1" is refused here for want of a unit, although "0" is accepted above and a bare TOML integer
  // counts as seconds. "1m-3s" shows that a sign is refused inside the text as well as in front.
  for (std::string_view bad : {"", "1", "s", "1x", "-1s", "1m-3s", "1e400h"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

// One text covers the main paths: a duration given as text and as an integer, a setting left at
// its default, settings common to all inputs, and an output removed by the filter.
TEST(ConfigTest, LoadsAgentSettingsPluginsAndFilters) {
  Config c;
  c.OutputFilters = {"opentsdb"};
  auto err = c.LoadConfigData(R"(
[global_tags]
  dc = "x"
[agent]
  interval = "2m"
  metric_batch_size = 7
  flush_interval = 5
[[inputs.prometheus]]
  urls = ["http://a/metrics"]
  interval = "1m"
  tagexclude = ["url"]
[[inputs.cpu]]
  percpu = false
[[outputs.http]]
  url = "http://ignored"
  [outputs.http.headers]
    X = "y"
[[outputs.opentsdb]]
  host = "tsdb"
  port = 4243
)");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Tags, (StringMap{{"dc", "x"}}));
  EXPECT_EQ(c.Agent.interval, 120s);
  EXPECT_EQ(c.Agent.metric_batch_size, 7);
  EXPECT_EQ(c.Agent.flush_interval, 5s);
  EXPECT_EQ(c.Agent.metric_buffer_limit, 10000);  // the engine's default
  // An ASSERT, since the indexing below would be out of range if an input were missing.
  ASSERT_EQ(c.Inputs.size(), 2u);
  // Sections come in name order.
  EXPECT_EQ(c.Inputs[0].name, "cpu");
  // The cast to a reference throws when the plugin has another class, so it also checks that the
  // right factory was used.
  EXPECT_FALSE(dynamic_cast<CpuInput&>(*c.Inputs[0].plugin).percpu);
  EXPECT_EQ(c.Inputs[1].interval, 60s);
  EXPECT_EQ(c.Inputs[1].tagexclude, std::vector<std::string>{"url"});
  EXPECT_EQ(dynamic_cast<PrometheusInput&>(*c.Inputs[1].plugin).urls,
            std::vector<std::string>{"http://a/metrics"});
  ASSERT_EQ(c.Outputs.size(), 1u);  // the filter left the http output out
  auto& tsdb = dynamic_cast<OpenTSDBOutput&>(*c.Outputs[0].plugin);
  EXPECT_EQ(tsdb.host, "tsdb");
  EXPECT_EQ(tsdb.port, 4243);
}

// Each text holds a single mistake, and the expected message pins both the section and the line.
// For an unknown key that is the line of the table header, for a wrong value the line of the value
// itself.
TEST(ConfigTest, RefusesWhatNoSettingTakes) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kCases[] = {
      {"[agent\n", "error parsing data: line 1: "},
      {"x = 1\n", "line 1: unexpected top-level setting \"x\""},
      {"[outputs2]\n", "line 1: unsupported config section \"outputs2\""},
      {"[[inputs.disk]]\n", "line 1: undefined but requested input: disk"},
      {"[[outputs.kafka]]\n", "line 1: undefined but requested output: kafka"},
      {"[agent]\n  intervall = \"1s\"\n",
       "agent: line 1: configuration specified the fields [\"intervall\"], but they were not used"},
      {"[agent]\n  interval = \"soon\"\n",
       "agent: line 2: setting \"interval\": invalid duration \"soon\""},
      {"[agent]\n  omit_hostname = \"no\"\n",
       "agent: line 2: setting \"omit_hostname\" must be a boolean"},
      {"[[inputs.prometheus]]\n  urls = \"http://a\"\n",
       "inputs.prometheus: line 2: setting \"urls\" must be a list of strings"},
      {"[[inputs.cpu]]\n  percpu = true\n  bogus = 1\n",
       "inputs.cpu: line 1: configuration specified the fields [\"bogus\"], but they were not "
       "used"},
      {"[[outputs.http]]\n  [outputs.http.headers]\n    n = 1\n",
       "outputs.http: line 2: setting \"headers\" must be a table of strings"},
  };
  for (const Case& c : kCases) {
    Config cfg;
    auto err = cfg.LoadConfigData(c.text);
    ASSERT_TRUE(err) << c.text;
    // Only the beginning is compared, because the end of a syntax error is worded by toml++.
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.text << " gave: " << err.Message();
  }
}

}  // namespace
}  // namespace telemetry::forwarder
