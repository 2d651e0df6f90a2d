/*
 * Checks a bounded channel and Select over several such channels: ordering, capacity, closing,
 * cancellation and delivery under contention. The single-threaded tests step a channel through
 * exact states. The threaded ones start callers that block or race, then send, receive, close or
 * cancel from the test thread, and read the results after joining. Contexts decide how a blocking
 * call may end: under Context::Background(), which never ends, a lost wake-up shows as a hang,
 * while a cancellable or timed context turns it into a status to check.
 */
#include "gear/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gear/sync/signal.h"
#include "gear/sync/wait_group.h"

namespace gear::sync {
namespace {

using namespace std::chrono_literals;
using Status = RecvResult<int>::Status;

// Limits the steady party in the two hand-over tests, so a lost wake-up fails an assertion instead
// of hanging. One context made from it covers all 200 rounds together, not each round.
constexpr Duration kBound = 10s;

TEST(ChanTest, QueuesInOrderUpToCapacityAndDrainsAfterClose) {
  Chan<std::unique_ptr<int>> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.TrySend(std::make_unique<int>(1)), SendStatus::kOk);
  // There is still room for one value, so the blocking Send has to return at once; if it waited,
  // nothing could ever end it under the background context.
  EXPECT_EQ(ch.Send(Context::Background(), std::make_unique<int>(2)), SendStatus::kOk);
  EXPECT_EQ(ch.Len(), 2u);
  auto extra = std::make_unique<int>(3);
  // A unique_ptr cannot be copied, so passing the lvalue works only because TrySend takes it by
  // reference. It may move from the argument only on success, which lets the caller retry with the
  // same object.
  EXPECT_EQ(ch.TrySend(extra), SendStatus::kFull);
  ASSERT_NE(extra, nullptr);  // left with the caller
  EXPECT_EQ(*extra, 3);

  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  // The channel is both full and closed here, and closed takes precedence over full.
  EXPECT_EQ(ch.TrySend(extra), SendStatus::kClosed);
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(ch.Send(Context::Background(), std::move(extra)), SendStatus::kClosed);

  // Closing stops sends but keeps what is queued: receives still return 1 and then 2, and kClosed
  // appears only after that.
  auto first = ch.Recv(Context::Background());
  ASSERT_TRUE(first.ok());
  // One star opens the optional, the other the unique_ptr.
  EXPECT_EQ(**first.value, 1);
  auto second = ch.TryRecv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, 2);
  // TryRecv returns just an optional, so a drained closed channel looks the same as an empty open
  // one. Recv's status below tells them apart.
  EXPECT_FALSE(ch.TryRecv().has_value());
  auto closed = ch.Recv(Context::Background());
  EXPECT_EQ(closed.status, RecvResult<std::unique_ptr<int>>::Status::kClosed);
  EXPECT_FALSE(closed.value.has_value());
}

// A full channel refuses TrySend without its lock: every way of receiving must make room again.
TEST(ChanTest, EveryReceiveMakesRoomForTrySend) {
  const struct {
    const char* name;
    // ASSERT macros return from the enclosing function, which must be void. Inside these lambdas a
    // failure leaves only the lambda, and the checks after the call still run.
    std::function<void(Chan<int>&)> receive;
  } kCases[] = {
      {"Recv", [](Chan<int>& ch) { ASSERT_TRUE(ch.Recv(Context::Background()).ok()); }},
      {"TryRecv", [](Chan<int>& ch) { ASSERT_TRUE(ch.TryRecv().has_value()); }},
      {"TryRecvMany",
       [](Chan<int>& ch) {
         std::vector<int> out;
         // The limit of 1 makes this case free exactly one slot like the others, which the kFull
         // check after the refill depends on.
         ASSERT_EQ(ch.TryRecvMany(out, 1), 1u);
       }},
      {"Select",
       [](Chan<int>& ch) {
         ASSERT_EQ(Select(Context::Background(), OnRecv(&ch, [](std::optional<int>) {})), 0);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(2);
    ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
    ASSERT_EQ(ch.TrySend(2), SendStatus::kOk);
    ASSERT_EQ(ch.TrySend(3), SendStatus::kFull);
    // With capacity 2 the queue goes from {1, 2} to {2}. Sending 3 then fills it to {2, 3}, so 4
    // must be refused: one receive makes room for one value, no more.
    c.receive(ch);
    EXPECT_EQ(ch.TrySend(3), SendStatus::kOk);
    EXPECT_EQ(ch.TrySend(4), SendStatus::kFull);
    ch.Close();
    EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);  // full and closed: closed
  }
}

// There is no unbuffered hand-over: a requested capacity of 0 becomes 1, so the first TrySend is
// stored with no receiver present.
TEST(ChanTest, ZeroCapacityMeansOne) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.Cap(), 1u);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kFull);
}

TEST(ChanTest, EndedContextWinsOverReadyChannel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Chan<int> ch(1);
  // The channel has room, so only the ended context can cause the refusal; the length of 0 shows
  // that the value was not queued as well.
  EXPECT_EQ(ch.Send(ctx, 1), SendStatus::kCanceled);
  EXPECT_EQ(ch.Len(), 0u);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  // A canceled receive must not consume: the value is ready, yet it has to stay in the queue.
  EXPECT_EQ(ch.Recv(ctx).status, Status::kCanceled);
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEveryValueExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
  // Eight slots for 80000 values keep the channel running full or empty, so both sides are likely
  // to block often.
  Chan<int> ch(8);
  // Atomics cannot be moved, so the vector gets its final size here, one zeroed counter per value.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<long long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto r = ch.Recv(Context::Background());
        // kClosed is reported only once the queue is drained, so consumers that stop on it leave
        // nothing behind.
        if (r.status == Status::kClosed) return;
        ASSERT_TRUE(r.ok());
        seen[*r.value].fetch_add(1);
        sum += *r.value;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer owns a separate range: p = 2, i = 5 gives 40005. Together they cover 0 to
        // 79999 without overlap, so the value can index seen directly.
        int v = p * kPerProducer + i;
        // Mix blocking and non-blocking sends.
        if (i % 2 == 0 || ch.TrySend(v) != SendStatus::kOk) {
          // Reached for even i, and for odd i whose TrySend was refused. A refused value was not
          // queued, so sending it again makes no duplicate.
          ASSERT_EQ(ch.Send(Context::Background(), v), SendStatus::kOk);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing has to wait for the producers, since a Send still under way would return kClosed and
  // fail its assertion.
  ch.Close();
  for (auto& t : consumers) t.join();
  // The expected sum is 80000 * 79999 / 2 = 3199960000, too large for a 32-bit int, hence long
  // long.
  long long n = kProducers * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  // The sum alone could hide a lost value offset by duplicates; the counters cannot.
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_EQ(full.TrySend(0), SendStatus::kOk);
  Chan<int> empty(1);
  std::vector<std::thread> threads;
  std::atomic<int> senders_closed{0}, receivers_closed{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (full.Send(Context::Background(), 1) == SendStatus::kClosed) ++senders_closed;
    });
    threads.emplace_back([&] {
      if (empty.Recv(Context::Background()).status == Status::kClosed) ++receivers_closed;
    });
  }
  // Nothing waits for the threads to block first. A call that starts after the close returns
  // kClosed too, so both counts reach 3 whatever the timing.
  full.Close();
  empty.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(senders_closed.load(), 3);
  EXPECT_EQ(receivers_closed.load(), 3);
  // An empty optional never equals 0, so this also proves that a value was there.
  EXPECT_EQ(full.TryRecv(), 0);  // what was queued before the close stays
}

TEST(ChanTest, BulkReceiveTakesTheOldestUpToMaxAndFreesRoomForEveryBlockedSender) {
  Chan<int> ch(3);
  for (int v : {1, 2, 3}) ASSERT_EQ(ch.TrySend(v), SendStatus::kOk);
  std::vector<std::thread> senders;
  // The two senders race, so 4 and 5 may be queued in either order; the checks below avoid
  // depending on it.
  for (int v : {4, 5}) senders.emplace_back([&ch, v] { (void)ch.Send(Context::Background(), v); });

  std::vector<int> got = {0};
  EXPECT_EQ(ch.TryRecvMany(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));  // appended, oldest first
  for (auto& t : senders) t.join();             // both woken by the room of one call
  // The first call left 3 and the senders added two values, so 3 come back although 10 were
  // allowed. With the initial 0 and the first two, got holds 6.
  EXPECT_EQ(ch.TryRecvMany(got, 10), 3u);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], 3);
  EXPECT_EQ(ch.TryRecvMany(got, 10), 0u);
}

TEST(ChanTest, CancelWakesBlockedSendersAndReceivers) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Chan<int> full(1);
  ASSERT_EQ(full.TrySend(0), SendStatus::kOk);
  Chan<int> empty(1);
  std::atomic<int> canceled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The init-capture copies the Context because a lambda cannot portably capture a structured
    // binding by name before C++20. The copy shares the node, so cancel() reaches it.
    threads.emplace_back([&, ctx = ctx] {
      if (full.Send(ctx, 1) == SendStatus::kCanceled) ++canceled;
    });
    threads.emplace_back([&, ctx = ctx] {
      if (empty.Recv(ctx).status == Status::kCanceled) ++canceled;
    });
  }
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(canceled.load(), 6);
  // Cancellation ends the calls, not the channel: it stays open and keeps its queued value.
  EXPECT_FALSE(full.Closed());
  EXPECT_EQ(full.Len(), 1u);
}

// The cancellation wake-up touches the channel; it must be over when Recv returns, because the
// caller may destroy the channel at once (ASan reports it otherwise).
TEST(ChanTest, ChannelMayBeDestroyedAsSoonAsACancelledCallReturns) {
  // Repeating varies whether the cancel lands before, during or after the receiver starts to wait.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto* ch = new Chan<int>(1);
    std::thread receiver([ch, ctx = ctx] {
      EXPECT_EQ(ch->Recv(ctx).status, Status::kCanceled);
      delete ch;
    });
    // Runs the context's hooks on this thread, while the receiver may already be returning and
    // deleting the channel.
    cancel();
    receiver.join();
  }
}

TEST(ChanTest, TimeoutEndsBlockedRecv) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Chan<int> ch(1);
  auto r = ch.Recv(ctx);
  // The receive status is kCanceled for a deadline as well; only ctx.Err() tells a timeout from an
  // explicit cancel.
  EXPECT_EQ(r.status, Status::kCanceled);
  EXPECT_EQ(ctx.Err(), errors::kDeadlineExceeded);
  cancel();
}

// A wake-up meant for one blocked party must not be lost when that party is cancelled at the same
// moment. Each round blocks a party that will be cancelled (F) before a steady one (S): the
// condition variable wakes the older waiter, F, which then sees its context end. S must still
// complete. The pauses only make that interleaving likely; the checks hold whatever the timing.
TEST(ChanTest, ReceiverCancelledWhileWokenHandsTheValueOn) {
  Chan<int> ch(1);
  auto [bound, cancel_bound] = WithTimeout(Context::Background(), kBound);
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Plain bools suffice: one thread writes each, and it is read only after that thread is
    // joined.
    bool f_ok = false, s_ok = false;
    std::thread f([&, ctx = ctx] { f_ok = ch.Recv(ctx).ok(); });
    // The background context never ends, so this is a plain sleep.
    Context::Background().WaitFor(100us);
    std::thread s([&, bound = bound] { s_ok = ch.Recv(bound).ok(); });
    Context::Background().WaitFor(100us);
    ASSERT_EQ(ch.TrySend(round), SendStatus::kOk);
    cancel();
    f.join();
    // Only one value was sent. If F got it, S needs another; if F was canceled, that value must
    // reach S without further help.
    if (f_ok) {  // F took the value: feed S
      ASSERT_EQ(ch.TrySend(-1), SendStatus::kOk);
    }
    s.join();
    ASSERT_TRUE(s_ok) << "round " << round;
    // Every round must leave the channel empty, or the next round's receivers would not block.
    ASSERT_EQ(ch.Len(), 0u);
  }
  cancel_bound();
}

TEST(ChanTest, SenderCancelledWhileWokenHandsTheRoomOn) {
  Chan<int> ch(1);
  // Mirror image of the receiver test: the channel starts each round full, so both senders have to
  // wait for room.
  ASSERT_EQ(ch.TrySend(0), SendStatus::kOk);
  auto [bound, cancel_bound] = WithTimeout(Context::Background(), kBound);
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool f_ok = false, s_ok = false;
    std::thread f([&, ctx = ctx] { f_ok = ch.Send(ctx, -1) == SendStatus::kOk; });
    Context::Background().WaitFor(100us);
    std::thread s([&, bound = bound] { s_ok = ch.Send(bound, round) == SendStatus::kOk; });
    Context::Background().WaitFor(100us);
    ASSERT_TRUE(ch.TryRecv().has_value());
    cancel();
    f.join();
    if (f_ok) {  // F filled the room: make room for S
      // Only one slot was freed, so if F succeeded the queued value must be its -1 and S is still
      // waiting.
      ASSERT_EQ(ch.TryRecv(), -1);
    }
    s.join();
    ASSERT_TRUE(s_ok) << "round " << round;
    ASSERT_EQ(ch.Len(), 1u);
  }
  cancel_bound();
}

TEST(SelectTest, EarliestReadyCaseInArgumentOrderWins) {
  Chan<int> a(4), b(4);
  Chan<std::string> c(4);
  ASSERT_EQ(b.TrySend(2), SendStatus::kOk);
  ASSERT_EQ(c.TrySend("c"), SendStatus::kOk);
  std::string got;
  // got = "a" + std::to_string(*v) would be the same, but GCC 12 at -O3 warns about
  // std::string's insert at the front of a temporary (-Wrestrict, a known false positive).
  auto select = [&] {
    // Returns the index of the case that fired, counted from 0 in argument order.
    return Select(Context::Background(),
                  OnRecv(&a,
                         [&](std::optional<int> v) {
                           got = "a";
                           got += std::to_string(*v);
                         }),
                  OnRecv(&b,
                         [&](std::optional<int> v) {
                           got = "b";
                           got += std::to_string(*v);
                         }),
                  OnRecv(&c, [&](std::optional<std::string> v) { got = v.value_or("closed"); }));
  };
  // Both b and c are ready while a is empty, so the earlier of the two wins.
  EXPECT_EQ(select(), 1);
  EXPECT_EQ(got, "b2");
  ASSERT_EQ(a.TrySend(1), SendStatus::kOk);
  ASSERT_EQ(b.TrySend(3), SendStatus::kOk);
  EXPECT_EQ(select(), 0);
  EXPECT_EQ(got, "a1");
  EXPECT_EQ(select(), 1);
  EXPECT_EQ(select(), 2);
  EXPECT_EQ(got, "c");
  // Four values went in and four Selects ran, so each call took exactly one value and left the
  // other ready channels alone.
  EXPECT_EQ(b.Len() + a.Len() + c.Len(), 0u);
}

TEST(SelectTest, NullChannelNeverFiresAndContextEndsTheWait) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Chan<int>* none = nullptr;
  std::shared_ptr<Chan<int>> also_none;
  bool fired = false;
  // With both channels null no case can become ready, which leaves the deadline as the only way
  // out.
  int r = Select(ctx, OnRecv(none, [&](std::optional<int>) { fired = true; }),
                 OnRecv(also_none, [&](std::optional<int>) { fired = true; }));
  EXPECT_EQ(r, kSelectCanceled);
  EXPECT_FALSE(fired);
  EXPECT_EQ(ctx.Err(), errors::kDeadlineExceeded);
  // An ended context wins over a ready case.
  Chan<int> ready(1);
  ASSERT_EQ(ready.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(Select(ctx, OnRecv(&ready, [&](std::optional<int>) { fired = true; })),
            kSelectCanceled);
  EXPECT_FALSE(fired);
  EXPECT_EQ(ready.Len(), 1u);
  cancel();
}

TEST(SelectTest, ClosedAndDrainedChannelFiresWithNothing) {
  auto ch = std::make_shared<Chan<int>>(2);
  ASSERT_EQ(ch->TrySend(7), SendStatus::kOk);
  ch->Close();
  std::vector<std::optional<int>> got;
  auto take = [&](std::optional<int> v) { got.push_back(v); };
  // The index is 0 both for a value and for a closed channel; the callback tells them apart by
  // whether its optional is empty.
  EXPECT_EQ(Select(Context::Background(), OnRecv(ch, take)), 0);
  EXPECT_EQ(Select(Context::Background(), OnRecv(ch, take)), 0);
  EXPECT_EQ(Select(Context::Background(), OnRecv(ch, take)), 0);  // closed fires every time
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt, std::nullopt}));
}

TEST(SelectTest, BlockedSelectWakesOnSendCloseAndCancel) {
  Chan<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Outcome {
    int index;
    std::optional<int> value;
  };
  auto run = [&, ctx = ctx] {
    Outcome out{-2, std::nullopt};
    out.index = Select(ctx, OnRecv(&a, [&](std::optional<int> v) { out.value = v; }),
                       OnRecv(&b, [&](std::optional<int> v) { out.value = v; }));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    int want_index;
    std::optional<int> want_value;
  };
  // Order matters: the close comes last because a closed channel fires on every Select, and a,
  // being the first case, would then win over b.
  const Case kCases[] = {
      {"send to second", [&] { ASSERT_EQ(b.TrySend(5), SendStatus::kOk); }, 1, 5},
      {"close first", [&] { a.Close(); }, 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    Outcome out;
    std::thread t([&] { out = run(); });
    // May run before the thread has reached Select; the value or the close stays visible, so the
    // outcome is the same.
    c.act();
    t.join();
    EXPECT_EQ(out.index, c.want_index) << c.name;
    EXPECT_EQ(out.value, c.want_value) << c.name;
  }
  // Cancel while blocked (the closed channel is left out).
  Outcome out{-2, std::nullopt};
  // The first case already drained b, so only the cancellation can end this Select.
  std::thread t([&, ctx = ctx] {
    out.index = Select(ctx, OnRecv(&b, [&](std::optional<int> v) { out.value = v; }));
  });
  cancel();
  t.join();
  EXPECT_EQ(out.index, kSelectCanceled);
  EXPECT_FALSE(out.value.has_value());
}

TEST(SelectTest, SelectingConsumersReceiveEveryValueOnceFromSeveralChannels) {
  constexpr int kPerChannel = 10000, kConsumers = 3;
  Chan<int> evens(4), odds(4);
  std::vector<std::atomic<int>> seen(2 * kPerChannel);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      Chan<int>* e = &evens;
      Chan<int>* o = &odds;
      // The callback refers to the consumer's own pointer, so clearing it changes what the next
      // Select is given. Each consumer drops a channel separately.
      auto take = [&](Chan<int>*& ch) {
        return [&](std::optional<int> v) {
          if (v) {
            seen[*v].fetch_add(1);
          } else {
            ch = nullptr;  // closed and drained: stop selecting on it
          }
        };
      };
      // Must stop once both are null: a Select with no live channel under the background context
      // would never return.
      while (e != nullptr || o != nullptr) {
        ASSERT_NE(Select(Context::Background(), OnRecv(e, take(e)), OnRecv(o, take(o))),
                  kSelectCanceled);
      }
    });
  }
  // Sends 0, 2, up to 19998 while the other producer sends 1, 3, up to 19999, so together they
  // match the indexes of seen exactly.
  std::thread pe([&] {
    for (int i = 0; i < kPerChannel; ++i)
      ASSERT_EQ(evens.Send(Context::Background(), 2 * i), SendStatus::kOk);
    // Each producer closes only its own channel, so consumers can lose one and keep receiving from
    // the other.
    evens.Close();
  });
  std::thread po([&] {
    for (int i = 0; i < kPerChannel; ++i)
      ASSERT_EQ(odds.Send(Context::Background(), 2 * i + 1), SendStatus::kOk);
    odds.Close();
  });
  pe.join();
  po.join();
  for (auto& t : consumers) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

TEST(SelectTest, SelectAndPlainReceiversShareAChannelWithoutLoss) {
  constexpr int kValues = 20000;
  Chan<int> ch(2);
  std::atomic<int> got{0};
  std::thread plain([&] {
    while (ch.Recv(Context::Background()).ok()) ++got;
  });
  std::thread selecting([&] {
    Chan<int>* c = &ch;
    while (c != nullptr) {
      Select(Context::Background(), OnRecv(c, [&](std::optional<int> v) {
               if (v) {
                 ++got;
               } else {
                 c = nullptr;
               }
             }));
    }
  });
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(ch.Send(Context::Background(), i), SendStatus::kOk);
  // One close has to end both loops: the plain receiver sees a status that is not ok, the
  // selecting one an empty optional.
  ch.Close();
  plain.join();
  selecting.join();
  // How the values split between the two receivers is left to timing; only the total is fixed.
  EXPECT_EQ(got.load(), kValues);
}

}  // namespace
}  // namespace gear::sync
