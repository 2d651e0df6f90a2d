// The agent's capability server over a real unix socket: the agent's own answers, and what the
// operator's client shows of them.

#include "pkg/stewd/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "gear/health/health.h"
#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "halvex/stewd/v202312/supervised.grpc.pb.h"
#include "tools/capability_status/report.h"

namespace peerway::stewd {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace gsync = gear::sync;
namespace pb = halvex::stewd::v202312;

// The report shows this gauge as peerway_agent_stewd_test_sessions: the service name, then the
// record's name without its Metrics ending, then the field.
struct StewdTestMetrics {
  gear::metrics::Gauge Sessions;
};
GEAR_METRIC_RECORD(StewdTestMetrics, (Sessions, help("Sessions open")));

// Gives each test its own server on a socket in a fresh directory, run on a separate thread and
// already serving when the test body starts. TearDown stops it and checks that it ended without an
// error.
class AgentCapabilityServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a string it may write to.
    std::string tmpl = ::testing::TempDir() + "pkg-stewd-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    socket_ = dir_ + "/agent.sock";
    metMan_ = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent")});
    metMan_->MustRegisterStruct(&mets_);
    mets_.Sessions.Set(4);
    health_ =
        gear::health::Checks({gear::health::CheckWithDetails("version", [](const gsync::Context&) {
          return gear::health::CheckResult{nlohmann::ordered_json{{"Version", "0.9.1"}}, {}};
        })});
    // The flag is read anew whenever the check runs, so a test can turn a running server from
    // healthy to failing.
    health_->AddCheck("proxy", [this](const gsync::Context&) {
      return failing_ ? gear::errors::Errorf("control stream down") : gear::errors::Error();
    });
    // The path comes from the environment, as the supervisor passes it.
    setenv("HALVEX_SERVER_SOCKET_PATH", socket_.c_str(), 1);
    server_ = NewCapabilityServer(*metMan_, *health_, gear::logger::Logger());
    std::tie(ctx_, cancel_) = gsync::WithCancel(gsync::Context::Background());
    task_ = gsync::Go("capability-run", [this] { run_err_ = server_->Run(ctx_); });
    ASSERT_TRUE(server_->ServingForTest().WaitFor(10s));
    // Run takes the path from the environment on the other thread, so the variable may go only
    // once the server is serving.
    unsetenv("HALVEX_SERVER_SOCKET_PATH");
  }
  void TearDown() override {
    // Cancelling lets Run return and Join waits for that; only then may run_err_ be read and the
    // socket file be expected gone.
    cancel_();
    task_.Join();
    EXPECT_FALSE(run_err_) << run_err_.Message();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    (void)metMan_->UnregisterStruct(&mets_);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, socket_;
  // Declared before server_, and so destroyed after it, as is health_: the server was built on
  // references to both.
  std::unique_ptr<gear::metrics::Manager> metMan_;
  StewdTestMetrics mets_;
  std::unique_ptr<gear::health::Checker> health_;
  std::atomic<bool> failing_{false};
  std::unique_ptr<::stewd::Server> server_;
  gsync::Context ctx_;
  gsync::CancelFunc cancel_;
  gsync::Thread task_;
  // Written on the task's thread, so read only after the Join.
  gear::errors::Error run_err_;
};

TEST_F(AgentCapabilityServerTest, ReloadsAreRefused) {
  auto stub = pb::SupervisedService::NewStub(
      grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials()));
  // Without an id or with one, the refusal is the same.
  for (std::string bundle : {"", "b-42"}) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::ReloadConfigBundleRequest req;
    req.set_bundle_id(bundle);
    req.set_bundle_path("/etc/passwd");
    pb::ReloadConfigBundleResponse resp;
    auto st = stub->ReloadConfigBundle(&call, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "not implemented");
  }
  // A ClientContext serves a single call, so this one needs its own.
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::ReloadConfigResponse resp;
  auto st = stub->ReloadConfig(&call, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ReloadConfig not implemented");
}

TEST_F(AgentCapabilityServerTest, OperatorsReport) {
  std::ostringstream ok;
  auto err = capability_status::Report(socket_, 10s, ok);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(ok.str(), ::testing::StartsWith("Capability state: HEALTH_OK\n  checked at: "));
  EXPECT_THAT(ok.str(),
              HasSubstr("\n  errors: none\n  details:\n    version: {\"Version\":\"0.9.1\"}\n"));
  EXPECT_THAT(ok.str(), HasSubstr("\n  privileges: "));
  // The value is the 4 set in SetUp, read through the manager the server was given.
  EXPECT_THAT(ok.str(), HasSubstr("\n  peerway_agent_stewd_test_sessions (GAUGE): Sessions open\n"
                                  "    {service=\"peerway-agent\"} 4\n"));
  EXPECT_THAT(ok.str(), HasSubstr("\nProfiles:\n  allocs "));
  EXPECT_THAT(ok.str(), HasSubstr("\n  threads "));

  failing_ = true;
  std::ostringstream failing;
  // A failing check is still a successful report: the state and its errors go to the output, and
  // no error is returned.
  ASSERT_FALSE(capability_status::Report(socket_, 10s, failing));
  EXPECT_THAT(failing.str(), ::testing::StartsWith("Capability state: HEALTH_FAILING\n"));
  EXPECT_THAT(failing.str(), HasSubstr("\n  errors:\n    proxy: control stream down\n"));
}

TEST(OperatorsReportTest, NoServerIsAnError) {
  std::ostringstream out;
  auto err = capability_status::Report(::testing::TempDir() + "/nobody-here.sock", 5s, out);
  // With nothing listening, the first call's failure comes back as the error and the output stays
  // empty, not half written.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("CapabilityState: "));
  EXPECT_THAT(err.Message(), HasSubstr("(14)"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace peerway::stewd
