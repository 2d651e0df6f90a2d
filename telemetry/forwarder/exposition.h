#pragma once

// Reads the Prometheus text exposition format (version 0.0.4) into metrics, one metric per
// family and label set:
//   counter   -> field "counter"        gauge -> field "gauge"      untyped -> field "value"
//   summary   -> fields "count", "sum" and one per quantile, named by the quantile in shortest
//                decimal form; quantiles whose value is not a number are skipped
//   histogram -> fields "count", "sum" and one per bucket, named by its upper bound in shortest
//                decimal form ("+Inf" for the last), holding the cumulative count
// The measurement is the family name and the tags are the sample's labels (without "quantile"
// and "le" for summaries and histograms). Sample timestamps are read and ignored: every metric
// gets the gathering time given by the caller. A text that is not the format is refused whole,
// with the line number of the first fault.

#include <cstdint>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "telemetry/forwarder/metric.h"

namespace telemetry::forwarder {

gear::errors::Result<std::vector<Metric>> ParseExposition(std::string_view text,
                                                          std::int64_t time_ns);

}  // namespace telemetry::forwarder
