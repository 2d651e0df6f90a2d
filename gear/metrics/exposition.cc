/*
 * Turns gathered metric families into Prometheus text and answers scrapes with it. A request runs
 * through gathering, encoding and optional compression, and the whole body is in memory before the
 * status is written, so a failure at any of these steps can still answer 500. The encoder makes
 * one pass over the families and appends to a single string through small helpers that format
 * numbers, escape text and write one sample line.
 */
#include "gear/metrics/exposition.h"

#include <zlib.h>

#include <charconv>
#include <cmath>

#include "gear/logger/logger.h"

namespace gear::metrics {

namespace {

// Finite values use the shortest text that reads back as the same double, independent of the
// locale: 0.5 stays 0.5 and 100000 becomes 1e+05. The longest such text has 24 characters, so the
// buffer suffices. NaN and infinities are spelled by hand because to_chars writes them differently
// from the exposition format.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
  }
}

// Label values stand in quotes and need the quote escaped; help text does not and passes false.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{labels[,extra="value"]} value [timestamp]
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const prometheus::ClientMetric& m, std::string_view extra_name,
                  double extra_value, double value) {
  out += name;
  out += suffix;
  // Braces appear only when there is something to put in them. An empty extra_name means no extra
  // label. With suffix _bucket, label a="b", extra le of 0.5 and value 3, the family rpc gives
  // rpc_bucket{a="b",le="0.5"} 3.
  if (!m.label.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendDouble(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendDouble(out, value);
  // Zero stands for no timestamp, which leaves it to the scraper to assign one.
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

const char* TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

}  // namespace

std::string EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  std::size_t series = 0;
  for (const auto& f : families) series += f.metric.size();
  // A rough size estimate that saves reallocations; the string still grows when it is too low.
  out.reserve(families.size() * 128 + series * 96);
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          AppendSample(out, f.name, "", m, "", 0, m.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          AppendSample(out, f.name, "", m, "", 0, m.gauge.value);
          break;
        case prometheus::MetricType::Summary:
          // A summary becomes one line for each quantile, then _sum and _count. The quantile is
          // written as an extra label, not stored among the series' own labels.
          for (const auto& q : m.summary.quantile) {
            AppendSample(out, f.name, "", m, "quantile", q.quantile, q.value);
          }
          AppendSample(out, f.name, "_sum", m, "", 0, m.summary.sample_sum);
          AppendSample(out, f.name, "_count", m, "", 0,
                       static_cast<double>(m.summary.sample_count));
          break;
        case prometheus::MetricType::Histogram:
          // Bucket counts are already cumulative and are written as they come, in the order the
          // family holds them.
          for (const auto& b : m.histogram.bucket) {
            AppendSample(out, f.name, "_bucket", m, "le", b.upper_bound,
                         static_cast<double>(b.cumulative_count));
          }
          AppendSample(out, f.name, "_sum", m, "", 0, m.histogram.sample_sum);
          AppendSample(out, f.name, "_count", m, "", 0,
                       static_cast<double>(m.histogram.sample_count));
          break;
        default:
          AppendSample(out, f.name, "", m, "", 0, m.untyped.value);
          break;
      }
    }
  }
  return out;
}

errors::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return errors::Errorf("gzip: cannot initialise the compressor");
  }
  std::string out;
  // deflateBound gives an upper limit for the compressed size, so one deflate call with Z_FINISH
  // can complete the stream. With a smaller buffer it would stop early and be reported as a
  // failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Frees the compressor before the result is checked, so the error path does not leak it.
  // total_out stays readable afterwards.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Errorf("gzip: compression failed ({})", rc);
  out.resize(zs.total_out);
  return out;
}

namespace {

// The first gzip element found in the headers decides. For "br, gzip;q=0.5" the second element is
// trimmed to the coding gzip, its weight is not zero, and the answer is true. A wildcard is not
// taken as gzip.
bool AcceptsGzip(const http::Request& r) {
  for (auto [it, end] = r.headers.equal_range("Accept-Encoding"); it != end; ++it) {
    std::string_view v = it->second;
    std::size_t start = 0;
    // The bound includes v.size() so that an empty value or a trailing comma yields one empty
    // element and then ends the loop.
    while (start <= v.size()) {
      auto comma = v.find(',', start);
      std::string_view part = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto semi = part.find(';');
      std::string_view coding = part.substr(0, semi);
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      if (coding == "gzip") {
        // "gzip;q=0" refuses it.
        bool refused = semi != std::string_view::npos &&
                       part.substr(semi).find("q=0") != std::string_view::npos &&
                       part.substr(semi).find("q=0.") == std::string_view::npos;
        return !refused;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// Headers are set before WriteHeader, since they go out with the status. Content-Encoding is
// removed because the error text is sent uncompressed.
void Fail(const CounterVec& errs, const logger::Logger& log, http::ResponseWriter& w,
          const char* cause, const errors::Error& err) {
  errs.With({{"cause", cause}}).Inc();
  log.Info().Msg(err.Message());
  w.Header().erase("Content-Encoding");
  w.Header().emplace("Content-Type", "text/plain; charset=utf-8");
  w.Header().emplace("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  w.Write("An error has occurred while serving metrics:\n\n");
  w.Write(err.Message());
  w.Write("\n");
}

}  // namespace

void ServeExposition(const Gatherer& g, const CounterVec& errs, const logger::Logger& log,
                     http::ResponseWriter& w, const http::Request& r) {
  errors::Error err;
  auto families = g.Gather(&err);
  // An inconsistency fails the whole scrape, even though Gather also returns families, so a
  // partial result is not served as a complete one.
  if (err) {
    Fail(errs, log, w, "gathering", errors::Wrapf(err, "error gathering metrics"));
    return;
  }
  std::string body;
  try {
    body = EncodeText(families);
  } catch (const std::exception& e) {
    Fail(errs, log, w, "encoding", errors::Errorf("error encoding metrics: {}", e.what()));
    return;
  }
  if (AcceptsGzip(r)) {
    auto z = Gzip(body);
    if (!z.ok()) {
      Fail(errs, log, w, "encoding", errors::Wrapf(z.err(), "error encoding metrics"));
      return;
    }
    // Set only after compression has succeeded, so the header matches the body that is written.
    w.Header().emplace("Content-Encoding", "gzip");
    body = std::move(*z);
  }
  w.Header().emplace("Content-Type", std::string(kTextContentType));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace gear::metrics
