// Dialling an "hlvx:" target over TLS: the connection goes to the reliable host map's address
// and the server's certificate is checked against the target's host name.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "pkg/proxy/grpc_pool.h"
#include "stewd-capability/reliablehostmap.h"

namespace peerway::proxy {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) until the channel is READY or has failed to connect.
grpc_connectivity_state Settle(grpc::Channel& ch) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  grpc_connectivity_state st = ch.GetState(/*try_to_connect=*/true);
  while (st != GRPC_CHANNEL_READY && st != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         ch.WaitForStateChange(st, deadline)) {
    st = ch.GetState(true);
  }
  return st;
}

// A server whose certificate names only "cloud.invalid" (and is the only root the client trusts)
// is reached through the map's entry for that name, and refused when dialled by its address.
TEST(DialTest, HlvxTargetOverTlsIsVerifiedAsItsHost) {
  char tmpl[] = "/tmp/peerway-dial-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=cloud.invalid -addext subjectAltName=DNS:cloud.invalid -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "openssl could not make a certificate";
  }
  const std::string cert = ReadFile(dir / "cert.pem");
  const std::string key = ReadFile(dir / "key.pem");
  // Read once, when this process first needs the default roots.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir / "cert.pem").c_str(), 1);
  setenv("HALVEX_RELIABLE_DNS_EXTRA_HOSTS", "cloud.invalid:127.0.0.1", 1);
  setenv("HALVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT", "2s", 1);
  stewd::RegisterGlobalReliableHostMapResolver();

  // The handshake is what is tested: the service answers nothing.
  halvex::peerway::v202203beta2::ProxyService::Service service;
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({key, cert});
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  auto through_map = Dial("hlvx:///cloud.invalid:" + std::to_string(port), /*insecure=*/false);
  ASSERT_TRUE(through_map);
  EXPECT_EQ(Settle(*through_map), GRPC_CHANNEL_READY);
  auto by_address = Dial("127.0.0.1:" + std::to_string(port), /*insecure=*/false);
  ASSERT_TRUE(by_address);
  EXPECT_EQ(Settle(*by_address), GRPC_CHANNEL_TRANSIENT_FAILURE);

  server->Shutdown(std::chrono::system_clock::now());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace peerway::proxy
