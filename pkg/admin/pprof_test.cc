// The runtime profiles as the admin server serves them under "/debug/pprof".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gear/http/test_client.h"
#include "gear/pprof/cpu_burner.h"
#include "gear/sync/thread.h"
#include "pkg/admin/server.h"

namespace peerway::admin {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace gsync = gear::sync;

TEST(PprofTest, CpuProfileOverHTTPIsReadByPprof) {
  // The thread below uses ctx and the server by reference, so both must outlive it; the cancel and
  // join at the end ensure that.
  auto [ctx, cancel] = gsync::WithCancel(gsync::Context::Background());
  auto s = NewServer(ctx, "peerway-agent", "127.0.0.1:0", gear::logger::Logger());
  auto& srv = **s;
  auto task = gsync::Go("admin-run", [&] { srv.Run(ctx); });
  // Port 0 lets the system choose, so the real port can be read only once Run is listening.
  ASSERT_TRUE(srv.OnlineForTest().WaitFor(10s));
  int port = std::stoi(srv.ListenAddrForTest().substr(srv.ListenAddrForTest().rfind(':') + 1));

  gear::pprof::testing::CpuBurner burner;
  std::optional<gear::http::testing::Response> second;
  auto other = gsync::Go("second", [&] {
    // Starting 200 ms into the first one-second profile makes the two overlap, so this one must be
    // refused.
    gsync::Context::Background().WaitFor(200ms);
    auto r = gear::http::testing::Do(port, "GET", "/debug/pprof/profile?seconds=1");
    if (r.ok()) second = *r;
  });
  auto r = gear::http::testing::Do(port, "GET", "/debug/pprof/profile?seconds=1");
  // Joining first makes it certain that the other thread has finished writing second before it is
  // read below.
  other.Join();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/octet-stream");
  // The header is five 8-byte words, so 40 bytes must be present before they are read in place.
  ASSERT_GE(r->body.size(), 40u);
  // The legacy CPU profile header: 0, 3 (header words), 0 (version), sampling period, 0.
  const auto* words = reinterpret_cast<const std::uint64_t*>(r->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 500);
  EXPECT_THAT(second->body, HasSubstr("Could not enable CPU profiling: cpu profiling already in use"));

  if (access("/usr/bin/google-pprof", X_OK) == 0) {
    std::string path = ::testing::TempDir() + "/cpu.prof";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path, std::ios::binary) << r->body;
    // The /proc link names the running test binary, which the tool needs to turn addresses into
    // names; stderr is merged in so that a failure shows its reason.
    std::string cmd = "/usr/bin/google-pprof --text /proc/" + std::to_string(getpid()) +
                      "/exe " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_THAT(out, HasSubstr("Total: "));
  }

  auto heap = gear::http::testing::Do(port, "GET", "/debug/pprof/heap");
  ASSERT_TRUE(heap.ok());
  // Without the variable no heap samples exist, and the 501 answer has to name what to set.
  if (getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr) {
    EXPECT_EQ(heap->status, 501);
    EXPECT_THAT(heap->body, HasSubstr("TCMALLOC_SAMPLE_PARAMETER"));
  } else if (getenv("LD_PRELOAD") != nullptr) {  // run by hand with tcmalloc preloaded
    EXPECT_EQ(heap->status, 200);
    EXPECT_THAT(heap->body, ::testing::StartsWith("heap profile: "));
  }
  auto cmdline = gear::http::testing::Do(port, "GET", "/debug/pprof/cmdline");
  EXPECT_THAT(cmdline->body, HasSubstr("peerway_admin_test"));
  // Fractions of a second are accepted, so this trace takes 200 ms.
  auto trace = gear::http::testing::Do(port, "GET", "/debug/pprof/trace?seconds=0.2");
  EXPECT_EQ(trace->status, 200);
  EXPECT_NO_THROW(nlohmann::json::parse(trace->body));
  EXPECT_EQ(gear::http::testing::Do(port, "GET", "/debug/pprof/threads")->status, 200);
  EXPECT_EQ(gear::http::testing::Do(port, "GET", "/debug/pprof/symbol")->body, "num_symbols: 1\n");
  EXPECT_THAT(gear::http::testing::Do(port, "GET", "/debug/pprof/")->body, HasSubstr("profile"));
  // Run returns only after the cancel, so joining first would wait forever.
  cancel();
  task.Join();
}

}  // namespace
}  // namespace peerway::admin
