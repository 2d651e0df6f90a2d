#pragma once

// Cloud regions: a region name selects the gRPC target of the session proxy, the metrics export
// URL and the log export URL. Known regions come from a table; any other name is turned into an
// API host by the regional host pattern. The host names are build-time settings.

#include <map>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"

namespace peerway::agent {

struct RegionConfig {
  std::string Region;           // lower-case region name
  std::string GrpcEndpoint;     // "host:port" of the gRPC service
  bool Insecure = false;        // the gRPC endpoint is spoken to without TLS
  std::string MetricsEndpoint;  // URL
  std::string LogsEndpoint;     // URL; empty switches log export off

  // The text form is the region name.
  std::string String() const { return Region; }
  // Replaces the record by NewRegionConfig(text). Never fails: every name is a region.
  gear::errors::Error UnmarshalText(std::string_view text);

  bool operator==(const RegionConfig&) const = default;
};

// The known regions, keyed by lower-case name.
const std::map<std::string, RegionConfig>& REGION_OVERRIDES();

// The row of the table for the lower-cased name, or endpoints built from the name with the
// regional host pattern (port 443, TLS). No name is rejected.
RegionConfig NewRegionConfig(std::string_view name);

// NewRegionConfig("iad1"), computed once.
const RegionConfig& DEFAULT_REGION_CONFIG();

}  // namespace peerway::agent
