/*
 * Checks how IP values are parsed, printed, unmapped and joined with a port, including text that
 * must be refused.
 */
#include "pkg/bgp/ip.h"

#include <gtest/gtest.h>

namespace peerway::bgp {
namespace {

TEST(IPTest, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string out;  // empty: not an address
  };
  // In "1::" the zero run reaches the last word, so nothing may follow the double colon.
  const Case kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs, lower case
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero word stays
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1::", "1::"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4%eth0", ""},
      {"fe80::1%", ""},
      {"host", ""},
      {"[::1]", ""},
  };
  for (const auto& c : kCases) {
    auto ip = IP::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      // ASSERT ends the test here, since the next line needs a value to read.
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
}

TEST(IPTest, UnmapAndUnspecified) {
  IP mapped = IP::Parse("::ffff:192.0.2.1").value();
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Equality covers all 16 bytes, so Unmap must leave the 12 unused ones zero.
  EXPECT_EQ(mapped.Unmap(), IP::From4({192, 0, 2, 1}));
  EXPECT_EQ(IP::From4({192, 0, 2, 1}).As16(), mapped.As16());
  // ::1 starts with zeros but lacks the two ff bytes, so it is not mapped and comes back
  // unchanged.
  EXPECT_EQ(IP::Parse("::1")->Unmap(), IP::Parse("::1").value());
  EXPECT_TRUE(IP::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  // Bytes 10 and 11 are ff, so this is not all zero until it is unmapped.
  EXPECT_FALSE(IP::Parse("::ffff:0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_FALSE(IP().IsValid());
  EXPECT_EQ(IP().String(), "");
}

TEST(AddrPortTest, Format) {
  EXPECT_EQ((AddrPort{IP::From4({192, 0, 2, 1}), 179}).String(), "192.0.2.1:179");
  EXPECT_EQ((AddrPort{IP::Parse("2001:db8::1").value(), 51000}).String(), "[2001:db8::1]:51000");
  EXPECT_EQ((AddrPort{IP(), 179}).String(), ":179");
}

}  // namespace
}  // namespace peerway::bgp
