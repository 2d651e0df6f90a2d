/*
 * Runs the tracing set-up end to end under chosen environment variables and checks what comes out:
 * log records, the final launcher configuration, the installed provider, or the spans an exporter
 * delivers. The table test keeps traces off and looks at configuration only. The export tests turn
 * traces on, end their span in an inner scope and then call the shutdown function, because that
 * call flushes the queue. Environment, tracer provider and last configuration belong to the whole
 * process, so these tests must not run at the same time within one process.
 */
#include "gear/otel/otel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gear/otel/test_util.h"

namespace gear::otel {
namespace {

using testing::CapturedLog;
using testing::Receiver;
using testing::ScopedEnv;

// What a service's telemetry set-up passes: its name when none is set yet, its version, its
// tracing switch, and launcher metrics off.
std::vector<Option> ServiceOptions(bool traces) {
  // The "IfEmpty" option lets OTEL_SERVICE_NAME win over "peerway-agent"; the last row of the
  // table depends on it.
  return {WithServiceNameIfEmpty("peerway-agent"), WithServiceVersion("1.2.3"),
          WithTracesEnabled(traces), WithMetricsEnabled(false)};
}

// Version and metrics are fixed text because ServiceOptions passes "1.2.3" and metrics off in both
// of its variants. The `traces` argument has to equal the one given to ServiceOptions, or the
// record will not match.
std::string Summary(const std::string& profile, const std::string& sampler,
                    const std::string& service = "peerway-agent", bool traces = false) {
  return "profile:" + profile + " service:" + service +
         " version:1.2.3 traces:" + (traces ? "true" : "false") +
         " metrics:false sampler:" + sampler;
}

// One row of the table: the variables to set before the set-up and what it must then have logged
// and configured.
struct EnvCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  // The empty value also selects the expectations of the skip path, including what the shutdown
  // function logs.
  std::string summary;  // "" when no summary record is expected
  // Compared with the full list of warn records, so an additional warning fails the row as well.
  std::string warn;     // a warn record that must be written, "" for none at all
  // Runs before the shutdown function is called; nullptr leaves the configuration unchecked.
  std::function<void(const Config&)> check;  // on the final configuration, when given
};

TEST(ConfigureOpenTelemetryTest, ProfilesAndVariables) {
  const std::vector<EnvCase> cases = {
      {"no variables: the gear profile with its local collector",
       {},
       Summary("gear", "none"),
       "",
       [](const Config& c) {
         // The local collector is only the default endpoint, which leaves room for
         // OTEL_EXPORTER_OTLP_ENDPOINT to take precedence, as the OTLP export test below needs.
         EXPECT_EQ(c.DefaultExporterEndpoint, "http://127.0.0.1:26000");
         EXPECT_TRUE(c.ExporterEndpointInsecure);
         EXPECT_EQ(c.Propagators, (std::vector<std::string>{"b3", "tracecontext", "baggage"}));
         EXPECT_EQ(c.resource.Attrs().at("telemetry.sdk.name"), AttributeValue("gearotel"));
         // Only the presence is checked, since the value depends on how the test binary is named.
         EXPECT_EQ(c.resource.Attrs().count("process.executable.name"), 1u);
       }},
      {"sample rate 10",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "10"}},
       Summary("gear", "DeterministicSampler(1/10)"),
       "",
       nullptr},
      {"sample rate 1",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "1"}},
       Summary("gear", "DeterministicSampler(1/1)"),
       "",
       nullptr},
      {"sample rate 0",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "0"}},
       Summary("gear", "DeterministicSampler(1/0)"),
       "",
       nullptr},
      {"negative sample rate",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "-5"}},
       Summary("gear", "DeterministicSampler(1/-5)"),
       "",
       nullptr},
      {"unparsable sample rate",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "abc"}},
       Summary("gear", "none"),
       "ignoring invalid sampling rate GEAR_OTEL_TRACE_SAMPLE_RATE=abc",
       nullptr},
      {"sample rate with a fraction",
       {{"GEAR_OTEL_TRACE_SAMPLE_RATE", "2.5"}},
       Summary("gear", "none"),
       "ignoring invalid sampling rate GEAR_OTEL_TRACE_SAMPLE_RATE=2.5",
       nullptr},
      {"profile names are case-sensitive",
       {{"GEAR_OTEL_PROFILE", "Zipkin"}},
       Summary("disabled", "none"),
       "invalid GEAR_OTEL_PROFILE value 'Zipkin'",
       [](const Config& c) { EXPECT_FALSE(c.TracesEnabled); }},
      {"empty profile variable selects gear",
       {{"GEAR_OTEL_PROFILE", ""}},
       Summary("gear", "none"),
       "",
       nullptr},
      {"disabled profile",
       {{"GEAR_OTEL_PROFILE", "disabled"}},
       Summary("disabled", "none"),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.ExporterEndpoint, "");
         EXPECT_EQ(c.DefaultExporterEndpoint, "");
       }},
      {"skip switch other than exactly true",
       {{"GEAR_OTEL_SKIP_GEAR_INIT", "TRUE"}},
       Summary("gear", "none"),
       "",
       nullptr},
      {"skip switch", {{"GEAR_OTEL_SKIP_GEAR_INIT", "true"}}, "", "", nullptr},
      {"insecure variable present but empty: no insecure option",
       {{"OTEL_EXPORTER_OTLP_INSECURE", ""}},
       Summary("gear", "none"),
       "",
       [](const Config& c) { EXPECT_FALSE(c.ExporterEndpointInsecure); }},
      {"traces insecure variable false is the operator's choice",
       {{"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "false"}},
       Summary("gear", "none"),
       "",
       [](const Config& c) { EXPECT_FALSE(c.ExporterEndpointInsecure); }},
      {"honeycomb without its key falls back to the disabled options",
       {{"GEAR_OTEL_PROFILE", "honeycomb"}},
       Summary("honeycomb", "none"),
       "configuration error for profile 'honeycomb', disabling otel",
       [](const Config& c) {
         // The summary still names the honeycomb profile although the disabled options apply, so
         // the fallback shows only in the warning and in these empty settings.
         EXPECT_EQ(c.ExporterEndpoint, "");
         EXPECT_EQ(c.Headers.count("x-honeycomb-team"), 0u);
       }},
      {"honeycomb with its key",
       {{"GEAR_OTEL_PROFILE", "honeycomb"},
        {"GEAR_OTEL_HONEYCOMB_API_KEY", "hc-secret-key"},
        {"GEAR_OTEL_HONEYCOMB_ENDPOINT", "collector.example:4443"}},
       Summary("honeycomb", "none"),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.ExporterEndpoint, "collector.example:4443");
         EXPECT_EQ(c.Headers.at("x-honeycomb-team"), "hc-secret-key");
         EXPECT_EQ(c.Headers.at("x-otlp-version"), "0.19.0");
         EXPECT_FALSE(c.ExporterEndpointInsecure);
         // The endpoint variable holds just host and port; the https scheme goes with the insecure
         // flag being false, and the traces path is appended.
         EXPECT_EQ(TracesURL(c).value(), "https://collector.example:4443/v1/traces");
       }},
      {"metrics variable does not override the caller's switch",
       {{"OTEL_METRICS_ENABLED", "true"}},
       Summary("gear", "none"),
       "",
       nullptr},
      {"service name from the environment is kept",
       {{"OTEL_SERVICE_NAME", "from-env"}},
       Summary("gear", "none", "from-env"),
       "",
       nullptr},
  };
  // The rows share one process and run in order, so whatever a set-up leaves behind globally is
  // still there when the next row starts.
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which otherwise point at the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    // Lives for one iteration. Later rows count on earlier variables being gone: the disabled
    // profile expects sampler "none" although rows before it set a sample rate.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    CapturedLog captured;
    // This variant returns the error, whereas ConfigureOpenTelemetry would hide it behind no-op
    // providers and let a broken row go on.
    auto shutdown = ConfigureOpenTelemetryWithErrors(ServiceOptions(false), captured.log);
    ASSERT_TRUE(shutdown.ok()) << shutdown.err().Message();

    std::vector<std::string> infos = captured.Messages("info");
    // On the skip path the message must be the sole info record so far. On the normal path other
    // info records may surround the summary, so it is searched for instead.
    if (c.summary.empty()) {
      EXPECT_EQ(infos, std::vector<std::string>{"skipping gear initialization path"});
    } else {
      EXPECT_NE(std::find(infos.begin(), infos.end(), c.summary), infos.end())
          << ::testing::PrintToString(infos);
      EXPECT_TRUE(captured.Find("using gear initialization path"));
    }
    std::vector<std::string> warns = captured.Messages("warn");
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty()) << ::testing::PrintToString(warns);
    } else {
      EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    }
    for (const auto& r : captured.Records()) {
      // The default "" turns a missing component into a failed comparison rather than an
      // exception.
      EXPECT_EQ(r.value("component", ""), "gearotel");
      // Searches the whole serialized record, so the key is found in whichever field it might
      // appear.
      EXPECT_EQ(r.dump().find("hc-secret-key"), std::string::npos) << "a secret was logged";
    }
    if (c.check) {
      // Reports the last set-up that reached the launcher, which need not be this one. A row whose
      // set-up stops earlier should leave `check` null, or it could see the configuration of a
      // previous row.
      auto final_config = LastConfiguration();
      ASSERT_TRUE(final_config);
      c.check(*final_config);
    }
    (*shutdown)();
    // After a skipped set-up the shutdown function logs no info record, so the skip message stays
    // last; otherwise "shutting down" has to follow everything else.
    EXPECT_EQ(captured.Messages("info").back(),
              c.summary.empty() ? "skipping gear initialization path" : "shutting down");
  }
}

// The table compares warning texts only; this test looks at the "error" field, where the operator
// learns which variable to set.
TEST(ConfigureOpenTelemetryTest, HoneycombErrorNamesTheMissingVariable) {
  ScopedEnv env;
  env.Set("GEAR_OTEL_PROFILE", "honeycomb");
  CapturedLog captured;
  auto shutdown = ConfigureOpenTelemetryWithErrors(ServiceOptions(false), captured.log);
  ASSERT_TRUE(shutdown.ok());
  auto warn = captured.Find("configuration error for profile 'honeycomb', disabling otel");
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["error"], "GEAR_OTEL_HONEYCOMB_API_KEY is missing");
}

// The same bad protocol goes through both entry points: the first hands the error to the caller,
// the second turns it into a warning, a no-op provider and a shutdown function that can be called.
TEST(ConfigureOpenTelemetryTest, LauncherErrorDisablesTracingWithANoOpShutdown) {
  ScopedEnv env;
  env.Set("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
  CapturedLog captured;
  auto failed = ConfigureOpenTelemetryWithErrors(ServiceOptions(true), captured.log);
  EXPECT_FALSE(failed.ok());

  ShutdownFunc shutdown = ConfigureOpenTelemetry(ServiceOptions(true), captured.log);
  auto warn = captured.Find("otel configuration error, disabling otel.");
  ASSERT_TRUE(warn);
  // Matches a part of the text, so the launcher's error may be wrapped in further context.
  EXPECT_NE((*warn)["error"].get<std::string>().find("unsupported OTLP protocol"),
            std::string::npos);
  EXPECT_TRUE(GetTracerProvider()->IsNoop());
  shutdown();
  shutdown();  // harmless twice
}

// With a rate of 1 the sampler keeps 1 trace in 1, so the result does not depend on the trace ID
// generated for the span.
TEST(ConfigureOpenTelemetryTest, SampledSpansCarryTheSampleRate) {
  ScopedEnv env;
  env.Set("GEAR_OTEL_PROFILE", "disabled");  // no exporter, but the caller turns traces on
  env.Set("GEAR_OTEL_TRACE_SAMPLE_RATE", "1");
  CapturedLog captured;
  ShutdownFunc shutdown = ConfigureOpenTelemetry(ServiceOptions(true), captured.log);
  EXPECT_TRUE(
      captured.Find(Summary("disabled", "DeterministicSampler(1/1)", "peerway-agent", true)));
  // No inner scope is needed here: nothing is exported, so the span may outlive the shutdown call.
  Span span = GetTracerProvider()->GetTracer("test").Start("op");
  EXPECT_TRUE(span.Context().sampled);
  EXPECT_TRUE(span.IsRecording());
  shutdown();
}

// Expects four records in call order: two from Fatalf, one from Handle and one from Debugf. That
// the later calls run at all shows that Fatalf returns.
TEST(LoggerAdapterTest, FatalBecomesTwoErrorRecordsAndErrorsOtelError) {
  CapturedLog captured;
  LoggerAdapter adapter("gearotel", captured.log);
  adapter.Fatalf("exporter exploded");
  adapter.Handle(errors::Errorf("export failed"));
  adapter.Debugf("detail");
  auto records = captured.Records();
  // Must stop the test on a mismatch, because the lines below index the records directly.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["l"], "error");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with"; text
  // may follow the prefix.
  EXPECT_EQ(records[0]["m"].get<std::string>().rfind(
                "gearotel: treating the following as a regular error, but it was logged by otel as "
                "a FATAL.",
                0),
            0u);
  EXPECT_EQ(records[1]["m"], "exporter exploded");
  EXPECT_EQ(records[2]["m"], "otel error");
  EXPECT_EQ(records[2]["error"], "export failed");
  EXPECT_EQ(records[3]["l"], "debug");
}

// A span made through the process-wide provider reaches the exporter of each profile.
TEST(ExportTest, ZipkinProfileDeliversSpansWithAttributes) {
  ScopedEnv env;
  // Created before the variables are set, because its URL has to be in the environment when the
  // set-up reads it.
  Receiver zipkin("/api/v2/spans");
  env.Set("GEAR_OTEL_PROFILE", "zipkin");
  env.Set("GEAR_OTEL_ZIPKIN_ENDPOINT", zipkin.URL("/api/v2/spans"));
  CapturedLog captured;
  ShutdownFunc shutdown = ConfigureOpenTelemetry(ServiceOptions(true), captured.log);
  {
    // The braces end the span before shutdown; a span still open at that point would not be among
    // the queued ones.
    Span span = GetTracerProvider()->GetTracer("test").Start("lookup", {.kind = SpanKind::kClient});
    span.SetAttribute("device", std::string("router-1"));
    span.SetAttribute("attempt", std::int64_t{3});
  }
  shutdown();  // flushes the queued span
  auto requests = zipkin.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["name"], "lookup");
  EXPECT_EQ(body[0]["kind"], "CLIENT");
  EXPECT_EQ(body[0]["localEndpoint"]["serviceName"], "peerway-agent");
  EXPECT_EQ(body[0]["tags"]["device"], "router-1");
  // Zipkin tags are strings, so the integer 3 arrives as "3".
  EXPECT_EQ(body[0]["tags"]["attempt"], "3");
  // 32 hex digits are the full 128-bit trace ID, not the shorter 64-bit form that Zipkin also
  // accepts.
  EXPECT_EQ(body[0]["traceId"].get<std::string>().size(), 32u);
  // Shutting down leaves the configured provider installed; it is not swapped for a no-op one.
  EXPECT_TRUE(GetTracerProvider()->IsNoop() == false);
}

TEST(ExportTest, GearProfileDeliversOtlpJsonWithHeadersThatAreNeverLogged) {
  ScopedEnv env;
  Receiver collector("/v1/traces");
  // A base URL without a path: the exporter has to append "/v1/traces", the path the receiver was
  // created with.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL(""));
  // The first value is percent-encoded and must arrive as "otlp secret". The second name contains
  // a space, which HTTP does not allow in a header name, so that entry must be dropped without
  // losing the first.
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=otlp%20secret,bad key=x");
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test");
  CapturedLog captured;
  ShutdownFunc shutdown = ConfigureOpenTelemetry(ServiceOptions(true), captured.log);
  {
    Span span = GetTracerProvider()->GetTracer("proxy").Start("session");
    span.SetAttribute("bytes", std::int64_t{1024});
    span.SetAttribute("ok", true);
    span.SetStatus(StatusCode::kError, "router went away");
  }
  shutdown();
  auto requests = collector.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-api-key"), "otlp secret");
  EXPECT_EQ(requests[0].Header("bad key"), "");
  auto body = nlohmann::json::parse(requests[0].body);
  const auto& rs = body["resourceSpans"][0];
  std::map<std::string, nlohmann::json> resource;
  // OTLP lists attributes as key/value objects; the map makes the lookups independent of their
  // order.
  for (const auto& a : rs["resource"]["attributes"]) resource[a["key"]] = a["value"];
  EXPECT_EQ(resource["service.name"]["stringValue"], "peerway-agent");
  EXPECT_EQ(resource["service.version"]["stringValue"], "1.2.3");
  EXPECT_EQ(resource["deployment.environment"]["stringValue"], "test");
  EXPECT_EQ(resource["telemetry.sdk.name"]["stringValue"], "gearotel");
  const auto& span = rs["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "proxy");
  EXPECT_EQ(span["name"], "session");
  // OTLP numbers span kinds, and 1 is "internal", the kind expected for a span started without
  // one.
  EXPECT_EQ(span["kind"], 1);
  // 2 is the error status code in OTLP.
  EXPECT_EQ(span["status"]["code"], 2);
  EXPECT_EQ(span["status"]["message"], "router went away");
  std::map<std::string, nlohmann::json> attrs;
  for (const auto& a : span["attributes"]) attrs[a["key"]] = a["value"];
  // The JSON form of OTLP writes 64-bit integers as decimal strings, while booleans stay JSON
  // booleans.
  EXPECT_EQ(attrs["bytes"]["intValue"], "1024");
  EXPECT_EQ(attrs["ok"]["boolValue"], true);
  // Both the decoded and the raw form are searched for, since logging either the parsed header or
  // the variable itself would reveal the value.
  EXPECT_EQ(captured.writer->Joined().find("otlp secret"), std::string::npos);
  EXPECT_EQ(captured.writer->Joined().find("otlp%20secret"), std::string::npos);
}

TEST(ExportTest, StdoutProfileWritesPrettyJson) {
  ScopedEnv env;
  env.Set("GEAR_OTEL_PROFILE", "stdout");
  CapturedLog captured;
  ::testing::internal::CaptureStdout();
  ShutdownFunc shutdown = ConfigureOpenTelemetry(ServiceOptions(true), captured.log);
  {
    Span span = GetTracerProvider()->GetTracer("test").Start("printed");
    span.SetAttribute("answer", std::int64_t{42});
  }
  // Has to come before the capture is read, so that the span has been written by then.
  shutdown();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Parsing the entire output as a single document also fails if anything else was printed to
  // stdout.
  auto span = nlohmann::json::parse(out);
  EXPECT_EQ(span["name"], "printed");
  // Here the integer stays a JSON number, unlike in the Zipkin and OTLP bodies.
  EXPECT_EQ(span["attributes"]["answer"], 42);
  EXPECT_EQ(span["resource"]["service.name"], "peerway-agent");
  EXPECT_NE(out.find("\n  \"name\""), std::string::npos) << "not indented: " << out;
}

}  // namespace
}  // namespace gear::otel
