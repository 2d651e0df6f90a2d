// Runs the built peerway-agent as a subprocess: what it prints, its exit statuses and how it
// answers SIGINT and SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gear/http/router.h"
#include "gear/http/server.h"
#include "gear/http/test_client.h"
#include "halvex/stewd/proxy/v202312/pprof.grpc.pb.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/terminator/test_util.h"
#include "telemetry/influxdb_test_util.h"
#include "telemetry/promtool_test_util.h"
#include "tools/capability_status/report.h"
#include "tools/devcloud/testcloud.h"

namespace {

using std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

const std::vector<std::string> kCredentials = {"HALVEX_API_EMAIL=ops@example.com",
                                               "HALVEX_API_TOKEN=secret-token"};
// Port 0 lets the kernel pick the admin server's port, so tests may run side by side.
const std::vector<std::string> kRunArgs = {"--listen", "127.0.0.1:0", "--disable-log-export",
                                           "--metrics-port", "0"};

// A started agent process with its standard output and error read through pipes.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {PEERWAY_AGENT_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, pid_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Waits (bounded) until the process has a thread of this name.
  bool WaitForThread(const std::string& name) {
    auto deadline = steady_clock::now() + kBound;
    while (steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
      }
      Drain(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads what it writes for up to `d` (so that a long test never lets its pipes fill up).
  void ReadOutputFor(std::chrono::milliseconds d) {
    auto deadline = steady_clock::now() + d;
    while (steady_clock::now() < deadline && (out_fd_ >= 0 || err_fd_ >= 0)) {
      Drain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
    }
  }

  // Reads its output until it exits (bounded) and returns its wait status.
  std::optional<int> Wait() {
    auto deadline = steady_clock::now() + kBound;
    while (steady_clock::now() < deadline) {
      int status = 0;
      if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      if (status_ && out_fd_ < 0 && err_fd_ < 0) return status_;
      Drain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
    }
    return std::nullopt;
  }

 private:
  // Reads whatever output is there, waiting at most `d` for some output or for the exit.
  void Drain(std::chrono::milliseconds d) {
    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (!status_) fds.push_back({pid_fd_, POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(d.count(), 0))) <= 0) return;
    for (const auto& p : fds) {
      if (p.revents == 0 || p.fd == pid_fd_) continue;
      int& fd = p.fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& buf = p.fd == out_fd_ ? out_ : err_;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;  // readable once the process has exited
  std::string out_, err_;
  std::optional<int> status_;
};

int ExitStatus(const std::optional<int>& status) {
  if (!status) return -1;                                     // still running at the bound
  if (!WIFEXITED(*status)) return -1000 - WTERMSIG(*status);  // killed by a signal
  return WEXITSTATUS(*status);
}

TEST(AgentProcessTest, VersionAndHelp) {
  AgentProcess version({"--version"}, {});
  EXPECT_EQ(ExitStatus(version.Wait()), 0);
  EXPECT_TRUE(version.out().find(" Built on ") != std::string::npos) << version.out();
  EXPECT_EQ(std::count(version.out().begin(), version.out().end(), '\n'), 1) << version.out();
  EXPECT_TRUE(version.out().ends_with(")\n")) << version.out();
  EXPECT_EQ(version.err(), "");

  AgentProcess help({"--help"}, {});
  EXPECT_EQ(ExitStatus(help.Wait()), 0);
  EXPECT_NE(help.out().find("Usage: peerway-agent"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("(Env:HALVEX_API_TOKEN)"), std::string::npos) << help.out();
  EXPECT_EQ(help.err(), "");
}

TEST(AgentProcessTest, CommandLineErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"missing token",
       kRunArgs,
       {"HALVEX_API_EMAIL=ops@example.com"},
       80,
       "peerway-agent: error: --token is required\n"},
      {"unknown flag",
       {"--bogus"},
       kCredentials,
       80,
       "peerway-agent: error: The following argument was not expected: --bogus\n"},
      {"undecodable variable",
       kRunArgs,
       {"HALVEX_API_EMAIL=ops@example.com", "HALVEX_API_TOKEN=t", "HALVEX_SITE=abc"},
       1,
       "peerway-agent: error: HALVEX_SITE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(c.args, c.env);
    EXPECT_EQ(ExitStatus(agent.Wait()), c.status);
    EXPECT_EQ(agent.out(), "");
    // One line and nothing else: no service started, nothing logged.
    EXPECT_TRUE(agent.err().starts_with(c.err_prefix)) << agent.err();
    EXPECT_EQ(std::count(agent.err().begin(), agent.err().end(), '\n'), 1) << agent.err();
  }
}

// A loopback port that was free a moment ago, with the port after it free too (the agent must be
// told its admin port, and its telemetry server takes the next one). Drawn below the range the
// kernel hands out to connecting sockets, so that the many client connections of tests running
// beside this one do not take the second port meanwhile.
int FreeLoopbackPort() {
  auto bindable = [](int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  };
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> draw(20000, 32000);
  for (int i = 0; i < 200; ++i) {
    const int port = draw(rng);
    if (bindable(port) && bindable(port + 1)) return port;
  }
  return -1;
}

// The value on the line of the series `name` in a metrics exposition, or -1 when there is none.
double SeriesValue(const std::string& body, const std::string& name) {
  auto at = body.find("\n" + name + "{");
  auto end = at == std::string::npos ? at : body.find('\n', at + 1);
  if (end == std::string::npos) return -1;
  return std::strtod(body.c_str() + body.rfind(' ', end) + 1, nullptr);
}

// Polls the admin server's /metrics until the agent reports itself active (its start has
// finished) and its listener accepts (it binds on a task of its own), within the bound.
bool WaitUntilActive(int admin_port) {
  auto deadline = steady_clock::now() + kBound;
  while (steady_clock::now() < deadline) {
    auto r = gear::http::testing::Do(admin_port, "GET", "/metrics");
    if (r.ok() && SeriesValue(r->body, "peerway_agent_agent_active") == 1 &&
        SeriesValue(r->body, "peerway_agent_multilistener_listeners") >= 1) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AgentProcessTest, SigtermAfterStartShutsDownWithStatusZero) {
  int admin = FreeLoopbackPort();
  ASSERT_GT(admin, 0);
  AgentProcess agent(
      {"--listen", "127.0.0.1:0", "--disable-log-export", "--metrics-port", std::to_string(admin)},
      kCredentials);
  ASSERT_TRUE(WaitUntilActive(admin)) << agent.err();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  EXPECT_NE(agent.err().find(R"("m":"Signal received, triggering shutdown")"), std::string::npos)
      << agent.err();
  EXPECT_NE(agent.err().find(R"("m":"Loaded configuration")"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.err().find("secret-token"), std::string::npos) << agent.err();
  // The tracing set-up's summary: the default profile, tracing and its metrics off.
  auto summary = agent.err().find(R"("m":"profile:gear service:peerway-agent version:)");
  ASSERT_NE(summary, std::string::npos) << agent.err();
  std::string line = agent.err().substr(summary, agent.err().find('\n', summary) - summary);
  EXPECT_NE(line.find(R"( traces:false metrics:false sampler:none")"), std::string::npos) << line;
}

TEST(AgentProcessTest, TokenGivenOnTheCommandLineIsHiddenFromOtherUsers) {
  for (const auto& token_args : {std::vector<std::string>{"--token", "secret-token"},
                                 std::vector<std::string>{"--token=secret-token"}}) {
    SCOPED_TRACE(token_args.back());
    std::vector<std::string> args = kRunArgs;
    args.insert(args.end(), token_args.begin(), token_args.end());
    AgentProcess agent(args, {"HALVEX_API_EMAIL=ops@example.com"});
    ASSERT_TRUE(agent.WaitForThread("terminator")) << agent.err();
    std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find("secret-token"), std::string::npos) << cmdline;
    const std::string hidden = token_args.size() == 2 ? std::string("--token\0xxxxxxxxxxxx\0", 21)
                                                      : std::string("--token=xxxxxxxxxxxx\0", 21);
    EXPECT_NE(cmdline.find(hidden), std::string::npos) << cmdline;
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  }
}

TEST(AgentProcessTest, SigtermWithSessionsOpenKillsThemAndExitsZero) {
  peerway::devcloud::TestCloud cloud;
  peerway::proxy::testing::DataSide data(cloud);
  int bgp = FreeLoopbackPort();
  int admin = FreeLoopbackPort();
  ASSERT_GT(bgp, 0);
  ASSERT_GT(admin, 0);
  AgentProcess agent(
      {"--listen", "127.0.0.1:" + std::to_string(bgp), "--disable-log-export", "--metrics-port",
       std::to_string(admin), "--target", cloud.Target(), "--insecure"},
      kCredentials);
  ASSERT_TRUE(WaitUntilActive(admin)) << agent.err();
  constexpr int kRouters = 3;
  std::vector<int> routers;
  for (int i = 0; i < kRouters; ++i) {
    int fd = peerway::terminator::testing::ConnectTCP(peerway::bgp::IP::From4({127, 0, 0, 1}),
                                                      static_cast<std::uint16_t>(bgp));
    ASSERT_GE(fd, 0);
    routers.push_back(fd);
    peerway::proxy::testing::WriteAll(fd, "OPEN-" + std::to_string(i));
  }
  ASSERT_TRUE(data.WaitFor([&] {
    if (data.sessions.size() != kRouters) return false;
    for (const auto& [id, s] : data.sessions) {
      if (s.received != 1) return false;
    }
    return true;
  })) << agent.err();

  const auto signalled = steady_clock::now();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  // The sessions get 1 s to deliver their KILL; the rest is quick (also under the sanitizers).
  EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(8));
  // Every session told the cloud with a KILL, and its router's connection was closed.
  std::map<std::string, peerway::proxy::testing::DataSide::Session> sessions;
  {
    std::lock_guard lock(data.mu);
    sessions = data.sessions;
  }
  for (const auto& [id, s] : sessions) {
    ASSERT_EQ(s.reqs.size(), 2u) << id;
    EXPECT_EQ(s.reqs[1].action(), halvex::peerway::v202203beta2::DATA_ACTION_KILL) << id;
    EXPECT_EQ(s.reqs[1].data_size(), 0) << id;
  }
  for (int fd : routers) {
    EXPECT_TRUE(peerway::proxy::testing::Ended(fd));
    close(fd);
  }
  // The records of the shutdown reached standard error before the exit.
  const std::string& err = agent.err();
  std::size_t kills = 0;
  for (auto at = err.find(R"("m":"Sent KILL")"); at != std::string::npos;
       at = err.find(R"("m":"Sent KILL")", at + 1)) {
    ++kills;
  }
  EXPECT_EQ(kills, static_cast<std::size_t>(kRouters)) << err;
  EXPECT_NE(err.find(R"("m":"Stopped control stream")"), std::string::npos) << err;
}

// With the reliable host map switched on, an "hlvx:" target whose host is known only to the map
// (an extra host; the name itself does not resolve) reaches the cloud: the control stream and a
// session's data stream go to the map's address and carry the host's name as their authority. An
// "hlvx:" target without a host is refused with the reason.
TEST(AgentProcessTest, ReachesTheCloudThroughAnHlvxTarget) {
  peerway::devcloud::TestCloud cloud;
  peerway::proxy::testing::DataSide data(cloud);
  const std::string port = cloud.Target().substr(cloud.Target().rfind(':') + 1);
  int bgp = FreeLoopbackPort();
  int admin = FreeLoopbackPort();
  ASSERT_GT(bgp, 0);
  ASSERT_GT(admin, 0);
  std::vector<std::string> env = kCredentials;
  env.insert(env.end(), {"HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER=true",
                         "HALVEX_RELIABLE_DNS_EXTRA_HOSTS=cloud.invalid:127.0.0.1",
                         "HALVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT=2s"});
  AgentProcess agent(
      {"--listen", "127.0.0.1:" + std::to_string(bgp), "--disable-log-export", "--metrics-port",
       std::to_string(admin), "--target", "hlvx:///cloud.invalid:" + port, "--insecure"},
      env);
  ASSERT_TRUE(WaitUntilActive(admin)) << agent.err();
  int fd = peerway::terminator::testing::ConnectTCP(peerway::bgp::IP::From4({127, 0, 0, 1}),
                                                    static_cast<std::uint16_t>(bgp));
  ASSERT_GE(fd, 0);
  peerway::proxy::testing::WriteAll(fd, "OPEN");
  const std::string sessid = data.OnlySession();
  ASSERT_TRUE(data.WaitFor([&] { return data.sessions[sessid].bytes == "OPEN"; })) << agent.err();
  {
    std::lock_guard lock(data.mu);
    auto stream = data.sessions[sessid].streams.front();
    std::lock_guard write_lock(stream->write_mu);
    ASSERT_TRUE(stream->open);
    auto authority = stream->ctx->ExperimentalGetAuthority();
    EXPECT_EQ(std::string(authority.data(), authority.size()), "cloud.invalid:" + port);
  }
  close(fd);
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  EXPECT_NE(agent.err().find(R"("m":"Added 1 extra hosts from config")"), std::string::npos)
      << agent.err();

  // A target that does not parse ends the start, and the records say why.
  AgentProcess bad({"--listen", "127.0.0.1:0", "--disable-log-export", "--metrics-port", "0",
                    "--target", "hlvx:///", "--insecure"},
                   env);
  EXPECT_EQ(ExitStatus(bad.Wait()), 1) << bad.err();
  EXPECT_NE(bad.err().find(R"("error":"failed to parse target: missing address")"),
            std::string::npos)
      << bad.err();
}

TEST(AgentProcessTest, FurtherSignalsDuringShutdownChangeNothing) {
  AgentProcess agent(kRunArgs, kCredentials);
  ASSERT_TRUE(agent.WaitForThread("terminator")) << agent.err();
  for (int sig : {SIGINT, SIGINT, SIGTERM, SIGINT}) ASSERT_EQ(kill(agent.pid(), sig), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  // Handled once.
  std::string msg = "Signal received, triggering shutdown";
  auto first = agent.err().find(msg);
  ASSERT_NE(first, std::string::npos) << agent.err();
  EXPECT_EQ(agent.err().find(msg, first + 1), std::string::npos) << agent.err();
}

TEST(AgentProcessTest, ServesItsAdminEndpoints) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  AgentProcess agent(
      {"--listen", "127.0.0.1:0", "--disable-log-export", "--metrics-port", std::to_string(port)},
      kCredentials);
  ASSERT_TRUE(agent.WaitForThread("terminator")) << agent.err();
  namespace ht = gear::http::testing;
  auto get = [&](const char* path) {
    // The terminator task sets the gauge right after its thread starts: retry briefly.
    auto deadline = steady_clock::now() + kBound;
    gear::errors::Result<ht::Response> r = ht::Do(port, "GET", path);
    while ((!r.ok() || r->status != 200) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = ht::Do(port, "GET", path);
    }
    return r;
  };

  auto index = get("/");
  ASSERT_TRUE(index.ok()) << index.err().Message();
  for (const char* path : {"/metrics", "/hc", "/version", "/debug/pprof"}) {
    EXPECT_NE(index->body.find(path), std::string::npos) << path << " missing from " << index->body;
  }

  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_NE(metrics->body.find("peerway_agent_agent_active{service=\"peerway-agent\",siteid=\"0\","
                               "version=\""),
            std::string::npos)
      << metrics->body;

  auto hc = get("/hc");
  ASSERT_TRUE(hc.ok());
  EXPECT_NE(hc->body.find("\"version\""), std::string::npos) << hc->body;

  auto version = get("/version");
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->body.starts_with(R"({"Service":"peerway-agent","Version":")"))
      << version->body;
  EXPECT_NE(version->body.find(R"("UptimeSecs":)"), std::string::npos) << version->body;

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
}

// The cloud's log endpoint as the agent sees it: keeps every line and the credentials received.
class LogSink {
 public:
  LogSink() {
    (void)router_.POST("/logs", [this](gear::http::RequestContext& c) -> gear::http::HTTPError {
      auto doc = nlohmann::json::parse(c.Req().body, nullptr, false);
      std::lock_guard l(mu_);
      credentials_ =
          c.Req().Header("X-HV-Auth-Email") + " " + c.Req().Header("X-HV-Auth-API-Token");
      if (doc.is_array()) {
        for (const auto& e : doc) lines_.push_back(e.value("log", ""));
      }
      cv_.notify_all();
      return c.NoContent(204);
    });
    gear::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router_.AsHandler();
    server_ = std::make_unique<gear::http::Server>(std::move(o));
    if (server_->Listen()) return;
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LogSink() {
    (void)server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/logs";
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::string Credentials() {
    std::lock_guard l(mu_);
    return credentials_;
  }
  // Waits (bounded) for a line holding `text`.
  bool WaitFor(const std::string& text) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBound, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    });
  }

 private:
  gear::http::Router router_;
  std::unique_ptr<gear::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string credentials_;         // guarded by mu_
};

// The last JSON record of an output.
nlohmann::json LastRecord(const std::string& text) {
  nlohmann::json last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto rec = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (rec.is_object()) last = rec;
    start = end + 1;
  }
  return last;
}

TEST(AgentProcessTest, ExportsItsRecordsUpToItsLastOne) {
  LogSink sink;
  AgentProcess agent({"--listen", "127.0.0.1:0", "--metrics-port", "0", "--log-export-url",
                      sink.URL(), "--email", "ops@example.com", "--token", "secret-token"},
                     {});
  ASSERT_TRUE(agent.WaitForThread("terminator")) << agent.err();
  ASSERT_TRUE(sink.WaitFor(R"("m":"Loaded configuration")")) << agent.err();
  EXPECT_EQ(sink.Credentials(), "ops@example.com secret-token");
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();

  // The shutdown's records came after the last tick of the export: closing the writers sent them.
  // There are two (the agent's and the telemetry bundle's logger's), so the last record written
  // may arrive before the other writer's last batch.
  std::vector<std::string> lines = sink.Lines();
  ASSERT_FALSE(lines.empty());
  nlohmann::json last_written = LastRecord(agent.err());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    nlohmann::json r = LastRecord(line);
    return r.value("m", "") == last_written.value("m", "") &&
           r.value("t", 0) == last_written.value("t", 0);
  })) << last_written.dump();
  std::string exported;
  for (const auto& line : lines) exported += line;
  EXPECT_NE(exported.find("Signal received, triggering shutdown"), std::string::npos) << exported;
  EXPECT_NE(exported.find(R"(\"Token\":\"REDACTED\")"), std::string::npos) << exported;
  EXPECT_EQ(exported.find("secret-token"), std::string::npos) << exported;
  EXPECT_EQ(agent.err().find("secret-token"), std::string::npos) << agent.err();
}

// A fresh directory for the supervisor's socket, removed at the end.
class SocketDir {
 public:
  SocketDir() {
    std::string tmpl = ::testing::TempDir() + "agent-cap-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~SocketDir() { std::filesystem::remove_all(path_); }
  std::string Socket() const { return path_ + "/agent.sock"; }

 private:
  std::string path_;
};

// Waits (bounded) until the path is a unix socket.
bool WaitForSocket(const std::string& path) {
  auto deadline = steady_clock::now() + kBound;
  while (steady_clock::now() < deadline) {
    if (std::filesystem::is_socket(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> WithSocket(const std::string& path) {
  auto env = kCredentials;
  env.push_back("HALVEX_SERVER_SOCKET_PATH=" + path);
  return env;
}

// The inodes of the unix sockets bound to a path that the process holds open.
std::vector<std::string> BoundUnixSockets(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> bound;
  std::ifstream unix_table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(unix_table, line);  // header
  while (std::getline(unix_table, line)) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    std::istringstream in(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    in >> num >> ref >> proto >> flags >> type >> st >> inode >> path;
    if (!path.empty() && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      bound.push_back(path);
    }
  }
  return bound;
}

TEST(AgentProcessTest, ServesTheSupervisorOnItsSocket) {
  SocketDir dir;
  auto args = kRunArgs;
  for (const char* a : {"--token", "secret-token"}) args.push_back(a);
  AgentProcess agent(args, WithSocket(dir.Socket()));
  ASSERT_TRUE(WaitForSocket(dir.Socket())) << agent.err();
  EXPECT_EQ(BoundUnixSockets(agent.pid()), std::vector<std::string>{dir.Socket()});

  std::ostringstream report;
  auto err = peerway::capability_status::Report(dir.Socket(), kBound, report);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(report.str().starts_with("Capability state: HEALTH_OK\n")) << report.str();
  // The version check's details: the build information.
  EXPECT_NE(report.str().find("\n  errors: none\n  details:\n    version: {\""), std::string::npos)
      << report.str();
  EXPECT_NE(report.str().find("\"commit\":\""), std::string::npos) << report.str();
  EXPECT_NE(report.str().find("\n  peerway_agent_agent_active (GAUGE): Number of agents active\n"),
            std::string::npos)
      << report.str();

  // The channel is closed before the stop: an idle C++ client channel answers the server's
  // goodbye only when gRPC's backup poller runs (every 5 s), which would hold the graceful stop
  // for its whole grace period.
  {
    namespace pprofpb = halvex::stewd::proxy::v202312;
    auto pprof = pprofpb::PprofService::NewStub(
        grpc::CreateChannel("unix:" + dir.Socket(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kBound);
    pprofpb::CmdlineResponse cmdline;
    ASSERT_TRUE(pprof->Cmdline(&call, {}, &cmdline).ok());
    EXPECT_NE(cmdline.command().find(std::string("--token\0REDACTED", 16)), std::string::npos)
        << cmdline.command();
    EXPECT_EQ(cmdline.command().find("secret-token"), std::string::npos);
  }

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Socket())));
  EXPECT_NE(agent.err().find(R"("m":"Starting halvex agent management server")"), std::string::npos)
      << agent.err();
  EXPECT_NE(agent.err().find(R"("m":"Halvex agent management server stopped")"), std::string::npos)
      << agent.err();
}

TEST(AgentProcessTest, ReplacesTheSocketOfAKilledAgent) {
  SocketDir dir;
  {
    AgentProcess killed(kRunArgs, WithSocket(dir.Socket()));
    ASSERT_TRUE(WaitForSocket(dir.Socket())) << killed.err();
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(ExitStatus(killed.Wait()), -1000 - SIGKILL);
  }
  ASSERT_TRUE(std::filesystem::is_socket(dir.Socket()));  // left behind
  AgentProcess agent(kRunArgs, WithSocket(dir.Socket()));
  // The new agent replaces the socket: until then calls fail (bounded retry).
  auto deadline = steady_clock::now() + kBound;
  std::ostringstream report;
  auto err = peerway::capability_status::Report(dir.Socket(), kBound, report);
  while (err && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report.str("");
    err = peerway::capability_status::Report(dir.Socket(), kBound, report);
  }
  EXPECT_FALSE(err) << err.Message() << agent.err();
  EXPECT_TRUE(report.str().starts_with("Capability state: HEALTH_OK\n")) << report.str();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
}

TEST(AgentProcessTest, OtherFileAtTheSocketPathEndsTheAgent) {
  SocketDir dir;
  std::ofstream(dir.Socket()) << "not mine to remove";
  AgentProcess agent(kRunArgs, WithSocket(dir.Socket()));
  EXPECT_EQ(ExitStatus(agent.Wait()), 1) << agent.err();
  std::string want =
      "peerway-agent: error: halvex agent management server failed: failed to "
      "reset socket file: " +
      dir.Socket() + " is a regular file, not a socket; left in place\n";
  EXPECT_NE(agent.err().find(want), std::string::npos) << agent.err();
  std::ifstream in(dir.Socket());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not mine to remove");
}

TEST(AgentProcessTest, NoSocketWithoutTheVariable) {
  AgentProcess agent(kRunArgs, kCredentials);
  ASSERT_TRUE(agent.WaitForThread("terminator")) << agent.err();
  EXPECT_TRUE(BoundUnixSockets(agent.pid()).empty())
      << ::testing::PrintToString(BoundUnixSockets(agent.pid()));
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  EXPECT_EQ(agent.err().find("halvex agent management server"), std::string::npos);
}

// The telemetry server on the admin port + 1 with the bundle's endpoints; both /metrics pass
// promtool, and the bundle's carries the agent's own metrics under the second prefix.
TEST(AgentProcessTest, ServesTheTelemetryServerOnTheNextPort) {
  int admin = FreeLoopbackPort();
  ASSERT_GT(admin, 0);
  AgentProcess agent(
      {"--listen", "127.0.0.1:0", "--disable-log-export", "--metrics-port", std::to_string(admin)},
      kCredentials);
  ASSERT_TRUE(WaitUntilActive(admin)) << agent.err();
  namespace ht = gear::http::testing;
  int tel = admin + 1;

  auto index = ht::Do(tel, "GET", "/");
  ASSERT_TRUE(index.ok()) << agent.err();
  ASSERT_EQ(index->status, 200) << index->body;
  std::vector<std::string> paths;
  nlohmann::json doc = nlohmann::json::parse(index->body);
  for (const auto& e : doc["Endpoints"]) {
    paths.push_back(e["Path"]);
    EXPECT_EQ(e["Url"], "http://127.0.0.1:" + std::to_string(tel) + e["Path"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/debug/pprof", "/hc", "/metrics", "/version"}));
  auto version = ht::Do(tel, "GET", "/version");
  ASSERT_TRUE(version.ok());
  EXPECT_NE(version->body.find(R"("Uptime":)"), std::string::npos) << version->body;

  auto bundle = ht::Do(tel, "GET", "/metrics");
  auto own = ht::Do(admin, "GET", "/metrics");
  ASSERT_TRUE(bundle.ok() && own.ok());
  EXPECT_NE(
      bundle->body.find("\npeerway_agent_peerway_agent_agent_active{service=\"peerway-agent\","
                        "siteid=\"0\",version=\""),
      std::string::npos)
      << bundle->body;
  EXPECT_NE(bundle->body.find("\nprocess_open_fds{service=\"peerway-agent\"} "), std::string::npos);
  EXPECT_EQ(telemetry::testing::PromtoolCheckMetrics(bundle->body), "");
  EXPECT_EQ(telemetry::testing::PromtoolCheckMetrics(own->body), "");

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
  const std::string& err = agent.err();
  auto at = [&](const char* m) { return err.find(std::string(R"("m":")") + m + "\""); };
  EXPECT_NE(at("Telemetry server online"), std::string::npos) << err;
  EXPECT_LT(at("Starting otel tracing"), at("Telemetry server online")) << err;
  EXPECT_NE(at("otel shutting down"), std::string::npos) << err;
  EXPECT_NE(at("Shutting down telemetry server"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

// The agent's first push reaches a real InfluxDB (started by the ctest fixture "influxdb", which
// sets INFLUXDB_DIR; skipped without one). The push comes a minute after the start: this test
// takes about 65 s.
TEST(AgentInfluxDBTest, FirstPushArrivesTaggedWithHostAndService) {
  std::string influx = telemetry::testing::InfluxDBURL();
  if (influx.empty()) GTEST_SKIP() << "no InfluxDB (INFLUXDB_DIR is not set)";
  auto query = [&influx](std::string_view q) {
    return telemetry::testing::InfluxQuery(influx, q, "agentpush");
  };
  ASSERT_FALSE(query("CREATE DATABASE agentpush").is_null());

  AgentProcess agent({"--listen", "127.0.0.1:0", "--disable-log-export", "--metrics-port", "0",
                      "--metrics-export-url", influx + "/write?db=agentpush"},
                     kCredentials);
  std::vector<std::string> series;
  auto deadline = steady_clock::now() + std::chrono::seconds(100);
  while (steady_clock::now() < deadline) {
    series.clear();
    nlohmann::json shown = query("SHOW SERIES");
    for (const auto& row : shown["results"][0]["series"][0]["values"]) {
      series.push_back(row[0]);
    }
    bool agentSeries = std::any_of(series.begin(), series.end(), [](const std::string& s) {
      return s.starts_with("peerway_agent_peerway_agent_agent_active,");
    });
    if (agentSeries) break;
    agent.ReadOutputFor(std::chrono::seconds(1));
  }
  ASSERT_FALSE(series.empty()) << agent.err();
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  std::map<std::string, bool> seen;
  for (const auto& s : series) {
    seen[s.substr(0, s.find(','))] = true;
    EXPECT_NE(s.find(",host=" + std::string(host)), std::string::npos) << s;
    EXPECT_NE(s.find(",service=peerway-agent"), std::string::npos) << s;
  }
  for (const char* m :
       {"peerway_agent_peerway_agent_agent_active", "process_open_fds", "cpu", "mem"}) {
    EXPECT_TRUE(seen[m]) << m << " missing; " << ::testing::PrintToString(series);
  }
  auto mem = query("SELECT last(used_percent) FROM mem");
  double used = mem["results"][0]["series"][0]["values"][0][1].get<double>();
  EXPECT_GT(used, 0);
  EXPECT_LT(used, 100);

  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(ExitStatus(agent.Wait()), 0) << agent.err();
}

}  // namespace
