/*
 * Pins down the exposition parser and the line protocol writer together: Convert feeds a text
 * through ParseExposition and SerializeBatch, so an expected string covers both steps at once. One
 * table of bad texts checks the exact refusal messages, and the last test builds Metric objects by
 * hand to reach escapes and field types that the parser's output does not show.
 */
#include "telemetry/forwarder/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "telemetry/forwarder/line_protocol.h"

namespace telemetry::forwarder {
namespace {

// Unlike any timestamp in the inputs, so a sample's own time leaking into a metric would change
// the expected lines.
constexpr std::int64_t kTime = 1'700'000'000'000'000'000;

// A refused text fails the test with the parser's message and gives an empty string, so the
// caller's comparison still runs without reading a missing result.
std::string Convert(std::string_view exposition) {
  auto metrics = ParseExposition(exposition, kTime);
  EXPECT_TRUE(metrics.ok()) << metrics.err().Message();
  if (!metrics.ok()) return "";
  return SerializeBatch(*metrics);
}

TEST(ExpositionTest, ConvertsEveryMetricTypeToLineProtocol) {
  // The first sample carries a timestamp, 1395066363000, which must not reach the output. The NaN
  // quantile must vanish while its neighbours stay.
  constexpr std::string_view kIn = R"(# HELP peerway_agent_requests_total Requests served.
# TYPE peerway_agent_requests_total counter
peerway_agent_requests_total{code="200",method="get"} 1027 1395066363000
peerway_agent_requests_total{code="400",method="post"} 3
# TYPE temperature gauge
temperature -3.5
temperature{room="a b,c=d"} 21
# A comment that is not HELP or TYPE.
untyped_thing{x="1"} 42
# TYPE rpc_seconds summary
rpc_seconds{service="a",quantile="0.5"} 0.05
rpc_seconds{service="a",quantile="0.99"} NaN
rpc_seconds{service="a",quantile="1e-05"} 0.001
rpc_seconds_sum{service="a"} 17.5
rpc_seconds_count{service="a"} 350
# TYPE latency_seconds histogram
latency_seconds_bucket{le="0.5"} 24054
latency_seconds_bucket{le="1"} 33444
latency_seconds_bucket{le="+Inf"} 144320
latency_seconds_sum 53423
latency_seconds_count 144320
)";
  // Lines follow the order in which the series first appear. Count and sum come ahead of the
  // quantiles and buckets although the text gives them last, and the bucket figures stay
  // cumulative: 33444 for "1" includes the 24054 of "0.5".
  EXPECT_EQ(Convert(kIn),
            "peerway_agent_requests_total,code=200,method=get counter=1027 "
            "1700000000000000000\n"
            "peerway_agent_requests_total,code=400,method=post counter=3 1700000000000000000\n"
            "temperature gauge=-3.5 1700000000000000000\n"
            "temperature,room=a\\ b\\,c\\=d gauge=21 1700000000000000000\n"
            "untyped_thing,x=1 value=42 1700000000000000000\n"
            "rpc_seconds,service=a count=350,sum=17.5,0.5=0.05,1e-05=0.001 "
            "1700000000000000000\n"
            "latency_seconds count=144320,sum=53423,0.5=24054,1=33444,+Inf=144320 "
            "1700000000000000000\n");
}

TEST(ExpositionTest, LabelValueEscapesAndOddSpacing) {
  // The text also has a trailing comma in the label set, mixed blanks before the value and a CRLF
  // ending. An escaped quote comes out bare and an escaped backslash as a single one, while the
  // line break has to stay escaped to keep the output on one line.
  EXPECT_EQ(Convert("m{a=\"q\\\"uote\",b=\"back\\\\slash\",c=\"line\\nbreak\",} \t 1\r\n"),
            "m,a=q\"uote,b=back\\slash,c=line\\nbreak value=1 1700000000000000000\n");
  // Samples with the same labels in a different order are one series.
  EXPECT_EQ(Convert("# TYPE h histogram\nh_bucket{a=\"1\",le=\"1\",b=\"2\"} 1\n"
                    "h_count{b=\"2\",a=\"1\"} 1\n"),
            "h,a=1,b=2 count=1,1=1 1700000000000000000\n");
}

// The parser accepts such values; they are dropped on the way to a line, and a metric left without
// fields gives no line at all.
TEST(ExpositionTest, NonFiniteValuesLeaveNoBrokenLines) {
  // A gauge that is not a number has nothing to write; infinities neither.
  EXPECT_EQ(Convert("# TYPE g gauge\ng NaN\ng{a=\"1\"} +Inf\ng{a=\"2\"} -Inf\ng{a=\"3\"} 1\n"),
            "g,a=3 gauge=1 1700000000000000000\n");
  // A summary whose only quantile is not a number still has count and sum.
  EXPECT_EQ(Convert("# TYPE s summary\ns{quantile=\"0.9\"} NaN\ns_sum 0\ns_count 0\n"),
            "s count=0,sum=0 1700000000000000000\n");
}

// Each text has its fault on a known line. Good lines ahead of it do not rescue the text: the
// whole parse fails. The quantiles 0.5 and 0.50 count as duplicates because they are the same
// number.
TEST(ExpositionTest, RefusesWhatIsNotTheFormat) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kCases[] = {
      {"<html><body>hi</body></html>", "line 1: invalid metric name"},
      {"m 1\nm{a=\"1\" 2\n", "line 2: expected ',' or '}' after a label value"},
      {"m{a=\"1\"} \n", "line 1: missing sample value"},
      {"m one\n", "line 1: invalid sample value \"one\""},
      {"m 1 2 3\n", "line 1: unexpected text after the timestamp"},
      {"m 1 1.5\n", "line 1: invalid timestamp \"1.5\""},
      {"m{a=\"x} 1\n", "line 1: unterminated label value"},
      {"m{a=\"\\t\"} 1\n", "line 1: invalid escape sequence '\\t' in a label value"},
      {"m{a=\"1\",a=\"2\"} 1\n", "line 1: duplicate label name \"a\""},
      {"m{1a=\"1\"} 1\n", "line 1: invalid label name"},
      {"# TYPE m gauges\n", "line 1: unknown metric type \"gauges\""},
      {"# TYPE m gauge\n# TYPE m counter\n", "line 2: second TYPE line for metric name \"m\""},
      {"m 1\n# TYPE m gauge\n", "line 2: TYPE line for \"m\" after its samples"},
      {"# TYPE h histogram\nh_bucket 1\n", "line 2: sample \"h_bucket\" has no \"le\" label"},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n", "line 2: invalid le label value \"x\""},
      {"# TYPE h histogram\nh 1\n", "line 2: unexpected sample \"h\" of histogram"},
      {"# TYPE s summary\ns{quantile=\"0.5\"} 1\ns{quantile=\"0.50\"} 2\n",
       "line 3: duplicate sample for \"s\""},
      {"m 1\nm 2\n", "line 2: duplicate sample for \"m\""},
  };
  for (const Case& c : kCases) {
    auto metrics = ParseExposition(c.text, kTime);
    ASSERT_FALSE(metrics.ok()) << c.text;
    // The whole message is compared, so a change of wording or of line counting in the parser
    // shows up here.
    EXPECT_EQ(metrics.err().Message(),
              std::string("text format parsing error in ") + std::string(c.error))
        << c.text;
  }
}

// In the measurement only comma and space are escaped, while tag values escape '=' too. The empty
// tag is left out, since line protocol has no empty tag values, and the backslash ending a value
// is doubled so that it cannot escape the space after it.
TEST(LineProtocolTest, EscapesEveryPartSoThatALineStaysOneLine) {
  Metric m;
  m.name = "cpu load,x y=z";
  m.AddTag("host name", "a=b,c\td");
  m.AddTag("empty", "");
  m.AddTag("trail", "ends\\");
  m.AddField("f 1", 1.5);
  m.AddField("count", std::int64_t{42});
  m.AddField("nan", std::numeric_limits<double>::quiet_NaN());
  m.AddField("big", 1e21);
  m.time_ns = 7;
  std::string out;
  ASSERT_TRUE(AppendLine(m, out));
  // The integer field gets the suffix "i", the doubles do not, and the NaN field is missing.
  EXPECT_EQ(out,
            "cpu\\ load\\,x\\ y=z,host\\ name=a\\=b\\,c\\td,trail=ends\\\\ "
            "f\\ 1=1.5,count=42i,big=1e+21 7\n");

  // With no writable field, AppendLine returns false and must leave the caller's buffer as it was,
  // because a batch is built up in one string.
  Metric empty;
  empty.name = "x";
  empty.AddField("v", std::numeric_limits<double>::infinity());
  std::string none = "kept";
  EXPECT_FALSE(AppendLine(empty, none));
  EXPECT_EQ(none, "kept");
}

}  // namespace
}  // namespace telemetry::forwarder
