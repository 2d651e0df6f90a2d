#include "gear/metrics/exposition.h"

#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <sstream>

#include "gear/logger/logger.h"

namespace gear::metrics {

std::string EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

errors::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return errors::Errorf("gzip: cannot initialise the compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Errorf("gzip: compression failed ({})", rc);
  out.resize(zs.total_out);
  return out;
}

namespace {

bool AcceptsGzip(const http::Request& r) {
  for (auto [it, end] = r.headers.equal_range("Accept-Encoding"); it != end; ++it) {
    std::string_view v = it->second;
    std::size_t start = 0;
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
    w.Header().emplace("Content-Encoding", "gzip");
    body = std::move(*z);
  }
  w.Header().emplace("Content-Type", std::string(kTextContentType));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace gear::metrics
