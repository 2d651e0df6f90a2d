// A disabled record must cost nothing but a comparison: no allocation, even with fields. This
// binary counts heap allocations with a replaced global operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "gear/logger/logger.h"
#include "gear/logger/test_util.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace gear::logger {
namespace {

TEST(LoggerAllocTest, DisabledLevelDoesNotAllocate) {
  auto w = std::make_shared<RecordingWriter>();
  const Logger log = Logger(w).Level(Level::kInfo).With().Str("component", "x").Logger();
  const errors::Error err = errors::Errorf("boom");
  const long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    log.Debug()
        .Str("target", "a long enough text to defeat any small-string buffer")
        .Int("try", i)
        .Bool("ok", true)
        .Dur("took", std::chrono::milliseconds(3))
        .Err(err)
        .Msg("Re-connecting...");
    log.Trace().Msgf("formatted {}", i);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(w->Calls().empty());
}

TEST(LoggerAllocTest, EnabledRecordsReuseTheirBuffer) {
  const Logger log(std::make_shared<RecordingWriter>());
  log.Info().Str("warm", "up").Msg("x");  // the thread's first record makes its buffer
  const long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) log.Info().Int("i", i).Msg("m");
  // The recording writer's own copies are the only allocations left (one string, one growth
  // of its vector now and then).
  EXPECT_LT(g_allocations.load() - before, 100 + 20);
}

}  // namespace
}  // namespace gear::logger
