/*
 * Pins the names, the parsing rules and the error texts of AFI and SAFI. The decoding tests start
 * from a value other than the unknown one, so a decode that leaves the value alone can be told
 * from one that resets it. Some tests carry one variable through several decodes, so the order of
 * their lines matters.
 */
#include "pkg/bgp/family.h"

#include <gtest/gtest.h>

namespace peerway::bgp {
namespace {

// value() throws on text that is not an address, so a mistyped case fails the test instead of
// passing on the absent address.
IP MustParse(std::string_view s) { return IP::Parse(s).value(); }

TEST(AFITest, NamesAndOutOfRangeValues) {
  struct Case {
    std::uint8_t value;
    std::string text;
    bool valid;
    std::uint16_t unix_af;
  };
  // 3 is the first number past the defined ones and 255 the largest the type holds.
  const Case kCases[] = {
      {0, "unknown", true, 0}, {1, "ipv4", true, 2},    {2, "ipv6", true, 10},
      {3, "AFI(3)", false, 0}, {7, "AFI(7)", false, 0}, {255, "AFI(255)", false, 0},
  };
  for (const auto& c : kCases) {
    AFI afi(c.value);
    EXPECT_EQ(afi.String(), c.text);
    EXPECT_EQ(afi.MarshalText(), c.text);
    EXPECT_EQ(afi.MarshalJSON(), "\"" + c.text + "\"");
    EXPECT_EQ(afi.IsAAFI(), c.valid) << c.text;
    EXPECT_EQ(afi.AsUnixAF(), c.unix_af) << c.text;
    EXPECT_EQ(fmt::format("{}", afi), c.text);
  }
}

TEST(AFITest, ParsingIsExactAndCaseSensitive) {
  EXPECT_EQ(AFIString("ipv4").value(), AFI_IP4);
  EXPECT_EQ(AFIString("ipv6").value(), AFI_IP6);
  EXPECT_EQ(AFIString("unknown").value(), AFI_UNKNOWN);
  EXPECT_EQ(AFIString("IPv4").err().Message(), "IPv4 does not belong to AFI values");
  EXPECT_FALSE(AFIString(" ipv4").ok());
  EXPECT_EQ(AFIString("").err().Message(), " does not belong to AFI values");
}

TEST(AFITest, UnmarshalJSON) {
  AFI afi = AFI_IP6;
  auto err = afi.UnmarshalJSON("1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "AFI should be a string, got 1");
  EXPECT_EQ(afi, AFI_IP6);  // unchanged
  // The closing quote is missing, so parsing fails and ends in the same error as a number.
  EXPECT_EQ(afi.UnmarshalJSON("\"ipv4").Message(), "AFI should be a string, got \"ipv4");
  EXPECT_EQ(afi, AFI_IP6);

  err = afi.UnmarshalJSON("\"ipv7\"");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ipv7 does not belong to AFI values");
  EXPECT_EQ(afi, AFI_UNKNOWN);

  // Spaces around a JSON string are skipped by the JSON parser; a space inside the name would make
  // it unknown.
  EXPECT_FALSE(afi.UnmarshalJSON(" \"ipv4\" "));
  EXPECT_EQ(afi, AFI_IP4);
  EXPECT_FALSE(afi.UnmarshalJSON("\"\\u0069pv6\""));  // escapes are decoded first
  EXPECT_EQ(afi, AFI_IP6);

  EXPECT_TRUE(afi.UnmarshalText("ipv5"));
  EXPECT_EQ(afi, AFI_UNKNOWN);
  EXPECT_FALSE(afi.UnmarshalText("ipv6"));
  EXPECT_EQ(afi, AFI_IP6);
}

TEST(AFITest, JSONRoundTrip) {
  for (AFI afi : {AFI_UNKNOWN, AFI_IP4, AFI_IP6}) {
    // 9 is no defined family, so it cannot be mistaken for a decoded result.
    AFI back(9);
    EXPECT_FALSE(back.UnmarshalJSON(afi.MarshalJSON()));
    EXPECT_EQ(back, afi);
  }
  nlohmann::ordered_json j = {{"AFI", AFI_IP6}};
  EXPECT_EQ(j.dump(), R"({"AFI":"ipv6"})");
}

TEST(AFITest, FromIP) {
  struct Case {
    IP ip;
    AFI want;
  };
  const Case kCases[] = {
      {MustParse("::ffff:10.0.0.1"), AFI_IP4},
      {MustParse("::"), AFI_IP6},
      {MustParse("0.0.0.0"), AFI_IP4},
      {MustParse("192.0.2.1"), AFI_IP4},
      {MustParse("2001:db8::1"), AFI_IP6},
      {MustParse("fe80::1%eth0"), AFI_IP6},
      {IP(), AFI_UNKNOWN},
  };
  for (const auto& c : kCases) EXPECT_EQ(AFIFromIP(c.ip), c.want) << c.ip.String();
}

TEST(SAFITest, NamesParsingAndJSON) {
  EXPECT_EQ(SAFI_UNICAST.String(), "unicast");
  EXPECT_EQ(SAFI_MPLS.String(), "mpls");
  EXPECT_EQ(SAFI_L3VPN.String(), "l3vpn");
  EXPECT_EQ(SAFI(2).String(), "SAFI(2)");
  // 2 lies between the defined 1 and 4, so an upper bound like the one in IsAAFI would not do
  // here.
  EXPECT_FALSE(SAFI(2).IsASAFI());
  EXPECT_TRUE(SAFI_L3VPN.IsASAFI());
  EXPECT_EQ(SAFI_L3VPN.MarshalJSON(), "\"l3vpn\"");

  SAFI safi = SAFI_MPLS;
  // 4 is the number of SAFI_MPLS, yet a bare number is refused, as JSON carries names.
  EXPECT_EQ(safi.UnmarshalJSON("4").Message(), "SAFI should be a string, got 4");
  EXPECT_EQ(safi, SAFI_MPLS);
  EXPECT_EQ(safi.UnmarshalJSON("\"vpn\"").Message(), "vpn does not belong to SAFI values");
  EXPECT_EQ(safi, SAFI_UNKNOWN);
  EXPECT_FALSE(safi.UnmarshalText("l3vpn"));
  EXPECT_EQ(safi, SAFI_L3VPN);
}

}  // namespace
}  // namespace peerway::bgp
