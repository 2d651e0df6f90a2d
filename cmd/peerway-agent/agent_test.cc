/*
 * Runs whole agents inside the test process and checks the exit status and the exact texts on the
 * two streams. A scripted capability server is put in through the factory hook before Run is
 * called, so no real supervisor socket is needed. Shutdown comes from the parent context or from a
 * failing task, not from signals. The scripts capture the test's locals by reference, so those
 * locals must outlive the run.
 */
#include "cmd/peerway-agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gear/sync/context.h"
#include "gear/sync/signal.h"
#include "gear/sync/thread.h"

namespace peerway::agent {
namespace {

using gear::errors::Error;
using gear::sync::Context;

// Supplies both required options, email and token, so tests that use it get past the required
// check without credentials in their arguments.
const Environment kEnv = {{"HALVEX_API_EMAIL", "ops@example.com"},
                          {"HALVEX_API_TOKEN", "secret-token"}};
// Port 0 lets the kernel pick the admin server's port, so tests may run side by side.
const std::vector<std::string> kArgs = {"--listen", "127.0.0.1:0", "--disable-log-export",
                                        "--metrics-port", "0"};

// A capability server whose Run is scripted by the test.
class FakeCapabilityServer : public CapabilityServer {
 public:
  explicit FakeCapabilityServer(std::function<Error(const Context&)> run) : run_(std::move(run)) {}
  Error Run(const Context& ctx) override { return run_(ctx); }

 private:
  std::function<Error(const Context&)> run_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Without an explicit environment the run gets kEnv. Tests that need the capability server pass a
// copy with the socket path added.
Outcome RunAgent(Agent& agent, const Context& parent, std::vector<std::string> args,
                 Environment env = kEnv) {
  std::ostringstream out, err;
  int status = agent.Run(parent, args, env, out, err);
  return {status, out.str(), err.str()};
}

TEST(AgentTest, UsageErrorsAndVersionEndBeforeAnythingStarts) {
  std::atomic<int> created{0};
  auto factory = [&created]() -> std::unique_ptr<CapabilityServer> {
    created++;
    return std::make_unique<FakeCapabilityServer>([](const Context&) { return Error(); });
  };
  // The token is left out on purpose. The email is present because --email is declared first and
  // would otherwise be the option reported. The socket path is set so that a zero factory count
  // means the run ended early, not that no server was asked for.
  Environment env = {{"HALVEX_API_EMAIL", "ops@example.com"},
                     {"HALVEX_SERVER_SOCKET_PATH", "/tmp/none.sock"}};
  {
    Agent agent;
    agent.SetCapabilityServerFactoryForTest(factory);
    Outcome o = RunAgent(agent, Context::Background(), {}, env);
    EXPECT_EQ(o.status, 80);
    EXPECT_EQ(o.err, "peerway-agent: error: --token is required\n");
  }
  {
    Agent agent;
    agent.SetCapabilityServerFactoryForTest(factory);
    // The same environment without a token succeeds here, because the version request ends parsing
    // before required options are checked.
    Outcome o = RunAgent(agent, Context::Background(), {"--version"}, env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, gear::version::NewBuildInfo().String() + "\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(created, 0);
}

TEST(AgentTest, EndOfTheRootContextShutsDownInOrder) {
  // Without HALVEX_SERVER_SOCKET_PATH no capability server is made and the agent runs on the
  // terminator task alone until its root context ends.
  bool created = false;
  Agent agent;
  agent.SetCapabilityServerFactoryForTest([&created]() -> std::unique_ptr<CapabilityServer> {
    created = true;
    return nullptr;
  });
  auto [parent, cancel] = gear::sync::WithCancel(Context::Background());
  // Cancelled before Run is called, so the run can stay on the test's own thread and still return.
  cancel();
  Outcome o = RunAgent(agent, parent, kArgs);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(created);
}

TEST(AgentTest, CapabilityServerRunsUntilShutdown) {
  gear::sync::Signal running;
  std::atomic<bool> stopped_by_cancel{false};
  Agent agent;
  agent.SetCapabilityServerFactoryForTest([&]() -> std::unique_ptr<CapabilityServer> {
    return std::make_unique<FakeCapabilityServer>([&](const Context& ctx) {
      // Tells the test that the server is really running. Cancelling before this point would not
      // show that a started server gets stopped.
      running.Fire();
      ctx.Wait();
      stopped_by_cancel = true;
      return ctx.Err();  // a cancellation is an orderly stop
    });
  });
  auto [parent, cancel] = gear::sync::WithCancel(Context::Background());
  Outcome o;
  // The agent needs a thread of its own because Run blocks until the cancel below. The thread
  // holds its own copy of the parent context.
  gear::sync::Thread runner = gear::sync::Go("agent-run", [&, parent = parent] {
    Environment env = kEnv;
    env["HALVEX_SERVER_SOCKET_PATH"] = "/tmp/cap.sock";
    o = RunAgent(agent, parent, kArgs, env);
  });
  ASSERT_TRUE(running.WaitFor(std::chrono::seconds(10)));
  cancel();
  // The thread writes the outcome, so it may be read only after this join.
  runner.Join();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(stopped_by_cancel);
}

TEST(AgentTest, FailingCapabilityServerEndsTheRunWithStatusOne) {
  // The expected line shows the nesting of the message: the agent's prefix, then "listen" from the
  // wrap, then this text.
  const Error cause = gear::errors::Sentinel("socket in use");
  Agent agent;
  agent.SetCapabilityServerFactoryForTest([&]() -> std::unique_ptr<CapabilityServer> {
    return std::make_unique<FakeCapabilityServer>(
        [&](const Context&) { return gear::errors::Wrapf(cause, "listen"); });
  });
  Environment env = kEnv;
  env["HALVEX_SERVER_SOCKET_PATH"] = "/tmp/cap.sock";
  // The terminator task ends with the group's context, so the run returns on its own.
  Outcome o = RunAgent(agent, Context::Background(), kArgs, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "peerway-agent: error: halvex agent management server failed: listen: "
            "socket in use\n");
}

}  // namespace
}  // namespace peerway::agent
