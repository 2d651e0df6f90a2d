#pragma once

// InfluxDB line protocol: one line per metric,
//   measurement[,tag=value...] field=value[,field=value...] timestamp_ns\n
// Commas and spaces (and "=" outside the measurement) are escaped with a backslash; tabs, line
// breaks and form feeds become the two characters "\t", "\n", "\r", "\f" so that a line never
// breaks; a trailing backslash is doubled so that it cannot escape the separator after it. Tags
// with an empty key or value are left out (the protocol has no empty tags); fields whose value is
// not finite are left out, and a metric without any field left produces no line.

#include <span>
#include <string>

#include "telemetry/forwarder/metric.h"

namespace telemetry::forwarder {

// Appends the metric's line to out; false (and nothing appended) when it has no field to write.
bool AppendLine(const Metric& m, std::string& out);

// The lines of all metrics, one after the other.
std::string SerializeBatch(std::span<const Metric> metrics);

}  // namespace telemetry::forwarder
