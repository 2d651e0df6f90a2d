/*
 * Resolves a region name to a record of endpoints. The name is lower-cased, then looked up in a
 * table built on first use; on a miss it is written into the host pattern, and the result goes
 * through the same builder that made the cloud rows. The lookup returns copies, so changing one
 * leaves the shared table untouched.
 */
#include "cmd/peerway-agent/region.h"

#include <algorithm>
#include <cctype>

namespace peerway::agent {
namespace {

// Site values, set by the build (CMake cache variables of the same names).
constexpr std::string_view kHostIad1 = PEERWAY_REGION_HOST_IAD1;
constexpr std::string_view kHostFra1 = PEERWAY_REGION_HOST_FRA1;
constexpr std::string_view kHostPattern = PEERWAY_REGION_HOST_PATTERN;
constexpr std::string_view kLocalDevHost = PEERWAY_LOCALDEV_HOST;

constexpr std::string_view kMetricsPath = "/agents/v202204/metrics";
constexpr std::string_view kLogsPath = "/agents/v202204/logs";

// Takes unsigned char because std::tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A cloud region served over TLS on port 443 of one API host.
RegionConfig ApiRegion(std::string name, std::string_view host) {
  std::string h(host);
  return RegionConfig{
      .Region = std::move(name),
      .GrpcEndpoint = h + ":443",
      .Insecure = false,
      .MetricsEndpoint = "https://" + h + std::string(kMetricsPath),
      .LogsEndpoint = "https://" + h + std::string(kLogsPath),
  };
}

// The search resumes after the inserted text; otherwise a name containing "{}" would be expanded
// without end. With the name "xyz9", a pattern "a.{}.b" would give "a.xyz9.b".
std::string HostFromPattern(const std::string& name) {
  std::string host(kHostPattern);
  constexpr std::string_view kHole = "{}";
  for (auto at = host.find(kHole); at != std::string::npos;
       at = host.find(kHole, at + name.size())) {
    host.replace(at, kHole.size(), name);
  }
  return host;
}

}  // namespace

gear::errors::Error RegionConfig::UnmarshalText(std::string_view text) {
  *this = NewRegionConfig(text);
  return {};
}

const std::map<std::string, RegionConfig>& REGION_OVERRIDES() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static const auto* const table = new std::map<std::string, RegionConfig>{
      {"iad1", ApiRegion("iad1", kHostIad1)},
      {"fra1", ApiRegion("fra1", kHostFra1)},
      {"localdev",
       RegionConfig{
           .Region = "localdev",
           .GrpcEndpoint = std::string(kLocalDevHost) + ":20901",
           .Insecure = true,
           .MetricsEndpoint = "http://localhost:8186/write",
           .LogsEndpoint = "",
       }},
  };
  return *table;
}

RegionConfig NewRegionConfig(std::string_view name) {
  std::string region = Lower(name);
  const auto& table = REGION_OVERRIDES();
  if (auto it = table.find(region); it != table.end()) return it->second;
  // Must come before the next line, which moves region away.
  std::string host = HostFromPattern(region);
  return ApiRegion(std::move(region), host);
}

const RegionConfig& DEFAULT_REGION_CONFIG() {
  static const auto* const config = new RegionConfig(NewRegionConfig("iad1"));
  return *config;
}

}  // namespace peerway::agent
