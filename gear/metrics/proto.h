#pragma once

// Gathered metric families as Prometheus client data model messages (io.prometheus.client), for
// answers that carry metrics in protobuf form.

#include <prometheus/metric_family.h>

#include <vector>

#include "io/prometheus/client/metrics.pb.h"

namespace gear::metrics {

// A histogram's implicit +Inf bucket is left out, as the data model expects.
void ToProto(const prometheus::MetricFamily& in, io::prometheus::client::MetricFamily* out);
std::vector<io::prometheus::client::MetricFamily> ToProto(
    const std::vector<prometheus::MetricFamily>& families);

}  // namespace gear::metrics
