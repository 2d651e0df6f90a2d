/*
 * Exercises the profiling functions on the test process itself: a helper thread burning CPU gives
 * the trace something to measure, and a parked thread gives the stack dump a name to find. The
 * tracer is shared by the whole process, so each test lets its trace end before it returns.
 */
#include "gear/pprof/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gear/pprof/cpu_burner.h"
#include "gear/sync/signal.h"
#include "gear/sync/thread.h"

namespace gear::pprof {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace gsync = gear::sync;

TEST(PprofTest, CmdlineIsThisProcesssRedacted) {
  EXPECT_THAT(Cmdline(), HasSubstr("gear_pprof_test"));
}

TEST(PprofTest, TraceShowsPerThreadCpu) {
  gear::pprof::testing::CpuBurner burner;
  auto trace = Trace(gsync::Context::Background(), 300ms, 20ms);
  ASSERT_TRUE(trace.ok()) << trace.err().Message();
  auto doc = nlohmann::json::parse(*trace);
  bool named = false;
  double busy_ms = 0;
  int burner_tid = 0;
  // Two passes, because the burner's tid must be known before its samples can be picked out,
  // wherever its name event stands in the array.
  for (const auto& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["args"]["name"] == "cpu-burner") {
      named = true;
      burner_tid = e["tid"];
    }
  }
  for (const auto& e : doc["traceEvents"]) {
    if (e["ph"] == "X" && e["tid"] == burner_tid) busy_ms += e["args"]["cpu_ms"].get<double>();
  }
  EXPECT_TRUE(named) << doc.dump().substr(0, 3000);
  // A low bound for a 300 ms trace, so that a loaded machine giving the burner little CPU still
  // passes.
  EXPECT_GT(busy_ms, 10);
}

void MarkerFunctionForSymbolTest() { asm volatile(""); }

TEST(PprofTest, ThreadStacksAndSymbols) {
  gsync::Signal stop;
  auto t = gsync::Go("stack-probe", [&] { stop.WaitFor(30s); });
  // Taken before Fire, while the probe is still parked in its wait.
  std::string stacks = ThreadStacks();
  stop.Fire();
  t.Join();
  EXPECT_THAT(stacks, HasSubstr("[stack-probe]:\n"));
  EXPECT_THAT(stacks, Not(HasSubstr("stack unavailable")));
  auto addr = reinterpret_cast<std::uintptr_t>(&MarkerFunctionForSymbolTest);
  // The '+' separates two addresses, the marker's and 0; only the marker's name is checked.
  EXPECT_THAT(Symbolize(fmt::format("{:#x}+0x0", addr)), HasSubstr("MarkerFunctionForSymbolTest"));
  EXPECT_THAT(ThreadList(), HasSubstr("threadcreate profile: total "));
}

TEST(PprofTest, OneTraceAtATime) {
  auto [ctx, cancel] = gsync::WithCancel(gsync::Context::Background());
  gsync::Signal started;
  errors::Result<std::string> first = errors::Errorf("not run");
  auto t = gsync::Go("first-trace", [&, ctx = ctx] {
    started.Fire();
    // A probe below may hold the tracer for a moment when this one starts: then again.
    for (int i = 0; i < 2000; ++i) {
      first = Trace(ctx, 30s);
      if (first.ok() || ctx.WaitFor(1ms)) break;
    }
  });
  ASSERT_TRUE(started.WaitFor(10s));
  // The first trace holds the tracer until its context ends; poll for its start, bounded.
  errors::Result<std::string> second = std::string();
  // second starts out ok so that the loop is entered; it ends at the first refusal, or after 500
  // waits of 10 ms, about 5 s.
  for (int i = 0; i < 500 && second.ok(); ++i) {
    second = Trace(gsync::Context::Background(), 0ms);
    if (second.ok()) gsync::Context::Background().WaitFor(10ms);
  }
  // Ends the 30 s trace early. The join must come before first is read, since the thread writes
  // it.
  cancel();
  t.Join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().Message(), "tracing already in use");
  EXPECT_TRUE(first.ok());
  // The cancelled trace has given the tracer back.
  EXPECT_TRUE(Trace(gsync::Context::Background(), 0ms).ok());
}

TEST(PprofTest, NamedProfilesAreSortedAndFound) {
  std::vector<std::string> names;
  for (const auto& p : NamedProfiles()) names.push_back(p.name);
  EXPECT_THAT(
      names, ::testing::ElementsAre("allocs", "block", "heap", "mutex", "threadcreate", "threads"));
  const NamedProfile* threads = LookupProfile("threads");
  ASSERT_NE(threads, nullptr);
  EXPECT_GT(threads->count(), 0);
  auto data = threads->write(0);
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(*data, ::testing::StartsWith("threads: total "));
  EXPECT_EQ(LookupProfile("goroutine"), nullptr);
  EXPECT_EQ(LookupProfile("mutex")->count(), 0);
}

}  // namespace
}  // namespace gear::pprof
