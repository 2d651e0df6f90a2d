/*
 * Checks the bytes that buildTCPMD5Sig lays out for the Linux TCP_MD5SIG socket option, and the
 * conversion of raw address bytes to bgp::IP. The record tests build the expected array by hand
 * from fixed offsets: family at 0, IPv4 address at 4 or IPv6 address at 8, key length at 130, key
 * at 136. Comparing whole arrays also proves that the bytes in between stay zero.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pkg/terminator/listener.h"

namespace peerway::terminator {
namespace {

// Reads a field in host byte order, the order in which the kernel expects the family and the key
// length. The memcpy avoids an unaligned or wrongly typed access into the byte array.
std::uint16_t hostU16(const std::array<std::uint8_t, kTCPMD5SigLen>& sig, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, sig.data() + off, 2);
  return v;
}

TEST(BuildTCPMD5SigTest, IPv4RecordIsByteExact) {
  auto sig = buildTCPMD5Sig(bgp::AFI_IP4, bgp::IP::From4({192, 0, 2, 7}), "s3cr3");
  ASSERT_TRUE(sig.ok()) << sig.err().Message();
  std::array<std::uint8_t, kTCPMD5SigLen> want{};
  // 2 is AF_INET on Linux; the key length counts the five characters without a terminating zero.
  std::uint16_t family = 2, keylen = 5;
  std::memcpy(want.data(), &family, 2);
  want[4] = 0xc0;
  want[5] = 0x00;
  want[6] = 0x02;
  want[7] = 0x07;
  std::memcpy(want.data() + 130, &keylen, 2);
  std::memcpy(want.data() + 136, "s3cr3", 5);
  EXPECT_EQ(*sig, want);
  EXPECT_EQ(hostU16(*sig, 0), 2);
  EXPECT_EQ(hostU16(*sig, 130), 5);
}

TEST(BuildTCPMD5SigTest, IPv6RecordIsByteExact) {
  auto peer = bgp::IP::Parse("2001:db8::7").value();
  auto sig = buildTCPMD5Sig(bgp::AFI_IP6, peer, "k");
  ASSERT_TRUE(sig.ok());
  std::array<std::uint8_t, kTCPMD5SigLen> want{};
  std::uint16_t family = 10, keylen = 1;
  std::memcpy(want.data(), &family, 2);
  auto b = peer.As16();
  // In a sockaddr_in6 the port and the flow label come before the address, so it starts at 8 and
  // not at 4.
  std::memcpy(want.data() + 8, b.data(), 16);
  std::memcpy(want.data() + 130, &keylen, 2);
  want[136] = 'k';
  EXPECT_EQ(*sig, want);
}

TEST(BuildTCPMD5SigTest, LongKeysKeepTheirLengthAndEmptyKeysRemove) {
  // One byte more than the 80 that Linux accepts for a key.
  std::string long_key(81, 'x');
  auto sig = buildTCPMD5Sig(bgp::AFI_IP4, bgp::IP::From4({10, 0, 0, 1}), long_key);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(hostU16(*sig, 130), 81);  // the kernel refuses it: nothing is cut silently
  for (std::size_t i = 136; i < kTCPMD5SigLen; ++i) EXPECT_EQ((*sig)[i], 'x');

  sig = buildTCPMD5Sig(bgp::AFI_IP4, bgp::IP::From4({10, 0, 0, 1}), "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(hostU16(*sig, 130), 0);
}

TEST(BuildTCPMD5SigTest, Errors) {
  EXPECT_EQ(buildTCPMD5Sig(bgp::AFI_UNKNOWN, bgp::IP::From4({10, 0, 0, 1}), "k").err().Message(),
            "invalid AFI: unknown");
  EXPECT_EQ(buildTCPMD5Sig(bgp::AFI(5), bgp::IP::From4({10, 0, 0, 1}), "k").err().Message(),
            "invalid AFI: AFI(5)");
  // The address has to be of the family that the AFI names; an unset address is refused too.
  EXPECT_FALSE(buildTCPMD5Sig(bgp::AFI_IP4, bgp::IP::Parse("2001:db8::1").value(), "k").ok());
  EXPECT_FALSE(buildTCPMD5Sig(bgp::AFI_IP6, bgp::IP(), "k").ok());
}

TEST(AddrFromStdIPTest, LengthsAndUnmapping) {
  const std::uint8_t v4[] = {192, 0, 2, 1};
  EXPECT_EQ(addrFromStdIP(v4), bgp::IP::From4({192, 0, 2, 1}));
  const std::uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(addrFromStdIP(mapped), bgp::IP::From4({10, 0, 0, 1}));
  const std::uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(addrFromStdIP(v6)->String(), "2001:db8::1");
  const std::uint8_t odd[] = {1, 2, 3};
  EXPECT_FALSE(addrFromStdIP(odd).has_value());
  EXPECT_FALSE(addrFromStdIP({}).has_value());
}

}  // namespace
}  // namespace peerway::terminator
