// The capability server over a real unix socket, called by a real gRPC client.

#include "stewd-capability/server.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "gear/health/health.h"
#include "gear/metrics/manager.h"
#include "gear/pprof/cpu_burner.h"
#include "gear/sync/thread.h"
#include "stewd-capability/prof.h"
#include "stewd-capability/supervised.h"

namespace stewd {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace gsync = gear::sync;
namespace fs = std::filesystem;

// Zeta is declared before AlphaTotal, so sorted output cannot come from the order of the fields.
// The exported names join the service name, the struct's name without "Metrics" and the field:
// with service "peerway-agent", AlphaTotal becomes peerway_agent_server_test_alpha_total.
struct ServerTestMetrics {
  gear::metrics::Gauge Zeta;
  gear::metrics::Counter AlphaTotal;
};
GEAR_METRIC_RECORD(ServerTestMetrics, (Zeta, help("Last in name order")),
                   (AlphaTotal, help("First in name order")));

// A fresh directory for sockets, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "stewd-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A capability server with both base services, running on its own thread until the fixture ends.
class CapabilityServerTest : public ::testing::Test {
 protected:
  // Run takes the path and the services when it starts, so both are set before the task is
  // launched. The wait for the serving signal comes before the channel is made, so a test's first
  // call finds a listening socket.
  void Start(std::unique_ptr<BaseSupervisedService> supervised) {
    server_.SocketPath = dir_ / "cap.sock";
    server_.RegisterService(std::move(supervised));
    server_.RegisterService(std::make_unique<BasePprofService>());
    task_ = gsync::Go("capability-run", [this] { run_err_ = server_.Run(ctx_); });
    ASSERT_TRUE(server_.ServingForTest().WaitFor(10s));
    channel_ =
        grpc::CreateChannel("unix:" + server_.SocketPath, grpc::InsecureChannelCredentials());
  }
  // Ends the context and waits for Run before the fixture's members are destroyed, because the
  // task uses server_, ctx_ and run_err_ through this. The Joinable check covers a test that has
  // already joined the task itself.
  void TearDown() override {
    cancel_();
    if (task_.Joinable()) task_.Join();
  }
  // A client context with a bound on the call.
  static std::unique_ptr<grpc::ClientContext> Call(std::chrono::seconds bound = 20s) {
    // A ClientContext serves one call and cannot be copied or moved, hence a fresh one on the
    // heap. In Call().get() the temporary owner lives until the end of the full expression, which
    // covers a blocking call.
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + bound);
    return c;
  }
  std::unique_ptr<pb::SupervisedService::Stub> Supervised() {
    return pb::SupervisedService::NewStub(channel_);
  }
  std::unique_ptr<pprofpb::PprofService::Stub> Pprof() {
    return pprofpb::PprofService::NewStub(channel_);
  }

  // Declared first and so destroyed last: the socket's directory goes away only after the server.
  TempDir dir_;
  Server server_;
  gsync::Context ctx_;
  gsync::CancelFunc cancel_;
  gsync::Thread task_;
  // Written by the task thread; read it only after task_ is joined.
  gear::errors::Error run_err_;
  std::shared_ptr<grpc::Channel> channel_;

 public:
  CapabilityServerTest() {
    std::tie(ctx_, cancel_) = gsync::WithCancel(gsync::Context::Background());
  }
};

TEST_F(CapabilityServerTest, CapabilityStateRunsTheChecksNow) {
  auto checker = gear::health::Checks({gear::health::CheckWithDetails("version", [](const gsync::
                                                                                        Context&) {
    return gear::health::CheckResult{nlohmann::ordered_json{{"Version", "1.2.3"}, {"Rev", 7}}, {}};
  })});
  // Atomic because the test thread sets it while the check reads it on a server thread.
  std::atomic<bool> failing{false};
  checker->AddCheck("db", [&failing](const gsync::Context&) {
    return failing ? gear::errors::Errorf("connection refused") : gear::errors::Error();
  });
  Start(NewBaseSupervisedService({WithGearHealth(*checker)}));
  auto stub = Supervised();

  // Both rounds use the same server and service, so a result kept from the first round would fail
  // the second.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing check" : "passing checks");
    failing = fail;
    auto before = std::chrono::system_clock::now();
    pb::CapabilityStateResponse resp;
    auto st = stub->CapabilityState(Call().get(), {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const auto& state = resp.state();
    EXPECT_EQ(state.status(),
              fail ? pb::CapabilityState::HEALTH_FAILING : pb::CapabilityState::HEALTH_OK);
    if (fail) {
      EXPECT_EQ(state.errors().size(), 1u);
      EXPECT_EQ(state.errors().at("db"), "connection refused");
    } else {
      EXPECT_TRUE(state.errors().empty());
    }
    // The details of "version" are expected in both rounds: a failing "db" check must not hide
    // what another check reports. The check's name is the key, and numbers arrive as doubles
    // because protobuf's Struct has no integer type.
    const auto& version = state.metadata().fields().at("version").struct_value().fields();
    EXPECT_EQ(version.at("Version").string_value(), "1.2.3");
    EXPECT_EQ(version.at("Rev").number_value(), 7);
    EXPECT_EQ(state.privileges(), GetPrivileges());
    EXPECT_THAT(state.privileges(), HasSubstr("="));
    // The checks ran for this call, not earlier.
    EXPECT_GE(state.timestamp().seconds(), std::chrono::system_clock::to_time_t(before));
    EXPECT_FALSE(state.has_component_state());
  }
}

// Without a checker there is nothing to fail, so the state is OK with no metadata, while the
// timestamp and privileges are still filled in.
TEST_F(CapabilityServerTest, WithoutCheckerTheStateIsOK) {
  Start(NewBaseSupervisedService());
  pb::CapabilityStateResponse resp;
  ASSERT_TRUE(Supervised()->CapabilityState(Call().get(), {}, &resp).ok());
  EXPECT_EQ(resp.state().status(), pb::CapabilityState::HEALTH_OK);
  EXPECT_GT(resp.state().timestamp().seconds(), 0);
  EXPECT_FALSE(resp.state().has_metadata());
  EXPECT_TRUE(resp.state().errors().empty());
  EXPECT_FALSE(resp.state().privileges().empty());
}

TEST_F(CapabilityServerTest, GatherMetricsSortedByName) {
  auto metrics = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway-agent")});
  ServerTestMetrics mets;
  metrics->MustRegisterStruct(&mets);
  mets.AlphaTotal.Add(3);
  Start(NewBaseSupervisedService({WithMetricsManager(*metrics)}));

  pb::GatherMetricsResponse resp;
  ASSERT_TRUE(Supervised()->GatherMetrics(Call().get(), {}, &resp).ok());
  std::vector<std::string> names;
  for (const auto& f : resp.metrics()) names.push_back(f.name());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
  // A superset is enough, since the manager also exports process metrics whose number the test
  // does not fix.
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"peerway_agent_server_test_alpha_total",
                                       "peerway_agent_server_test_zeta", "process_open_fds"}));
  for (const auto& f : resp.metrics()) {
    if (f.name() == "peerway_agent_server_test_alpha_total") {
      EXPECT_EQ(f.type(), io::prometheus::client::COUNTER);
      EXPECT_EQ(f.help(), "First in name order");
      EXPECT_EQ(f.metric(0).counter().value(), 3);
    }
  }
  EXPECT_TRUE(resp.errors().empty());
  // mets is declared after the manager and is destroyed before it, so it is taken out of the
  // manager while it still exists.
  metrics->UnregisterStruct(&mets);
}

TEST_F(CapabilityServerTest, FallbackMetricsManagerFromTheEnvironment) {
  setenv("HALVEX_CAPABILITY_NAME", "peering", 1);
  setenv("HALVEX_AGENT_ID", "a-17", 1);
  unsetenv("HALVEX_CAPABILITY_VERSION");
  // The fallback manager has to take its variables during this call, because they are unset again
  // before the server starts.
  auto service = NewBaseSupervisedService();
  unsetenv("HALVEX_CAPABILITY_NAME");
  unsetenv("HALVEX_AGENT_ID");
  Start(std::move(service));
  pb::GatherMetricsResponse resp;
  ASSERT_TRUE(Supervised()->GatherMetrics(Call().get(), {}, &resp).ok());
  ASSERT_GT(resp.metrics_size(), 0);
  // The process collector's families carry the service label of the fallback manager.
  bool labelled = false;
  for (const auto& l : resp.metrics(0).metric(0).label()) {
    labelled |= l.name() == "service" && l.value() == "peering";
  }
  EXPECT_TRUE(labelled) << resp.metrics(0).DebugString();
}

TEST_F(CapabilityServerTest, ReloadsAreNotImplemented) {
  Start(NewBaseSupervisedService());
  auto stub = Supervised();
  pb::ReloadConfigResponse r1;
  auto st = stub->ReloadConfig(Call().get(), {}, &r1);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ReloadConfig not implemented");
  pb::ReloadConfigBundleRequest req;
  req.set_bundle_id("b-1");
  pb::ReloadConfigBundleResponse r2;
  st = stub->ReloadConfigBundle(Call().get(), req, &r2);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ReloadConfigBundle not implemented");
}

TEST_F(CapabilityServerTest, NamedProfiles) {
  Start(NewBaseSupervisedService());
  auto stub = Pprof();

  pprofpb::CmdlineResponse cmd;
  ASSERT_TRUE(stub->Cmdline(Call().get(), {}, &cmd).ok());
  EXPECT_THAT(cmd.command(), HasSubstr("stewd_capability_test"));

  pprofpb::ProfilesResponse profiles;
  ASSERT_TRUE(stub->Profiles(Call().get(), {}, &profiles).ok());
  std::vector<std::string> names;
  int threads = 0;
  for (const auto& p : profiles.profiles()) {
    names.push_back(p.name());
    if (p.name() == "threads") threads = p.count();
  }
  EXPECT_THAT(
      names, ::testing::ElementsAre("allocs", "block", "heap", "mutex", "threadcreate", "threads"));
  EXPECT_GT(threads, 1);

  struct Case {
    std::string name;
    grpc::StatusCode code;
    std::string text;  // the message, or the start of the data
  };
  const Case cases[] = {
      {"threads", grpc::StatusCode::OK, "threads: total "},
      {"threadcreate", grpc::StatusCode::OK, "threadcreate profile: total "},
      {"mutex", grpc::StatusCode::OK, "--- contention:"},
      {"goroutine", grpc::StatusCode::NOT_FOUND, "profile not found"},
      {"", grpc::StatusCode::NOT_FOUND, "profile not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pprofpb::LookupRequest req;
    req.set_name(c.name);
    req.set_gc_before_heap(true);
    pprofpb::LookupResponse resp;
    auto st = stub->Lookup(Call().get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    if (st.ok()) {
      EXPECT_THAT(resp.data(), ::testing::StartsWith(c.text));
    } else {
      EXPECT_EQ(st.error_message(), c.text);
    }
  }
  // Heap sampling is set through this variable, so the error about it being off is expected only
  // when the variable is absent.
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr) {
    pprofpb::LookupRequest req;
    req.set_name("heap");
    pprofpb::LookupResponse resp;
    auto st = stub->Lookup(Call().get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(st.error_message(), ::testing::StartsWith("Could not write profile data: heap "
                                                          "sampling is off"));
  }
}

// Splits a number of seconds into protobuf's whole and fractional parts. The cast cuts toward
// zero, so 0.5 gives 0 s and 500000000 ns, and -1.5 would give -1 s and -500000000 ns, with both
// parts of the same sign as Duration requires.
google::protobuf::Duration Seconds(double s) {
  google::protobuf::Duration d;
  d.set_seconds(static_cast<std::int64_t>(s));
  d.set_nanos(static_cast<std::int32_t>((s - static_cast<double>(d.seconds())) * 1e9));
  return d;
}

TEST_F(CapabilityServerTest, OneCpuProfileAtATime) {
  Start(NewBaseSupervisedService());
  auto stub = Pprof();
  // Keeps the CPU busy so that the first profile has samples to record. The optional lets the test
  // stop it with reset() before the checks.
  std::optional<gear::pprof::testing::CpuBurner> burner(std::in_place);

  pprofpb::CPUProfileResponse first;
  grpc::Status first_st;
  auto profiling = gsync::Go("first-profile", [&] {
    pprofpb::CPUProfileRequest req;
    *req.mutable_duration() = Seconds(1);
    first_st = stub->CPUProfile(Call().get(), req, &first);
  });
  // Once the first one profiles, a second one is refused.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The profiler's state is process-wide and the server runs in this process, so the test can see
  // directly when the first call has switched it on. The deadline keeps a profile that never
  // starts from hanging the loop.
  while (!ProfilingIsEnabledForAllThreads() && std::chrono::steady_clock::now() < deadline) {
    gsync::Context::Background().WaitFor(1ms);
  }
  pprofpb::CPUProfileRequest req;
  *req.mutable_duration() = Seconds(0.5);
  pprofpb::CPUProfileResponse resp;
  grpc::Status second = stub->CPUProfile(Call().get(), req, &resp);
  profiling.Join();
  burner.reset();

  EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second.error_message(), "Could not enable CPU profiling: cpu profiling already in use");
  ASSERT_TRUE(first_st.ok()) << first_st.error_message();
  // The legacy CPU profile: header words 0, 3, 0, then the sampling period; samples follow.
  ASSERT_GE(first.data().size(), 40u);
  // The data is read as 8-byte words: the 40 bytes required above are five of them, and the 200
  // below are 25, so the size check passes only with data beyond the header.
  const auto* words = reinterpret_cast<const std::uint64_t*>(first.data().data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_GT(first.data().size(), 200u) << "no samples from a second of busy CPU";
}

TEST_F(CapabilityServerTest, TraceOfHalfASecondIsEmptyAndQuick) {
  Start(NewBaseSupervisedService());
  pprofpb::TraceRequest req;
  *req.mutable_duration() = Seconds(0.5);
  pprofpb::TraceResponse resp;
  // The 5 s limit is part of the check: a trace that ran far past its half second would end here
  // with an error.
  auto st = Pprof()->Trace(Call(5s).get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto doc = nlohmann::json::parse(resp.data());
  for (const auto& e : doc["traceEvents"]) EXPECT_NE(e["ph"], "X");
}

TEST_F(CapabilityServerTest, StopEndsALongProfileAndRemovesTheSocket) {
  Start(NewBaseSupervisedService());
  grpc::Status st;
  auto profiling = gsync::Go("long-profile", [&] {
    pprofpb::CPUProfileRequest req;  // no duration: 30 s
    pprofpb::CPUProfileResponse resp;
    st = Pprof()->CPUProfile(Call(60s).get(), req, &resp);
  });
  // Let the call reach the server, then stop it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  pprofpb::CPUProfileRequest probe;
  *probe.mutable_duration() = Seconds(0.5);
  // A probe that succeeds shows that the long profile did not hold the profiler at that moment.
  // Since one CPU profile runs at a time, a refused probe is taken as the sign that it now does,
  // and the loop ends.
  while (std::chrono::steady_clock::now() < deadline) {
    pprofpb::CPUProfileResponse resp;
    if (!Pprof()->CPUProfile(Call().get(), probe, &resp).ok()) break;
    gsync::Context::Background().WaitFor(5ms);
  }
  auto stopped_at = std::chrono::steady_clock::now();
  cancel_();
  // Run returns only after the server has shut down, so joining its task makes run_err_ readable;
  // joining the profile thread then ends its use of the local st.
  task_.Join();
  profiling.Join();
  // The server gives running calls 5 s before it cancels them, so the stop fits well within 15 s,
  // while the profile left alone would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 15s);
  EXPECT_FALSE(run_err_) << run_err_.Message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(server_.SocketPath)));
}

// A unix socket bound at the path and closed again, as a killed server leaves it.
void MakeStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the file, and closing the descriptor does not remove it, so a socket with no
  // listener stays at the path.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
}

TEST(ServerRunTest, SocketPath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    bool serves;
    std::string err;  // with {path} for the socket's path
    bool left_in_place;
  };
  // The link case points at a real stale socket and is still refused, because Run looks at the
  // link itself and not at its target.
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true, "", false},
      {"stale socket", MakeStaleSocket, true, "", false},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, false,
       "failed to reset socket file: {path} is a regular file, not a socket; left in place", true},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false,
       "failed to reset socket file: {path} is a directory, not a socket; left in place", true},
      {"symbolic link to a socket",
       [](const std::string& p) {
         MakeStaleSocket(p + ".real");
         fs::create_symlink(p + ".real", p);
       },
       false, "failed to reset socket file: {path} is a symbolic link, not a socket; left in place",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Server server;
    server.SocketPath = dir / "cap.sock";
    c.prepare(server.SocketPath);
    auto kind_before = fs::symlink_status(server.SocketPath).type();
    server.RegisterService(NewBaseSupervisedService());
    auto [ctx, cancel] = gsync::WithCancel(gsync::Context::Background());
    gear::errors::Error err;
    // The context is copied into the task, while err and server are shared by reference and so
    // must outlive the Join below. err is read only after it.
    auto task = gsync::Go("capability-run", [&, ctx = ctx] { err = server.Run(ctx); });
    if (c.serves) {
      ASSERT_TRUE(server.ServingForTest().WaitFor(10s));
      EXPECT_EQ(fs::symlink_status(server.SocketPath).type(), fs::file_type::socket);
      auto stub = pb::SupervisedService::NewStub(
          grpc::CreateChannel("unix:" + server.SocketPath, grpc::InsecureChannelCredentials()));
      grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 10s);
      pb::CapabilityStateResponse resp;
      EXPECT_TRUE(stub->CapabilityState(&call, {}, &resp).ok());
    }
    // In the refused cases Run ends by itself. A cancel that came before Run started would not
    // change their result, because Run examines the path before it looks at the context.
    cancel();
    task.Join();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(server.SocketPath)));
    } else {
      std::string want = c.err;
      want.replace(want.find("{path}"), 6, server.SocketPath);
      EXPECT_EQ(err.Message(), want);
      EXPECT_EQ(fs::symlink_status(server.SocketPath).type(), kind_before);
    }
    // An unchanged kind would not reveal a file that was emptied or written anew, so the regular
    // file's text is compared too.
    if (c.left_in_place && kind_before == fs::file_type::regular) {
      std::ifstream in(server.SocketPath);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "keep me");
    }
  }
}

TEST(ServerRunTest, PathFromTheEnvironment) {
  TempDir dir;
  unsetenv(kSocketPathVariable);
  // One server serves both runs: the first fails before it builds a gRPC server, and Run keeps the
  // path it reads in a local, so SocketPath stays empty and the second run reads the variable
  // anew.
  Server server;
  auto err = server.Run(gsync::Context::Background());
  EXPECT_EQ(err.Message(), "missing HALVEX_SERVER_SOCKET_PATH");

  // Cancelled before serving began: success, and no socket is left behind.
  std::string path = dir / "env.sock";
  setenv(kSocketPathVariable, path.c_str(), 1);
  auto [ctx, cancel] = gsync::WithCancel(gsync::Context::Background());
  cancel();
  err = server.Run(ctx);
  unsetenv(kSocketPathVariable);
  EXPECT_FALSE(err) << err.Message();
  // Run checks the context after the path and before it builds the server, so serving is never
  // announced.
  EXPECT_FALSE(server.ServingForTest().Fired());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
}  // namespace stewd
