#include "pkg/proxy/request_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace peerway::proxy {
namespace {

using Reconciled = RequestLedger::Reconciled;

// "KILL" for a KILL, otherwise the request's chunks joined, without their padding.
std::string label(const DataRequest& m) {
  if (m.action() == pb::DATA_ACTION_KILL) return "KILL";
  std::string out;
  for (int i = 0; i < m.data_size(); i++) {
    std::string_view chunk = m.data(i);
    out += chunk.substr(0, chunk.find('.'));
  }
  return out;
}

// Drives a ledger as a session does, by steps written as words:
//   "a"  begins a request of the router's bytes "a" and writes it; "K" begins a KILL and writes it;
//   "="  writes the request to send again; a trailing "!" makes the write fail;
//   "@d" reconciles with the cloud's count at our count plus d (d may be negative).
// A request's chunk is a pooled buffer with the bytes, padded to be handed over, not copied.
struct Driver {
  explicit Driver(std::size_t keepBytes = kUpstreamKeepBytes) : ledger(keepBytes) {}
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  RequestLedger ledger;
  std::vector<Reconciled> outcomes;

  void Step(std::string w) {
    const bool fail = w.size() > 1 && w.back() == '!';
    if (fail) w.pop_back();
    if (w[0] == '@') {
      outcomes.push_back(ledger.Reconcile(ledger.Up() + std::stoll(w.substr(1))));
      return;
    }
    const DataRequest* m = ledger.Resend();
    if (w != "=") {
      ASSERT_EQ(m, nullptr) << "a new request while one must go again, at " << w;
      // The read is taken before the request is begun, as the router's reads arrive first.
      BufferPool::Buffer b = pool->Get();
      b.assign(w);
      b.resize(DataRequest::kMinHandOverBytes, '.');
      DataRequest& r = ledger.Begin();
      if (w == "K") {
        r.set_action(pb::DATA_ACTION_KILL);
      } else {
        r.add_data(std::move(b), pool);
      }
      m = &r;
    }
    ASSERT_NE(m, nullptr) << "nothing to send again";
    (void)ledger.WriteDone(*m, !fail);
  }
  void Run(const std::string& steps) {
    std::istringstream in(steps);
    for (std::string w; in >> w;) Step(w);
  }
  // What goes out again, in order, each write succeeding; "+" marks a counted KILL.
  std::string Resent() {
    std::string out;
    for (int i = 0; i < 10; ++i) {
      const DataRequest* m = ledger.Resend();
      if (m == nullptr) break;
      if (!out.empty()) out += ' ';
      out += label(*m);
      if (ledger.WriteDone(*m, true)) out += '+';
    }
    return out;
  }
};

TEST(RequestLedgerTest, ReconcilesTheCountsOfANewStream) {
  struct Case {
    const char* name;
    const char* before;  // steps of earlier streams
    std::int64_t srv;    // the cloud's count, relative to ours
    Reconciled want;
    std::uint64_t up;    // our count after reconciling
    const char* resent;  // what then goes out again before anything new (unless leaving)
  };
  const Case kCases[] = {
      {"fresh session, cloud agrees", "", 0, Reconciled::kContinue, 0, ""},
      {"fresh session, cloud one ahead", "", 1, Reconciled::kContinue, 1, ""},
      {"all counted arrived", "a b", 0, Reconciled::kContinue, 2, ""},
      {"last counted went missing: sent again", "a b", -1, Reconciled::kContinue, 1, "b"},
      {"failed write did not arrive: sent again", "a b!", 0, Reconciled::kContinue, 1, "b"},
      {"failed write arrived after all: not sent again", "a b!", 1, Reconciled::kContinue, 2, ""},
      {"failed write and the last counted missing: both again, oldest first", "a b!", -1,
       Reconciled::kContinue, 0, "a b"},
      {"re-sent last arrived, the pending one goes", "a b! @-1", 1, Reconciled::kContinue, 1, "b"},
      {"re-sent last failed, next stream agrees: both again", "a b! @-1 =!", 0,
       Reconciled::kContinue, 0, "a b"},
      {"re-sent last failed, cloud one behind again: mismatch", "x a b! @-1 =!", -1,
       Reconciled::kMismatch, 1, "KILL+"},
      {"two behind: both again, oldest first", "a b", -2, Reconciled::kContinue, 0, "a b"},
      {"many behind, and the failed write: all again in order", "a b c d e!", -4,
       Reconciled::kContinue, 0, "a b c d e"},
      {"behind again while sending again: the rest again", "a b c @-3 = =!", 0,
       Reconciled::kContinue, 1, "b c"},
      {"what a count proved received is not kept: behind it is a mismatch", "a b c @-1", -2,
       Reconciled::kMismatch, 2, "KILL+"},
      {"two ahead: mismatch", "a", 2, Reconciled::kMismatch, 1, "KILL+"},
      {"far ahead of a fresh session: mismatch", "", 5, Reconciled::kMismatch, 0, "KILL+"},
      {"counted KILL arrived: leave", "a K", 0, Reconciled::kLeave, 2, ""},
      {"failed KILL arrived after all: leave", "a K!", 1, Reconciled::kLeave, 2, ""},
      {"failed KILL did not arrive: leave all the same", "a K!", 0, Reconciled::kLeave, 1, ""},
      {"counted KILL missing: sent again", "a K", -1, Reconciled::kContinue, 1, "KILL+"},
      {"pending KILL of a mismatch arrived: leave", "a @3 =!", 1, Reconciled::kLeave, 2, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.Run(c.before);
    EXPECT_EQ(d.ledger.Reconcile(d.ledger.Up() + c.srv), c.want);
    EXPECT_EQ(d.ledger.Up(), c.up);
    if (c.want != Reconciled::kLeave) {
      EXPECT_EQ(d.Resent(), c.resent);
    }
  }
}

TEST(RequestLedgerTest, CountsWritesAndResendsUntilTheyGoThrough) {
  Driver d;
  d.Run("a b!");
  EXPECT_EQ(d.ledger.Up(), 1u);
  ASSERT_NE(d.ledger.Resend(), nullptr);
  EXPECT_EQ(label(*d.ledger.Resend()), "b");
  d.Run("=! =");  // fails again, then goes through
  EXPECT_EQ(d.ledger.Up(), 2u);
  EXPECT_EQ(d.ledger.Resend(), nullptr);
  d.Run("c");
  EXPECT_EQ(d.ledger.Up(), 3u);

  d.ledger.Received();
  d.ledger.Received();
  EXPECT_EQ(d.ledger.Down(), 2u);
}

TEST(RequestLedgerTest, KeepsWhatTheCloudMayLackUntilSomethingProvesItArrived) {
  // Every request of the driver has the same size.
  const std::size_t oneRequest = [] {
    Driver d;
    d.Run("a");
    return d.ledger.KeptBytes();
  }();
  {
    SCOPED_TRACE("a new stream's count proves everything up to it");
    Driver d;
    d.Run("a b c");
    EXPECT_EQ(d.ledger.KeptRequests(), 3u);
    EXPECT_EQ(d.ledger.KeptBytes(), 3 * oneRequest);
    EXPECT_EQ(d.pool->IdleForTest(), 0u);
    d.Run("@-1");  // "a" and "b" arrived, "c" goes again
    EXPECT_EQ(d.ledger.KeptRequests(), 1u);
    EXPECT_EQ(d.pool->IdleForTest(), 2u);
    d.Run("= @0");
    EXPECT_EQ(d.ledger.KeptRequests(), 0u);
    EXPECT_EQ(d.pool->IdleForTest(), 3u);
  }
  {
    SCOPED_TRACE("newer requests adding up to the bound prove the older ones read");
    Driver d(2 * oneRequest);
    d.Run("a b");
    EXPECT_EQ(d.ledger.KeptRequests(), 2u);
    d.Run("c");  // two requests' worth counted after "a"
    EXPECT_EQ(d.ledger.KeptRequests(), 2u);
    EXPECT_EQ(d.pool->IdleForTest(), 1u);
    EXPECT_EQ(d.ledger.Resend(), nullptr);
    d.Run("d e");
    EXPECT_EQ(d.ledger.KeptRequests(), 2u);
    EXPECT_EQ(d.ledger.KeptBytes(), 2 * oneRequest);
    // Within the bound a lost request is still there to go again.
    EXPECT_EQ(d.ledger.Reconcile(d.ledger.Up() - 2), Reconciled::kContinue);
    EXPECT_EQ(d.Resent(), "d e");
  }
  {
    SCOPED_TRACE("time on a stream that stayed up proves what was counted before it");
    Driver d;
    d.Run("a b");
    ASSERT_TRUE(d.ledger.OldestCounted().has_value());
    d.ledger.ReleaseCountedBefore(*d.ledger.OldestCounted());  // nothing older than the oldest
    EXPECT_EQ(d.ledger.KeptRequests(), 2u);
    d.ledger.ReleaseCountedBefore(gear::sync::Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(d.ledger.KeptRequests(), 0u);
    EXPECT_FALSE(d.ledger.OldestCounted().has_value());
    EXPECT_EQ(d.pool->IdleForTest(), 2u);
    // What must go out again was not counted on this stream: time proves nothing of it.
    d.Run("c d @-2");
    d.ledger.ReleaseCountedBefore(gear::sync::Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(d.Resent(), "c d");
  }
  {
    SCOPED_TRACE("what the client cannot afford to keep goes unproven; a count lacking it kills");
    Driver d;
    d.Run("a b");
    d.ledger.ReleaseCounted();
    EXPECT_EQ(d.ledger.KeptRequests(), 0u);
    EXPECT_EQ(d.pool->IdleForTest(), 2u);
    EXPECT_EQ(d.ledger.Reconcile(d.ledger.Up()), Reconciled::kContinue);  // the cloud had both
    d.Run("c");
    d.ledger.ReleaseCounted();
    EXPECT_EQ(d.ledger.Reconcile(d.ledger.Up() - 1), Reconciled::kMismatch);  // it lacks "c"
  }
  {
    SCOPED_TRACE("a mismatch and the session's end let go of everything");
    Driver d;
    d.Run("a b c");
    d.Run("@5");  // a KILL is all that goes out now
    EXPECT_EQ(d.ledger.KeptRequests(), 0u);
    EXPECT_EQ(d.pool->IdleForTest(), 3u);
    d.ledger.Release();
    EXPECT_EQ(d.pool->IdleForTest(), 3u);
  }
}

}  // namespace
}  // namespace peerway::proxy
