/*
 * Checks the region lookup against whatever host names the build supplies. Since those are not
 * fixed here, the tests recover the host from the gRPC endpoint and require the two export URLs to
 * use the same one. They cover table rows, names built from the pattern, and replacing an existing
 * record from text.
 */
#include "cmd/peerway-agent/region.h"

#include <gtest/gtest.h>

#include <string>

namespace peerway::agent {
namespace {

TEST(RegionConfigTest, KnownRegionsByLowerCaseName) {
  const auto& table = REGION_OVERRIDES();
  ASSERT_EQ(table.size(), 3u);
  for (const char* name : {"iad1", "fra1"}) {
    const RegionConfig& row = table.at(name);
    EXPECT_EQ(row.Region, name);
    ASSERT_TRUE(row.GrpcEndpoint.ends_with(":443")) << row.GrpcEndpoint;
    // Drops the four characters of ":443"; the assertion above guarantees they are there, so the
    // subtraction cannot wrap.
    std::string host = row.GrpcEndpoint.substr(0, row.GrpcEndpoint.size() - 4);
    EXPECT_FALSE(row.Insecure);
    EXPECT_EQ(row.MetricsEndpoint, "https://" + host + "/agents/v202204/metrics");
    EXPECT_EQ(row.LogsEndpoint, "https://" + host + "/agents/v202204/logs");
  }
  // Fails if the build gives both regions the same host.
  EXPECT_NE(table.at("iad1").GrpcEndpoint, table.at("fra1").GrpcEndpoint);

  const RegionConfig& dev = table.at("localdev");
  EXPECT_TRUE(dev.GrpcEndpoint.ends_with(":20901")) << dev.GrpcEndpoint;
  EXPECT_TRUE(dev.Insecure);
  EXPECT_EQ(dev.MetricsEndpoint, "http://localhost:8186/write");
  EXPECT_EQ(dev.LogsEndpoint, "");

  EXPECT_EQ(DEFAULT_REGION_CONFIG(), table.at("iad1"));
  EXPECT_EQ(NewRegionConfig("FRA1"), table.at("fra1"));
  EXPECT_EQ(NewRegionConfig("LocalDev").Region, "localdev");
}

TEST(RegionConfigTest, UnknownNameBuildsEndpointsFromThePattern) {
  RegionConfig region = NewRegionConfig("XYZ9");
  EXPECT_EQ(region.Region, "xyz9");
  EXPECT_EQ(region.String(), "xyz9");
  ASSERT_TRUE(region.GrpcEndpoint.ends_with(":443")) << region.GrpcEndpoint;
  std::string host = region.GrpcEndpoint.substr(0, region.GrpcEndpoint.size() - 4);
  // Holds only if the configured pattern has at least one "{}"; the next check shows that none is
  // left unfilled.
  EXPECT_NE(host.find("xyz9"), std::string::npos) << host;
  EXPECT_EQ(host.find("{}"), std::string::npos) << host;
  EXPECT_FALSE(region.Insecure);
  EXPECT_EQ(region.MetricsEndpoint, "https://" + host + "/agents/v202204/metrics");
  EXPECT_EQ(region.LogsEndpoint, "https://" + host + "/agents/v202204/logs");
  EXPECT_NE(NewRegionConfig("abc1").GrpcEndpoint, region.GrpcEndpoint);
}

TEST(RegionConfigTest, UnmarshalTextReplacesTheRecordAndNeverFails) {
  RegionConfig region = NewRegionConfig("fra1");
  // An error that converts to false means success.
  EXPECT_FALSE(region.UnmarshalText("LOCALDEV"));
  EXPECT_EQ(region, NewRegionConfig("localdev"));
  // An empty name misses the table and is still accepted, leaving Region empty.
  EXPECT_FALSE(region.UnmarshalText(""));
  EXPECT_EQ(region.Region, "");
}

}  // namespace
}  // namespace peerway::agent
