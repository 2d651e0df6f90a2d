/*
 * Exercises the pool's placement rules through real but never connected channels, so the tests
 * need no server. Each test drives Get, Put and Flush, then compares the dial count, a
 * connection's refcnt and heap index, and the sizes of the two containers with what the limit
 * demands. The fixed cases cover filling up, small limits, closing, surplus returns and failed
 * dials; the last test checks long random sequences against a model of its own.
 */
#include "pkg/proxy/grpc_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace peerway::proxy {
namespace {

// A pool whose factory makes real lazy channels (to a port nothing listens on: nothing connects
// unless a stream is opened) and counts the dials.
struct CountingPool {
  explicit CountingPool(std::int64_t limit) : pool(limit) {
    // The factory captures this, so a CountingPool has to stay where it was built. It runs only
    // inside Get, when all members are initialised.
    pool.SetNew([this]() -> std::shared_ptr<grpc::Channel> {
      dials++;
      // Fails a single dial and resets itself; the failed attempt is counted in dials too.
      if (fail_next) {
        fail_next = false;
        return nullptr;
      }
      return Dial("127.0.0.1:1", true);
    });
  }
  GrpcPool pool;
  int dials = 0;
  bool fail_next = false;
};

TEST(GrpcPoolTest, ReturnsToBusiestConnectionWithRoom) {
  CountingPool p(10);
  std::vector<std::shared_ptr<GrpcConn>> sessions;
  // The first Get dials, the next eight raise refcnt to 9 on the heap, and the tenth reaches the
  // limit and moves the connection to full.
  for (int i = 0; i < 10; i++) sessions.push_back(p.pool.Get());
  EXPECT_EQ(p.dials, 1);
  for (const auto& s : sessions) EXPECT_EQ(s, sessions[0]);
  const auto first = sessions[0];
  EXPECT_EQ(first->RefcntForTest(), 10);
  EXPECT_EQ(first->IndexForTest(), -1);  // full

  auto eleventh = p.pool.Get();
  EXPECT_EQ(p.dials, 2);
  EXPECT_NE(eleventh, first);
  EXPECT_EQ(eleventh->RefcntForTest(), 1);

  // Put returns an error object, so false means success. Refcnt falls from 10 to 9, which moves
  // the connection from full to the heap: it is appended at index 1, then swapped above the
  // 1-session connection.
  EXPECT_FALSE(p.pool.Put(sessions.back()));
  sessions.pop_back();
  EXPECT_EQ(first->RefcntForTest(), 9);
  EXPECT_EQ(first->IndexForTest(), 0);  // back on the heap, above the 1-session connection

  auto next = p.pool.Get();
  EXPECT_EQ(next, first);
  EXPECT_EQ(first->RefcntForTest(), 10);
  EXPECT_EQ(eleventh->RefcntForTest(), 1);
  EXPECT_EQ(p.dials, 2);
  EXPECT_EQ(p.pool.InvariantViolationForTest(), "");
}

TEST(GrpcPoolTest, LimitBelowTwoGivesEverySessionItsOwnConnection) {
  // With a limit of 1 or less no refcnt fits between 0 and the limit, so Get files the new
  // connection under full at once and the heap stays empty.
  for (std::int64_t limit : {1, 0, -3}) {
    SCOPED_TRACE(limit);
    CountingPool p(limit);
    auto a = p.pool.Get();
    auto b = p.pool.Get();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(p.dials, 2);
    EXPECT_EQ(a->IndexForTest(), -1);
    EXPECT_EQ(p.pool.FullForTest(), 2u);
    EXPECT_EQ(p.pool.AvailForTest(), 0u);
    EXPECT_EQ(p.pool.InvariantViolationForTest(), "");
    EXPECT_FALSE(p.pool.Put(a));
    EXPECT_TRUE(a->Closed());
    EXPECT_FALSE(b->Closed());
    EXPECT_EQ(p.pool.FullForTest(), 1u);
  }
}

TEST(GrpcPoolTest, LimitTwoMovesSecondSessionToFullAndDialsForThird) {
  CountingPool p(2);
  auto a = p.pool.Get();
  EXPECT_EQ(a->RefcntForTest(), 1);
  EXPECT_EQ(a->IndexForTest(), 0);
  EXPECT_EQ(p.pool.AvailForTest(), 1u);
  // The second session brings refcnt to the limit of 2, so Get pops the connection off the heap.
  auto a2 = p.pool.Get();
  EXPECT_EQ(a2, a);
  EXPECT_EQ(a->IndexForTest(), -1);
  EXPECT_EQ(p.pool.FullForTest(), 1u);
  EXPECT_EQ(p.pool.AvailForTest(), 0u);
  auto b = p.pool.Get();
  EXPECT_NE(b, a);
  EXPECT_EQ(p.dials, 2);
  EXPECT_EQ(p.pool.InvariantViolationForTest(), "");
}

TEST(GrpcPoolTest, LastPutClosesAndNextGetDialsAgain) {
  CountingPool p(10);
  auto a = p.pool.Get();
  EXPECT_FALSE(p.pool.Put(a));
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(a->RefcntForTest(), 0);
  EXPECT_EQ(a->IndexForTest(), -1);
  EXPECT_EQ(p.pool.AvailForTest() + p.pool.FullForTest(), 0u);
  auto b = p.pool.Get();
  // The test still holds a, so its address can't be reused and the comparison proves that b is a
  // new object.
  EXPECT_NE(b, a);
  EXPECT_FALSE(b->Closed());
  EXPECT_EQ(p.dials, 2);
}

TEST(GrpcPoolTest, PutAfterFlushOrTwiceOnlyDrivesRefcntNegative) {
  CountingPool p(3);
  auto a = p.pool.Get();
  auto a2 = p.pool.Get();
  // The third session fills a at the limit of 3 and the fourth dials b, so Flush finds one
  // connection in full and one on the heap.
  auto b_full = std::vector<std::shared_ptr<GrpcConn>>{p.pool.Get(), p.pool.Get()};  // a full, b
  ASSERT_EQ(p.dials, 2);
  p.pool.Flush();
  EXPECT_EQ(p.pool.AvailForTest(), 0u);
  EXPECT_EQ(p.pool.FullForTest(), 0u);
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b_full[1]->Closed());
  EXPECT_EQ(a->RefcntForTest(), 0);

  // Flush left refcnt at 0. Each late Put only lowers it and returns before touching the heap or
  // full; a and a2 are the same connection, hence -1, then -2.
  EXPECT_FALSE(p.pool.Put(a));
  EXPECT_EQ(a->RefcntForTest(), -1);
  EXPECT_FALSE(p.pool.Put(a2));
  EXPECT_EQ(a->RefcntForTest(), -2);
  EXPECT_EQ(a->IndexForTest(), -1);
  EXPECT_EQ(p.pool.AvailForTest() + p.pool.FullForTest(), 0u);

  // A connection put back once too often is not disturbed either.
  auto c = p.pool.Get();
  EXPECT_EQ(p.dials, 3);
  EXPECT_FALSE(p.pool.Put(c));
  EXPECT_FALSE(p.pool.Put(c));
  EXPECT_EQ(c->RefcntForTest(), -1);
  EXPECT_EQ(p.pool.AvailForTest() + p.pool.FullForTest(), 0u);
  EXPECT_EQ(p.pool.InvariantViolationForTest(), "");
}

TEST(GrpcPoolTest, AbsentConnectionAndFailedDial) {
  CountingPool p(10);
  EXPECT_FALSE(p.pool.Put(nullptr));

  GrpcPool no_factory(10);
  EXPECT_EQ(no_factory.Get(), nullptr);

  p.fail_next = true;
  EXPECT_EQ(p.pool.Get(), nullptr);
  EXPECT_EQ(p.pool.AvailForTest() + p.pool.FullForTest(), 0u);
  EXPECT_NE(p.pool.Get(), nullptr);  // nothing cached from the failure: dials again
  EXPECT_EQ(p.dials, 2);
}

// Random Get/Put sequences against a simple model: every Get lands on a connection with the
// greatest refcnt below the limit, and the heap invariants hold after every step.
TEST(GrpcPoolTest, RandomSequencesKeepInvariantsAndPickBusiest) {
  // The fixed seed makes a failing step reproducible.
  std::mt19937 rng(7);
  for (std::int64_t limit : {2, 3, 5, 10}) {
    SCOPED_TRACE(limit);
    CountingPool p(limit);
    std::vector<std::shared_ptr<GrpcConn>> held;
    std::map<GrpcConn*, std::int64_t> model;  // open connection -> sessions
    for (int step = 0; step < 3000; step++) {
      // Gets outweigh Puts 55 to 45, so about 300 sessions are held after 3000 steps and
      // connections fill up as well as drain.
      if (held.empty() || rng() % 100 < 55) {
        // Stays 0 only when no connection has room, as the model holds no zero counts. With limit
        // 3 and counts 3, 2 and 1, best is 2.
        std::int64_t best = 0;
        for (auto& [c, n] : model) {
          if (n < limit) best = std::max(best, n);
        }
        auto c = p.pool.Get();
        ASSERT_TRUE(c);
        if (best == 0) {
          ASSERT_EQ(model.count(c.get()), 0u) << "dialled while a connection had room";
        } else {
          // Compares counts rather than identity, since several connections may tie for busiest.
          ASSERT_EQ(model[c.get()], best) << "not the busiest connection with room";
        }
        model[c.get()]++;
        held.push_back(c);
      } else {
        std::size_t i = rng() % held.size();
        // This copy keeps the connection alive after its entry leaves held, so its address and
        // Closed() stay usable below.
        auto c = held[i];
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        ASSERT_FALSE(p.pool.Put(c));
        if (--model[c.get()] == 0) {
          model.erase(c.get());
          ASSERT_TRUE(c->Closed());
        }
      }
      ASSERT_EQ(p.pool.InvariantViolationForTest(), "") << "step " << step;
      ASSERT_EQ(p.pool.AvailForTest() + p.pool.FullForTest(), model.size());
    }
  }
}

}  // namespace
}  // namespace peerway::proxy
