/*
 * Drives managers end to end: records are registered through the service or global view, updated
 * through their members, then gathered and encoded as text that is compared with expected lines.
 * The record types at the top each exercise one naming, tagging or labelling case. The HTTP test
 * sends the same text through a live server, plain, gzipped and after a gathering failure. The
 * last two tests skip the manager and check the text encoder and the process collector directly.
 */
#include "gear/metrics/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "gear/errors/panic.h"
#include "gear/http/server.h"
#include "gear/http/test_client.h"
#include "gear/metrics/exposition.h"
#include "gear/metrics/process_collector.h"
#include "gear/sync/thread.h"

namespace gear::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct MultilistenerMetrics {
  Gauge Listeners;
  Counter AcceptedConnsTotal;
  Counter AcceptErrorsTotal;
};
GEAR_METRIC_RECORD(MultilistenerMetrics, (Listeners, help("Currently active listeners")),
                   (AcceptedConnsTotal, help("Connections accepted across all listeners")),
                   (AcceptErrorsTotal, help("Errors encountered while accepting connections")));

// Taking the trailing "Metrics" off this name leaves nothing, so the member follows the prefix
// directly: peerway_agent_active, with no doubled underscore.
struct Metrics {
  Gauge Active;
};
GEAR_METRIC_RECORD(Metrics, (Active, help("Running")));

// "Metrics" stands at the front here, not at the end, so it stays in the name:
// metrics_collector_hits.
struct MetricsCollector {
  Counter Hits;
};
GEAR_METRIC_RECORD(MetricsCollector, (Hits, help("Hits")));

struct TaggedMetrics {
  Gauge Anything;
  Counter Other;
  Counter WithLabels;
  int NotAMetric = 0;
};
// name("up") replaces only the member part, giving tagged_up, while namespace_("custom") replaces
// the record part, giving custom_other. NotAMetric is listed without any tag and must produce no
// metric.
GEAR_METRIC_RECORD(TaggedMetrics, (Anything, help("Renamed"), name("up")),
                   (Other, help("Elsewhere"), namespace_("custom")),
                   (WithLabels, help("Labels tag ignored"), labels("a,b")), (NotAMetric));

struct PeerMetrics {
  Counter BytesRxTotal;
  Gauge Connected;
  Histogram RttSeconds;
};
GEAR_METRIC_RECORD(PeerMetrics, (BytesRxTotal, help("Bytes received")),
                   (Connected, help("Stream is connected")),
                   (RttSeconds, help("Round trip"), buckets("0.5,1,2")));

struct BadBucketsMetrics {
  Histogram Latency;
};
// The space after the comma is deliberate: the second bound is read as " 1", which the strict
// parser refuses.
GEAR_METRIC_RECORD(BadBucketsMetrics, (Latency, help("x"), buckets("0.5, 1")));

struct VecMetrics {
  CounterVec RequestsTotal;
};
// For a vec member the labels tag names labels that stay open until With() is called, on top of
// those given at registration.
GEAR_METRIC_RECORD(VecMetrics, (RequestsTotal, help("Requests"), labels("code")));

// Gathers from the registry behind both views, so service and global metrics appear together. A
// gathering error fails the test but does not stop it.
std::string Text(const Manager& m) {
  errors::Error err;
  auto families = m.Gatherer()->Gather(&err);
  EXPECT_FALSE(err) << err.Message();
  return EncodeText(families);
}

TEST(SnakeCaseTest, Examples) {
  struct Case {
    std::string in, want;
  };
  // A run of capitals stays one word up to the capital that starts the next one (HTTPServer),
  // digits form a word of their own, outer spaces are dropped, and dashes and dots become
  // underscores.
  const Case cases[] = {
      {"AcceptedConnsTotal", "accepted_conns_total"},
      {"KeepalivesRxTotal", "keepalives_rx_total"},
      {"InvalidIpHdrPktsTotal", "invalid_ip_hdr_pkts_total"},
      {"HTTPServer", "http_server"},
      {"Rx2Bytes", "rx_2_bytes"},
      {"Multilistener", "multilistener"},
      {"ClientControl", "client_control"},
      {"Agent", "agent"},
      {"  Padded Name ", "padded_name"},
      {"with-dash.dot", "with_dash_dot"},
      {"ID", "id"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.in), c.want) << c.in;
}

TEST(ManagerTest, DerivesNamesAndLabelsFromTheRecord) {
  auto m = NewManager({WithServiceName("peerway-agent"), WithLabels({{"version", "1.2.3"}})});
  MultilistenerMetrics ml;
  Metrics bare;
  MetricsCollector coll;
  TaggedMetrics tagged;
  m->MustRegisterStruct(&ml);
  m->MustRegisterStruct(&bare);
  m->MustRegisterStructGlobal(&coll);
  m->MustRegisterStruct(&tagged);
  ml.AcceptedConnsTotal.Inc();
  bare.Active.Set(1);
  std::string text = Text(*m);
  // The dash in the service name turns into an underscore in the prefix but is kept in the label
  // value.
  EXPECT_THAT(text, HasSubstr("# HELP peerway_agent_multilistener_accepted_conns_total Connections "
                              "accepted across all listeners\n"
                              "# TYPE peerway_agent_multilistener_accepted_conns_total counter\n"
                              "peerway_agent_multilistener_accepted_conns_total{service=\"peerway-"
                              "agent\",version=\"1.2.3\"} 1\n"));
  // The leading newline pins the name to the start of a line, so a longer name that merely ends
  // the same way cannot match.
  EXPECT_THAT(text, HasSubstr("\npeerway_agent_active{service=\"peerway-agent\",version=\"1.2.3\"} 1\n"));
  // The global view leaves out both the prefix and the configured version label.
  EXPECT_THAT(text, HasSubstr("\nmetrics_collector_hits{service=\"peerway-agent\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\npeerway_agent_tagged_up{"));
  EXPECT_THAT(text, HasSubstr("\npeerway_agent_custom_other{"));
  EXPECT_THAT(text, HasSubstr("\npeerway_agent_tagged_with_labels{service=\"peerway-agent\",version=\"1.2.3\"} 0\n"));
  // The test never registers this metric: a new manager already carries the process metrics on its
  // global view. Only the text before the value is compared, because CPU time varies.
  EXPECT_THAT(text, HasSubstr("\nprocess_cpu_seconds_total{service=\"peerway-agent\"} "));
  EXPECT_THAT(text, Not(HasSubstr("not_a_metric")));
}

TEST(ManagerTest, EmptyServiceNameAddsNoPrefixAndAnEmptyServiceLabel) {
  auto m = NewManager();
  Metrics bare;
  MetricsCollector coll;
  m->MustRegisterStruct(&bare);
  m->MustRegisterStructGlobal(&coll);
  std::string text = Text(*m);
  // With no service name the service view still writes an empty service label, whereas the global
  // view writes no label at all.
  EXPECT_THAT(text, HasSubstr("\nactive{service=\"\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("\nmetrics_collector_hits 0\n"));
  EXPECT_THAT(text, HasSubstr("\nprocess_open_fds "));
}

TEST(ManagerTest, LabelledRecordsShareFamiliesAndUnregisterOneSeries) {
  auto m = NewManager({WithServiceName("svc")});
  PeerMetrics a, b;
  m->MustRegisterLabeledStruct(&a, {{"peer", "a"}});
  m->MustRegisterLabeledStruct(&b, {{"peer", "b"}});
  a.BytesRxTotal.Add(10);
  b.BytesRxTotal.Add(20);
  // 0.7 lies above the 0.5 bound and below 1. Buckets are cumulative, so le="0.5" stays 0 while 1,
  // 2 and +Inf each show 1.
  a.RttSeconds.Observe(0.7);
  // Equal owners show that both records hold children of one family, not two families with the
  // same name.
  EXPECT_EQ(a.BytesRxTotal.Owner(), b.BytesRxTotal.Owner());
  std::string text = Text(*m);
  EXPECT_THAT(text, HasSubstr("svc_peer_bytes_rx_total{peer=\"a\",service=\"svc\"} 10\n"
                              "svc_peer_bytes_rx_total{peer=\"b\",service=\"svc\"} 20\n"));
  EXPECT_THAT(text, HasSubstr("svc_peer_rtt_seconds_bucket{peer=\"a\",service=\"svc\",le=\"0.5\"} 0\n"
                              "svc_peer_rtt_seconds_bucket{peer=\"a\",service=\"svc\",le=\"1\"} 1\n"
                              "svc_peer_rtt_seconds_bucket{peer=\"a\",service=\"svc\",le=\"2\"} 1\n"
                              "svc_peer_rtt_seconds_bucket{peer=\"a\",service=\"svc\",le=\"+Inf\"} 1\n"
                              "svc_peer_rtt_seconds_sum{peer=\"a\",service=\"svc\"} 0.7\n"
                              "svc_peer_rtt_seconds_count{peer=\"a\",service=\"svc\"} 1\n"));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The labels
  // must be those used at registration, as they pick the series to remove.
  ASSERT_FALSE(m->UnregisterLabeledStruct(&a, {{"peer", "a"}}));
  text = Text(*m);
  EXPECT_THAT(text, Not(HasSubstr("peer=\"a\"")));
  EXPECT_THAT(text, HasSubstr("svc_peer_bytes_rx_total{peer=\"b\",service=\"svc\"} 20\n"));
  a.BytesRxTotal.Inc();  // a late update from a finishing task is harmless
  // The handle still accepts the increment, but that must not bring the removed series back into
  // the output.
  EXPECT_THAT(Text(*m), Not(HasSubstr("peer=\"a\"")));

  // Other label names for the same record type, or a label the view already sets, are refused.
  PeerMetrics c;
  // The family is still registered through b with the label name "peer", so "router" does not fit
  // it.
  EXPECT_TRUE(m->RegisterLabeledStruct(&c, {{"router", "x"}}));
  auto err = m->RegisterLabeledStruct(&c, {{"service", "x"}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("duplicate label names"));
  EXPECT_THROW(m->MustRegisterLabeledStruct(&c, {{"service", "x"}}), gear::Panic);
}

TEST(ManagerTest, PlainRegistrationIsRegisterOrGetAndUnregisterRemovesIt) {
  auto m = NewManager({WithServiceName("svc")});
  MultilistenerMetrics first, second;
  m->MustRegisterStruct(&first);
  m->MustRegisterStruct(&second);
  // Registering a second record of the same type binds it to the existing metrics, so an increment
  // through second reads as 1 through first.
  EXPECT_EQ(first.Listeners, second.Listeners);
  second.AcceptErrorsTotal.Inc();
  EXPECT_EQ(first.AcceptErrorsTotal.Value(), 1);
  // The metrics are shared, so unregistering through first also takes second's out of the output.
  ASSERT_FALSE(m->UnregisterStruct(&first));
  EXPECT_THAT(Text(*m), Not(HasSubstr("multilistener")));
  // The cast gives the template a record type to deduce, which a bare nullptr could not. A default
  // Error means success, so a null record must yield something else.
  EXPECT_FALSE(m->UnregisterStruct(static_cast<MultilistenerMetrics*>(nullptr)) == errors::Error());
}

TEST(ManagerTest, BucketsAreParsedStrictly) {
  auto b = ParseBuckets("0.5,1,2");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (std::vector<double>{0.5, 1, 2}));
  EXPECT_TRUE(ParseBuckets("")->empty());
  // Bounds must be in increasing order.
  EXPECT_FALSE(ParseBuckets("2,1").ok());

  auto m = NewManager();
  BadBucketsMetrics bad;
  // The tag text is parsed at registration, so a bad list surfaces here as an error.
  auto err = m->RegisterStruct(&bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Could not parse buckets label. Make sure the value is a comma-separated list of "
            "floating points: parsing \" 1\": invalid syntax");
}

TEST(ManagerTest, VecMembersTakeTheirLabelsTag) {
  auto m = NewManager({WithServiceName("svc")});
  VecMetrics plain;
  m->MustRegisterStruct(&plain, {"peer"});
  // The open labels are the tag's "code" plus the "peer" passed at registration, and With() needs
  // a value for both. Leaving out "peer" panics, as checked below.
  plain.RequestsTotal.With({{"code", "200"}, {"peer", "p"}}).Inc();
  EXPECT_THAT(Text(*m), HasSubstr("svc_vec_requests_total{code=\"200\",peer=\"p\",service=\"svc\"} 1\n"));
  EXPECT_THROW(plain.RequestsTotal.With({{"code", "200"}}), gear::Panic);

  // A fresh manager has its own registry, so the family registered above plays no part.
  auto m2 = NewManager({WithServiceName("svc")});
  VecMetrics labelled;
  m2->MustRegisterLabeledStruct(&labelled, {{"peer", "q"}});
  // Here "peer" was fixed to "q" by the registration, which leaves only "code" to supply.
  labelled.RequestsTotal.With({{"code", "500"}}).Add(2);
  EXPECT_THAT(Text(*m2), HasSubstr("svc_vec_requests_total{code=\"500\",peer=\"q\",service=\"svc\"} 2\n"));
}

// A collector that reports a family twice with the same labels: a gathering failure.
class Broken : public Collector {
 public:
  // Describing nothing lets registration succeed, so the clash shows up only when metrics are
  // gathered.
  std::vector<Desc> Describe() const override { return {}; }
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = "broken";
    f.help = "x";
    f.type = prometheus::MetricType::Gauge;
    // Two default metrics carry no labels, so they count as the same series.
    f.metric.resize(2);
    return {f};
  }
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  inflateInit2(&zs, 15 + 16);
  // Inflation is a single call, so the whole result has to fit in this 1 MiB buffer. It is cut to
  // the bytes actually written afterwards.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ExpositionTest, ServesTextGzipAndErrorsOverHTTP) {
  auto m = NewManager({WithServiceName("peerway-agent")});
  Metrics bare;
  m->MustRegisterStruct(&bare);
  // Port 0 lets the system choose a free port, which srv.Port() reports once Listen has succeeded.
  http::Server srv(http::ServerOptions{.addr = "127.0.0.1:0", .handler = m->Handler()});
  ASSERT_FALSE(srv.Listen());
  // Serve blocks, so it runs on its own thread. That thread uses srv by reference and must be
  // joined before srv goes out of scope.
  auto t = sync::Go("serve", [&] { srv.Serve(); });

  auto plain = http::testing::Do(srv.Port(), "GET", "/metrics");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(plain->body, HasSubstr("\npeerway_agent_active{service=\"peerway-agent\"} 0\n"));
  // The error counter is present at zero before any failure has happened.
  EXPECT_THAT(plain->body,
              HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\",service=\"peerway-agent\"} 0\n"));

  auto zipped = http::testing::Do(srv.Port(), "GET", "/metrics", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(zipped.ok());
  EXPECT_EQ(zipped->Header("Content-Encoding"), "gzip");
  EXPECT_THAT(Gunzip(zipped->body), HasSubstr("\npeerway_agent_active{service=\"peerway-agent\"} 0\n"));

  // Added while the server is running, so the next request gathers it and fails.
  ASSERT_FALSE(m->RegisterGlobal(std::make_shared<Broken>()));
  auto failed = http::testing::Do(srv.Port(), "GET", "/metrics");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 500);
  EXPECT_THAT(failed->body, ::testing::StartsWith("An error has occurred while serving metrics:"));
  errors::Error err;
  // Gathers directly because the handler now answers 500. Text() would not do here, as it treats
  // the expected gathering error as a test failure. The intact families are still returned
  // alongside the error.
  std::string text = EncodeText(m->Gatherer()->Gather(&err));
  // The count is exactly 1, from the one failed request; the direct gather does not go through the
  // handler.
  EXPECT_THAT(text,
              HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\",service=\"peerway-agent\"} 1\n"));
  // Closing first makes Serve return; joining before that would wait forever.
  srv.Close();
  t.Join();
}

TEST(ExpositionTest, GoldenText) {
  prometheus::MetricFamily g;
  g.name = "x_info";
  g.help = "Back\\slash and\nnewline";
  g.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric m;
  // Label values escape quotes as well as backslashes and newlines, and a label with an empty
  // value is still written.
  m.label = {{"a", "q\"uote\\\n"}, {"b", ""}};
  m.gauge.value = 1e6;
  g.metric = {m};
  prometheus::MetricFamily u;
  u.name = "y";
  // No help is set, yet the HELP line still appears, ending in a space after the name.
  u.type = prometheus::MetricType::Counter;
  u.metric.resize(1);
  u.metric[0].counter.value = 0.25;
  EXPECT_EQ(EncodeText({g, u}),
            "# HELP x_info Back\\\\slash and\\nnewline\n"
            "# TYPE x_info gauge\n"
            "x_info{a=\"q\\\"uote\\\\\\n\",b=\"\"} 1e+06\n"
            "# HELP y \n"
            "# TYPE y counter\n"
            "y 0.25\n");
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  auto families = NewProcessCollector()->Collect();
  std::map<std::string, double> got;
  for (const auto& f : families) {
    // The family type decides which field of the sample holds the value.
    got[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                            : f.metric[0].gauge.value;
  }
  EXPECT_GT(got["process_resident_memory_bytes"], 1e5);
  EXPECT_GT(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  // Standard input, output and error normally account for three descriptors.
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GT(got["process_max_fds"], got["process_open_fds"]);
  EXPECT_GE(got["process_threads"], 1);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
  // Allows ten minutes between process start and this check.
  EXPECT_NEAR(got["process_start_time_seconds"], static_cast<double>(std::time(nullptr)), 600);
  // Only presence is checked. count() is used because indexing would insert a missing name.
  EXPECT_EQ(got.count("process_virtual_memory_max_bytes"), 1u);
}

}  // namespace
}  // namespace gear::metrics
