/*
 * Checks the host-map parser, the table's lookup and refresh, and the rewriting of "hlvx:"
 * targets, with a fake resolver in place of DNS. The tests build their tables through
 * ParseHostMap, so an error in the parser can fail the later ones too. Just one test switches
 * refreshing on; the other maps built here pass false for runRefresh and show the table exactly as
 * parsed. The test without registration uses the process-wide table, so nothing in the process may
 * have registered it before. The last test connects over loopback to a live gRPC server.
 */
#include "stewd-capability/reliablehostmap.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace stewd {
namespace {

using namespace std::chrono_literals;
using gear::sync::Context;

TEST(ParseHostMapTest, SyntaxTable) {
  struct parseCase {
    std::string text;
    HostMap want;
  };
  const std::vector<parseCase> cases{
      {"", {}},
      {"hostA:192.0.2.1,2001:db8::1;hostB:192.0.2.2",
       {{"hostA", {"hostA", {"192.0.2.1"}, {"2001:db8::1"}}},
        {"hostB", {"hostB", {"192.0.2.2"}, {}}}}},
      {" spaced.example : 192.0.2.9 , 2001:DB8:0::9 ;",
       {{"spaced.example", {"spaced.example", {"192.0.2.9"}, {"2001:db8::9"}}}}},
      {"mapped:::ffff:192.0.2.3", {{"mapped", {"mapped", {"192.0.2.3"}, {}}}}},
      {"bad:not-an-ip,192.0.2.4,,999.1.1.1", {{"bad", {"bad", {"192.0.2.4"}, {}}}}},
      {"noaddress:;nocolon;:192.0.2.5;  :192.0.2.6;empty:junk", {}},
      {"dup:192.0.2.7;dup:192.0.2.8", {{"dup", {"dup", {"192.0.2.8"}, {}}}}},
      {"zone:fe80::1%eth0", {}},
  };
  for (const parseCase& c : cases) EXPECT_EQ(ParseHostMap(c.text), c.want) << '"' << c.text << '"';
}

// A resolver whose answers the test sets per name; a name without an answer fails, and a name
// answered "block" waits until the refresh's time limit ends.
struct fakeDns {
  std::map<std::string, std::vector<std::string>> answers;
  HostResolver Resolver() const {
    // The answers are copied into the function, which can therefore outlive the fakeDns it came
    // from. Tests rely on this when they call Resolver() on a temporary.
    return [answers = answers](
               const Context& ctx,
               const std::string& host) -> gear::errors::Result<std::vector<std::string>> {
      auto it = answers.find(host);
      if (it == answers.end()) return gear::errors::Errorf("lookup {}: no such host", host);
      if (it->second == std::vector<std::string>{"block"}) {
        // Returns the context's error once the limit passes, so a blocked name ends as a failure
        // and not as an empty answer.
        ctx.Wait();
        return ctx.Err();
      }
      return it->second;
    };
  }
};

ReliableHostmapConfig FastConfig() {
  ReliableHostmapConfig c;
  c.InitialRefreshTimeout = 300ms;
  c.RefreshInterval = 1h;  // only the first lookup's refresh runs within a test
  c.RefreshTimeout = 300ms;
  c.ResolveWorkers = 1;
  return c;
}

TEST(ReliableHostMapTest, RefreshReplacesResolvedNamesAndKeepsFailedAndSlowOnes) {
  fakeDns dns{.answers = {{"ok.example", {"198.51.100.7", "2001:db8::7", "::ffff:198.51.100.8"}},
                          {"slow.example", {"block"}}}};
  HostMap table =
      ParseHostMap("ok.example:192.0.2.1;failing.example:192.0.2.2;slow.example:192.0.2.3");
  // One worker and a slow name: the refresh must still end at its time limit with what it has.
  ReliableHostMap map(gear::logger::Logger(), "test", FastConfig(), dns.Resolver(), table, true);
  auto start = std::chrono::steady_clock::now();
  auto ok = map.Lookup(Context::Background(), "tcp", "ok.example");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(ok.Found);
  EXPECT_EQ(std::multiset<std::string>(ok.Addresses.begin(), ok.Addresses.end() - 1),
            (std::multiset<std::string>{"198.51.100.7", "198.51.100.8"}));
  EXPECT_EQ(ok.Addresses.back(), "2001:db8::7");
  HostMap after = map.SnapshotForTest();
  EXPECT_EQ(after.at("failing.example"), table.at("failing.example"));
  EXPECT_EQ(after.at("slow.example"), table.at("slow.example"));
}

TEST(ReliableHostMapTest, LookupOrdersFamiliesByNetworkAndAddsThePort) {
  HostMap table = ParseHostMap("api.example:192.0.2.1,192.0.2.2,2001:db8::1,2001:db8::2");
  ReliableHostMap map(gear::logger::Logger(), "test", FastConfig(), fakeDns{}.Resolver(), table,
                      /*runRefresh=*/false);
  auto v6first = map.Lookup(Context::Background(), "tcp6", "api.example:443");
  ASSERT_TRUE(v6first.Found);
  ASSERT_EQ(v6first.Addresses.size(), 4u);
  EXPECT_EQ(std::set<std::string>(v6first.Addresses.begin(), v6first.Addresses.begin() + 2),
            (std::set<std::string>{"[2001:db8::1]:443", "[2001:db8::2]:443"}));
  EXPECT_EQ(std::set<std::string>(v6first.Addresses.begin() + 2, v6first.Addresses.end()),
            (std::set<std::string>{"192.0.2.1:443", "192.0.2.2:443"}));
  auto v4first = map.Lookup(Context::Background(), "tcp", "api.example");
  EXPECT_EQ(std::set<std::string>(v4first.Addresses.begin(), v4first.Addresses.begin() + 2),
            (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(map.Lookup(Context::Background(), "tcp", "other.example:443").Found);
}

TEST(ToGrpcTargetTest, TableHostsBecomeAddressListsAndOthersGoToDns) {
  HostMap table = ParseHostMap("api.example:192.0.2.1;v6.example:2001:db8::5");
  ReliableHostMap map(gear::logger::Logger(), "test", FastConfig(), fakeDns{}.Resolver(), table,
                      false);
  struct targetCase {
    std::string target;
    std::string want;       // target, or the error text
    std::string authority;  // also the name TLS checks
    bool fails = false;
  };
  for (const targetCase& c : std::initializer_list<targetCase>{
           {"hlvx:///api.example:8443", "ipv4:192.0.2.1:8443", "api.example:8443"},
           {"hlvx:api.example", "ipv4:192.0.2.1:443", "api.example:443"},
           {"hlvx://ignored/v6.example", "ipv6:[2001:db8::5]:443", "v6.example:443"},
           {"hlvx:///other.example:50051", "dns:///other.example:50051", "other.example:50051"},
           {"hlvx:///2001:db8::9", "dns:///[2001:db8::9]:443", "[2001:db8::9]:443"},
           {"hlvx:///:443", "dns:///localhost:443", "localhost:443"},
           {"dns:///api.example:443", "dns:///api.example:443", ""},
           {"api.example:443", "api.example:443", ""},
           {"hlvx:///", "failed to parse target: missing address", "", true},
           {"hlvx:///api.example:", "failed to parse target: address ends with ':'", "", true},
           {"hlvx:///a:b:c",
            "failed to parse target: invalid target address a:b:c, error info: address a:b:c:443: "
            "too many "
            "colons in address",
            "", true},
       }) {
    auto got = ToGrpcTarget(map, Context::Background(), c.target);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.target;
      EXPECT_EQ(got.err().Message(), c.want) << c.target;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.err().Message();
    EXPECT_EQ(got->Target, c.want) << c.target;
    EXPECT_EQ(got->Authority, c.authority) << c.target;
  }

  // api.example is in the table, so only the Enabled flag can send it to DNS here.
  ReliableHostmapConfig off = FastConfig();
  off.Enabled = false;
  ReliableHostMap disabled(gear::logger::Logger(), "test", off, fakeDns{}.Resolver(), table, false);
  EXPECT_EQ(ToGrpcTarget(disabled, Context::Background(), "hlvx:///api.example")->Target,
            "dns:///api.example:443");
}

TEST(ToGrpcTargetTest, WithoutRegistrationHlvxTargetsAreLeftToGrpc) {
  EXPECT_FALSE(AutoRegisterReliableHostMapResolver([](std::string_view) { return std::nullopt; }));
  EXPECT_EQ(ToGrpcTarget(Context::Background(), "hlvx:///api.example")->Target,
            "hlvx:///api.example");
}

// The address list reaches a real gRPC server under the table's name for a host that DNS does
// not know.
TEST(ToGrpcTargetTest, ChannelReachesServerThroughAnExtraHost) {
  grpc::CallbackGenericService unimplemented;  // a server needs one service to start
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&unimplemented);
  // Port 0 lets the system choose a free port; BuildAndStart writes the chosen number here, and
  // the target below needs it.
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  // The .invalid domain is reserved and has no DNS entries, so the connection can come only from
  // the table's address.
  HostMap table = ParseHostMap("cloud.invalid:127.0.0.1");
  ReliableHostMap map(gear::logger::Logger(), "test", FastConfig(), fakeDns{}.Resolver(), table,
                      false);
  auto target =
      ToGrpcTarget(map, Context::Background(), "hlvx:///cloud.invalid:" + std::to_string(port));
  ASSERT_TRUE(target.ok());
  grpc::ChannelArguments args;
  // The target is a bare address list, so the host name reaches the channel only through this
  // argument.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target->Authority);
  auto channel =
      grpc::CreateCustomChannel(target->Target, grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) << target->Target;
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace stewd
