// Fuzzes a session's request ledger against a cloud that keeps what arrives: router reads of any
// size, writes that go through, fail, or are lost with the rest of their stream, time passing,
// and new streams reconciled with the cloud's count. While the cloud reports its true count, what
// it holds must always be the router's bytes from the start, in order, each once, and after an
// end it may get nothing but the KILL; a reconciliation with the true count never ends a session
// for a mismatch. A cloud that reports any count at all (the input's choice) may end the session
// but must never bring the ledger into a state it cannot send from.
//
// The transport's guarantees that let the ledger forget requests hold here as on the wire: after
// a lost write, writes on the same stream go through only while they add up to less than the
// ledger's byte bound (flow control stalls the rest, and they fail when the stream breaks); and
// time lets it forget only on a stream that lost nothing (the connection's user timeout breaks
// one that did).
//
// Input: one byte per step, some followed by an argument byte.
//   step % 8 in 0..3  write what goes out next (a new request of the router's next `arg + 1`
//                     bytes, unless one must go again); (step >> 3) % 4 is the outcome: 0 it
//                     arrives, 1 it is lost with everything after it on this stream, 2 the write
//                     fails, 3 the write fails but arrived all the same; a failed write ends the
//                     stream's turn
//   step % 8 == 4     the router's end: a KILL is begun when nothing must go again, and written
//                     with the outcome as above
//   step % 8 == 5     a new stream, reconciled with the cloud's true count
//   step % 8 == 6     time passes on the stream: what was counted on it long ago is let go of
//   step % 8 == 7     a new stream, reconciled with our count plus the signed `arg`

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/proxy/buffer_pool.h"
#include "pkg/proxy/request_ledger.h"

namespace {

using peerway::proxy::BufferPool;
using peerway::proxy::DataRequest;
using peerway::proxy::RequestLedger;
namespace pb = peerway::proxy::pb;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Cloud {
  std::uint64_t count = 0;  // requests taken, what it reports as "counter-up"
  std::string bytes;        // the data of every request taken, in order
  bool killed = false;      // a KILL was taken: the session is over for the cloud
};

// Small, so that inputs reach it.
constexpr std::size_t kKeepBytes = 2048;

struct Run {
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  RequestLedger ledger{kKeepBytes};
  Cloud cloud;
  std::string router;         // every byte the router sent so far
  bool honest = true;         // the cloud always reported its true count
  bool lost = false;          // the current stream lost a write: nothing after it arrives
  std::size_t afterLost = 0;  // bytes counted on the current stream after its lost write
  bool turnOver = false;
  bool over = false;  // the session has ended

  void arrive(const DataRequest& m) {
    check(!cloud.killed || !honest);
    cloud.count++;
    if (m.action() == pb::DATA_ACTION_KILL) {
      cloud.killed = true;
      return;
    }
    for (int i = 0; i < m.data_size(); i++) cloud.bytes += m.data(i);
    if (honest) check(router.compare(0, cloud.bytes.size(), cloud.bytes) == 0);
  }

  void write(const DataRequest& m, unsigned outcome) {
    if (lost && outcome < 2) {
      afterLost += m.ByteSizeLong() + peerway::proxy::kMessagePrefixBytes;
      if (afterLost >= kKeepBytes) outcome = 2;  // stalled by flow control until the stream broke
    }
    const bool ok = outcome < 2;
    const bool arrives = !lost && (outcome == 0 || outcome == 3);
    if (outcome == 1) lost = true;
    if (arrives) arrive(m);
    const bool kill = m.action() == pb::DATA_ACTION_KILL;
    const bool killCounted = ledger.WriteDone(m, ok);
    check(killCounted == (ok && kill));
    if (killCounted) over = true;  // the session ends once its KILL went out
    if (!ok) turnOver = true;
  }

  const DataRequest& next(std::size_t size) {
    if (const DataRequest* again = ledger.Resend()) return *again;
    BufferPool::Buffer b = pool->Get();
    b.clear();
    // Bytes that differ from their neighbours, so that a request out of place shows.
    for (std::size_t i = 0; i < size; ++i)
      b.push_back(static_cast<char>((router.size() + i) % 251));
    router += b;
    DataRequest& r = ledger.Begin();
    r.add_data(std::move(b), pool);
    return r;
  }

  void reconcile(std::uint64_t srv) {
    lost = false;
    afterLost = 0;
    turnOver = false;
    const std::uint64_t ours = ledger.Up();
    switch (ledger.Reconcile(srv)) {
      case RequestLedger::Reconciled::kContinue:
        break;
      case RequestLedger::Reconciled::kLeave:
        over = true;
        break;
      case RequestLedger::Reconciled::kMismatch: {
        check(srv != ours);
        check(!honest || srv != cloud.count);
        const DataRequest* kill = ledger.Resend();
        check(kill != nullptr && kill->action() == pb::DATA_ACTION_KILL && kill->data_size() == 0);
        over = true;
        break;
      }
    }
    // A cloud that took the KILL has ended the session; the session must see that it has.
    if (honest && cloud.killed) check(over);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run r;
  r.reconcile(0);
  for (std::size_t i = 0; i < size && !r.over; ++i) {
    const unsigned step = data[i];
    const unsigned outcome = (step >> 3) % 4;
    const unsigned arg = i + 1 < size ? data[i + 1] : 0;
    switch (step % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        ++i;
        if (!r.turnOver) r.write(r.next(arg + 1), outcome);
        break;
      case 4: {
        if (r.turnOver) break;
        const DataRequest* m = r.ledger.Resend();
        if (m == nullptr) {
          DataRequest& kill = r.ledger.Begin();
          kill.set_action(pb::DATA_ACTION_KILL);
          m = &kill;
        }
        r.write(*m, outcome);
        break;
      }
      case 5:
        r.reconcile(r.cloud.count);
        break;
      case 6:
        if (!r.lost && !r.turnOver) {
          r.ledger.ReleaseCountedBefore(std::chrono::steady_clock::now() + std::chrono::hours(1));
        }
        break;
      default:
        ++i;
        r.honest = false;
        r.reconcile(r.ledger.Up() + static_cast<std::int8_t>(arg));
        break;
    }
  }
  r.ledger.Release();
  return 0;
}
