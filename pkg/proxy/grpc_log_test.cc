#include "pkg/proxy/grpc_log.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gear/logger/test_util.h"
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"

namespace peerway::proxy {
namespace {

using gear::logger::Level;
namespace pb = ::halvex::peerway::v202203beta2;

std::vector<nlohmann::json> Parsed(const gear::logger::RecordingWriter& w) {
  std::vector<nlohmann::json> out;
  for (const auto& c : w.Calls()) out.push_back(nlohmann::json::parse(c));
  return out;
}

TEST(GrpcLogTest, GrpcsAndProtobufsLinesBecomeRecordsAndTheirSeverityDecidesWhatIsKept) {
  // A port somebody else holds: gRPC logs why it cannot listen there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  auto w = std::make_shared<gear::logger::RecordingWriter>();
  RouteGrpcLogs(gear::logger::Logger(w).Level(Level::kInfo));
  pb::ProxyService::Service service;
  grpc::ServerBuilder b;
  b.RegisterService(&service);
  b.AddListeningPort("127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                     grpc::InsecureServerCredentials());
  EXPECT_EQ(b.BuildAndStart(), nullptr);
  ::close(fd);
  gpr_log(GPR_DEBUG, "a debug line");

  auto recs = Parsed(*w);
  ASSERT_FALSE(recs.empty());
  bool in_use = false;
  for (const auto& r : recs) {
    EXPECT_EQ(r["library"], "grpc") << r;
    EXPECT_NE(r["l"], "debug") << r;  // below the logger's level
    EXPECT_TRUE(r.contains("source")) << r;
    if (r["l"] == "error" && r.value("m", "").find("Address already in use") != std::string::npos) {
      in_use = true;
    }
  }
  EXPECT_TRUE(in_use) << w->Joined();

  // At debug level gRPC's debug lines are kept too.
  w->Clear();
  RouteGrpcLogs(gear::logger::Logger(w).Level(Level::kDebug));
  gpr_log(GPR_DEBUG, "a debug line");
  recs = Parsed(*w);
  ASSERT_EQ(recs.size(), 1u) << w->Joined();
  EXPECT_EQ(recs[0]["l"], "debug");
  EXPECT_EQ(recs[0]["m"], "a debug line");
  EXPECT_EQ(recs[0]["library"], "grpc");
  EXPECT_NE(recs[0]["source"].get<std::string>().find("grpc_log_test.cc:"), std::string::npos);
  // Protobuf's own lines too: a string field that is not UTF-8 in a message from the cloud.
  w->Clear();
  pb::ControlResponse bad;
  const std::string wire = std::string("\x12\x02\xff\xfe", 4);  // device_ip = FF FE
  EXPECT_FALSE(bad.ParseFromString(wire));
  recs = Parsed(*w);
  ASSERT_EQ(recs.size(), 1u) << w->Joined();
  EXPECT_EQ(recs[0]["l"], "error");
  EXPECT_EQ(recs[0]["library"], "protobuf");
  EXPECT_NE(recs[0]["m"].get<std::string>().find("device_ip"), std::string::npos) << recs[0];
  // Back to the default for the other tests of this binary.
  RouteGrpcLogs(gear::logger::Logger(gear::logger::Stderr()).Level(Level::kError));
}

}  // namespace
}  // namespace peerway::proxy
