/*
 * Pins the exact filter text that buildBPF makes from listen addresses, and the error it gives for
 * a malformed one. No capture is opened, so these tests need no privilege.
 */
#include <gtest/gtest.h>

#include "pkg/terminator/doorbell.h"

namespace peerway::terminator {
namespace {

TEST(BuildBPFTest, FilterTexts) {
  // The two spaces after "inbound" are where the host condition would stand; a wildcard address
  // leaves it empty.
  const std::string v4_any =
      "(ip and tcp and inbound  and dst port 179 and (tcp[tcpflags] & tcp-syn == tcp-syn))";
  const std::string v6_any =
      "(ip6 and tcp and inbound  and dst port 179 and (ip6[53] & tcp-syn == tcp-syn))";
  struct Case {
    std::vector<std::string> listen;
    std::string want;
  };
  // An address without a host yields both families, IPv6 clause first, while explicit wildcards
  // follow the order of the list. An IPv4-mapped address must come out as plain IPv4.
  const Case kCases[] = {
      {{"0.0.0.0:179", "[::]:179"}, v4_any + " or " + v6_any},
      {{":179"}, v6_any + " or " + v4_any},
      {{"192.0.2.1:179"},
       "(ip and tcp and inbound and dst host 192.0.2.1 and dst port 179 and (tcp[tcpflags] & "
       "tcp-syn == tcp-syn))"},
      {{"[2001:db8::1]:1179"},
       "(ip6 and tcp and inbound and dst host 2001:db8::1 and dst port 1179 and (ip6[53] & "
       "tcp-syn == tcp-syn))"},
      {{"[::ffff:10.0.0.1]:179"},
       "(ip and tcp and inbound and dst host 10.0.0.1 and dst port 179 and (tcp[tcpflags] & "
       "tcp-syn == tcp-syn))"},
      {{"127.0.0.1:bgp"},
       "(ip and tcp and inbound and dst host 127.0.0.1 and dst port 179 and (tcp[tcpflags] & "
       "tcp-syn == tcp-syn))"},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    auto got = buildBPF(gear::logger::Logger(), c.listen);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BuildBPFTest, MalformedListenAddress) {
  for (std::string bad : {"192.0.2.1", "[::1:179", "1.2.3.4:99999", "a:b:c"}) {
    // The valid first address shows that one bad entry fails the whole list.
    auto got = buildBPF(gear::logger::Logger(), {"0.0.0.0:179", bad});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err().Message(), "malformed listen address: " + bad);
  }
}

}  // namespace
}  // namespace peerway::terminator
