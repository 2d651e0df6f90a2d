#pragma once

// The Prometheus text exposition of a gatherer, and the HTTP handler serving it.

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "gear/http/handler.h"
#include "gear/metrics/collector.h"
#include "gear/metrics/metric.h"

namespace gear::logger {
class Logger;
}

namespace gear::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Text format 0.0.4 of the families, in the order given.
std::string EncodeText(const std::vector<prometheus::MetricFamily>& families);

// gzip (RFC 1952) of data.
errors::Result<std::string> Gzip(std::string_view data);

// Answers one scrape: gathers, encodes (gzip when the request accepts it) and writes. A failure
// answers 500 with "An error has occurred while serving metrics:\n\n<error>", counts it in
// `errs` under its cause ("gathering" or "encoding") and logs it at info level.
void ServeExposition(const Gatherer& g, const CounterVec& errs, const logger::Logger& log,
                     http::ResponseWriter& w, const http::Request& r);

}  // namespace gear::metrics
