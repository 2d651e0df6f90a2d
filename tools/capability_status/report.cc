/*
 * Asks a running agent for its state, metrics and profiles over its Unix socket and prints them as
 * text. Report makes three blocking gRPC calls in turn on one shared channel and writes each
 * section as soon as its answer arrives. The first failed call ends the report, leaving the
 * earlier sections in the output. The helpers above it format single values and hold no state.
 */
#include "tools/capability_status/report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <ostream>

#include "gear/health/health.h"
#include "halvex/stewd/proxy/v202312/pprof.grpc.pb.h"
#include "halvex/stewd/v202312/supervised.grpc.pb.h"

namespace peerway::capability_status {

namespace pb = halvex::stewd::v202312;
namespace pprofpb = halvex::stewd::proxy::v202312;
namespace pc = io::prometheus::client;

namespace {

// A ClientContext serves one RPC only, so each call gets a new one. The deadline is an absolute
// time counted from here, which gives every call the full timeout: with 30 s, three slow calls can
// take almost 90 s together.
std::unique_ptr<grpc::ClientContext> Call(std::chrono::milliseconds timeout) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + timeout);
  return c;
}

// Reads like "GatherMetrics: Deadline Exceeded (4)", the number being the gRPC status code.
gear::errors::Error CallError(std::string_view method, const grpc::Status& st) {
  return gear::errors::Errorf("{}: {} ({})", method, st.error_message(),
                              static_cast<int>(st.error_code()));
}

// Gives {a="1",b="2"} for two labels and {} for none; the comma is added only once out has
// content.
std::string Labels(const pc::Metric& m) {
  std::string out;
  for (const auto& l : m.label()) {
    out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", l.name(), l.value());
  }
  return "{" + out + "}";
}

// Histograms and summaries are cut down to their totals, as in "count 3 sum 0.75", without buckets
// or quantiles. A metric with none of these kinds set prints "?".
std::string Value(const pc::Metric& m) {
  if (m.has_counter()) return fmt::format("{}", m.counter().value());
  if (m.has_gauge()) return fmt::format("{}", m.gauge().value());
  if (m.has_untyped()) return fmt::format("{}", m.untyped().value());
  if (m.has_histogram()) {
    return fmt::format("count {} sum {}", m.histogram().sample_count(), m.histogram().sample_sum());
  }
  if (m.has_summary()) {
    return fmt::format("count {} sum {}", m.summary().sample_count(), m.summary().sample_sum());
  }
  return "?";
}

void WriteState(const pb::CapabilityState& s, std::ostream& out) {
  // The timestamp comes in two parts that are added up: 10 seconds and 500000000 nanos make 10.5 s
  // after the epoch. The cast then fits the sum to the clock's own tick.
  auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(s.timestamp().seconds()) +
          std::chrono::nanoseconds(s.timestamp().nanos())));
  fmt::print(out, "Capability state: {}\n", pb::CapabilityState::Health_Name(s.status()));
  fmt::print(out, "  checked at: {}\n", gear::health::FormatTime(at));
  fmt::print(out, "  privileges: {}\n", s.privileges());
  // The protobuf map has no order; the report has one.
  std::map<std::string, std::string> errors(s.errors().begin(), s.errors().end());
  fmt::print(out, "  errors:{}\n", errors.empty() ? " none" : "");
  for (const auto& [check, text] : errors) fmt::print(out, "    {}: {}\n", check, text);
  // Sorted by check name, like the errors above, so that two reports can be compared line by line.
  std::map<std::string, std::string> details;
  for (const auto& [check, value] : s.metadata().fields()) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(value, &json);
    details[check] = json;
  }
  fmt::print(out, "  details:{}\n", details.empty() ? " none" : "");
  for (const auto& [check, json] : details) fmt::print(out, "    {}: {}\n", check, json);
}

}  // namespace

gear::errors::Error Report(const std::string& socket_path, std::chrono::milliseconds timeout,
                           std::ostream& out) {
  // The channel connects lazily, so a missing socket is reported by the first call and not here.
  auto channel = grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials());
  auto supervised = pb::SupervisedService::NewStub(channel);
  auto pprof = pprofpb::PprofService::NewStub(channel);

  pb::CapabilityStateResponse state;
  // The temporary context lives until this statement ends, which covers the whole blocking call.
  if (auto st = supervised->CapabilityState(Call(timeout).get(), {}, &state); !st.ok()) {
    return CallError("CapabilityState", st);
  }
  WriteState(state.state(), out);

  pb::GatherMetricsResponse metrics;
  if (auto st = supervised->GatherMetrics(Call(timeout).get(), {}, &metrics); !st.ok()) {
    return CallError("GatherMetrics", st);
  }
  fmt::print(out, "Metrics: {} families\n", metrics.metrics_size());
  for (const auto& f : metrics.metrics()) {
    fmt::print(out, "  {} ({}): {}\n", f.name(), pc::MetricType_Name(f.type()), f.help());
    for (const auto& m : f.metric()) fmt::print(out, "    {} {}\n", Labels(m), Value(m));
  }
  // These arrive inside a successful answer, next to the families that could be gathered, so they
  // are printed and the report goes on.
  for (const auto& e : metrics.errors()) fmt::print(out, "  gathering error: {}\n", e);

  pprofpb::ProfilesResponse profiles;
  if (auto st = pprof->Profiles(Call(timeout).get(), {}, &profiles); !st.ok()) {
    return CallError("Profiles", st);
  }
  fmt::print(out, "Profiles:\n");
  for (const auto& p : profiles.profiles()) fmt::print(out, "  {} {}\n", p.name(), p.count());
  return {};
}

}  // namespace peerway::capability_status
