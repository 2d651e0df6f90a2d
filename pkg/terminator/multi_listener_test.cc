#include "pkg/terminator/multi_listener.h"

#include <gtest/gtest.h>

#include <atomic>

#include "gear/metrics/manager.h"
#include "gear/sync/thread.h"
#include "pkg/terminator/test_util.h"

namespace peerway::terminator {
namespace {

using namespace std::chrono_literals;
using testing::CapturingWriter;
using testing::ConnectTCP;
using testing::Eventually;

const bgp::IP kLoop4 = bgp::IP::From4({127, 0, 0, 1});
const bgp::IP kLoop6 = bgp::IP::Parse("::1").value();

// A multi-listener without MD5 support running on its own thread.
class Running {
 public:
  explicit Running(std::vector<std::string> listen)
      : writer_(std::make_shared<CapturingWriter>()),
        mgr_(gear::metrics::NewManager({gear::metrics::WithLogger(gear::logger::Logger())})) {
    auto ml = NewMultiListener(gear::logger::Logger(writer_), *mgr_,
                               MultiListenerConfig{std::move(listen), true, ""});
    EXPECT_TRUE(ml.ok()) << ml.err().Message();
    ml_ = ml.value();
    auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
    cancel_ = cancel;
    thread_ = gear::sync::Go("ml-run", [this, ctx = ctx] {
      run_err_ = ml_->Run(ctx);
      done_ = true;
    });
  }
  ~Running() {
    cancel_();
    thread_.Join();
    ml_->Close();
  }

  // Cancels Run and reports whether it returned within a second.
  bool Stop() {
    cancel_();
    return Eventually([&] { return done_.load(); }, 1000ms);
  }
  std::shared_ptr<Conn> Next() {
    auto [ctx, cancel] = gear::sync::WithTimeout(gear::sync::Context::Background(), 3s);
    auto r = ml_->ConnChan()->Recv(ctx);
    cancel();
    return r.ok() ? *r.value : nullptr;
  }

  std::shared_ptr<CapturingWriter> writer_;
  std::unique_ptr<gear::metrics::Manager> mgr_;
  std::shared_ptr<MultiListener> ml_;
  gear::sync::CancelFunc cancel_;
  gear::sync::Thread thread_;
  std::atomic<bool> done_{false};
  gear::errors::Error run_err_;
};

TEST(MultiListenerTest, ServesEveryAddressAndStopsOnCancel) {
  Running r({"127.0.0.1:0", "[::1]:0"});
  ASSERT_TRUE(Eventually([&] { return r.ml_->Metrics().Listeners.Value() == 2; }));
  auto ls = r.ml_->Listeners();
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(r.ml_->KnockChan(), nullptr);  // no MD5 support, no doorbell

  int c4 = ConnectTCP(kLoop4, ls[0]->Port());
  int c6 = ConnectTCP(kLoop6, ls[1]->Port());
  ASSERT_GE(c4, 0);
  ASSERT_GE(c6, 0);
  auto a = r.Next(), b = r.Next();
  ASSERT_TRUE(a && b);
  if (a->AFI != bgp::AFI_IP4) std::swap(a, b);
  EXPECT_EQ(a->AFI, bgp::AFI_IP4);
  EXPECT_EQ(a->Local, (bgp::AddrPort{kLoop4, ls[0]->Port()}));
  EXPECT_EQ(b->AFI, bgp::AFI_IP6);
  EXPECT_EQ(b->Local, (bgp::AddrPort{kLoop6, ls[1]->Port()}));
  EXPECT_EQ(r.ml_->Metrics().AcceptedConnsTotal.Value(), 2);
  a->Close();
  b->Close();
  ::close(c4);
  ::close(c6);

  ASSERT_TRUE(r.Stop());
  EXPECT_FALSE(r.run_err_);
  EXPECT_EQ(r.ml_->Metrics().Listeners.Value(), 0);
  EXPECT_EQ(r.ml_->Metrics().AcceptErrorsTotal.Value(), 0);
  EXPECT_FALSE(r.writer_->Contains(R"("l":"error")"));
  EXPECT_TRUE(r.writer_->Contains("Listening for new connections"));
  // The listeners are closed: nothing answers any more.
  EXPECT_EQ(ConnectTCP(kLoop4, ls[0]->Port(), "", 300ms), -1);
}

TEST(MultiListenerTest, FailingAddressFailsRunWhileEarlierListenersServe) {
  Running r({"127.0.0.1:0", "192.0.2.1:179"});
  ASSERT_TRUE(Eventually([&] { return r.done_.load(); }));
  ASSERT_TRUE(r.run_err_);
  EXPECT_EQ(r.run_err_.Message(),
            "listen tcp4 192.0.2.1:179: bind: cannot assign requested address");
  auto ls = r.ml_->Listeners();
  ASSERT_EQ(ls.size(), 1u);
  int fd = ConnectTCP(kLoop4, ls[0]->Port());
  ASSERT_GE(fd, 0);
  auto c = r.Next();
  ASSERT_TRUE(c);
  c->Close();
  ::close(fd);
  r.cancel_();
  EXPECT_TRUE(Eventually([&] { return r.ml_->Metrics().Listeners.Value() == 0; }, 1000ms));
}

TEST(MultiListenerTest, FullQueueHoldsTheNextConnectionAndCancellationStillEndsRun) {
  Running r({"127.0.0.1:0"});
  ASSERT_TRUE(Eventually([&] { return r.ml_->Metrics().Listeners.Value() == 1; }));
  std::uint16_t port = r.ml_->Listeners()[0]->Port();
  auto queue = r.ml_->ConnChan();
  std::vector<int> clients;
  for (int i = 0; i < 101; ++i) {
    int fd = ConnectTCP(kLoop4, port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // 100 queued; the 101st was accepted and waits for room in the accept loop.
  ASSERT_TRUE(Eventually([&] { return r.ml_->Metrics().AcceptedConnsTotal.Value() == 101; }));
  EXPECT_EQ(queue->Len(), 100u);
  std::vector<std::shared_ptr<Conn>> taken{r.Next()};
  ASSERT_TRUE(taken[0]);
  ASSERT_TRUE(Eventually([&] { return queue->Len() == 100; }));

  // One more waits in the loop again; cancelling must still end Run.
  int extra = ConnectTCP(kLoop4, port);
  ASSERT_GE(extra, 0);
  clients.push_back(extra);
  ASSERT_TRUE(Eventually([&] { return r.ml_->Metrics().AcceptedConnsTotal.Value() == 102; }));
  ASSERT_TRUE(r.Stop());
  EXPECT_FALSE(r.run_err_);
  while (auto c = queue->TryRecv()) taken.push_back(*c);
  EXPECT_EQ(taken.size(), 101u);
  for (auto& c : taken) c->Close();
  for (int fd : clients) ::close(fd);
}

TEST(MultiListenerTest, KeysGoToEveryListenerInOrderAndCloseRemovesThem) {
  Running r({"127.0.0.1:0", "0.0.0.0:0"});
  ASSERT_TRUE(Eventually([&] { return r.ml_->Listeners().size() == 2; }));
  auto ls = r.ml_->Listeners();
  DoorKnock knock{bgp::AFI_IP4, kLoop4, 0, kLoop4, 0};
  ASSERT_FALSE(r.ml_->SetMD5Password(knock, "k3y"));
  EXPECT_EQ(ConnectTCP(kLoop4, ls[1]->Port(), "", 300ms), -1);  // both listeners got it
  int fd = ConnectTCP(kLoop4, ls[0]->Port(), "k3y");
  ASSERT_GE(fd, 0);
  auto c = r.Next();
  ASSERT_TRUE(c);
  // Closing the session removes the router's key from every listener.
  c->Close();
  ::close(fd);
  fd = ConnectTCP(kLoop4, ls[1]->Port());
  EXPECT_GE(fd, 0);
  ::close(fd);
  auto keyless = r.Next();
  ASSERT_TRUE(keyless);
  keyless->Close();

  // The router comes back and its next knock installs the key again: a late second Close of the
  // old session must leave that key alone.
  ASSERT_FALSE(r.ml_->SetMD5Password(knock, "k3y"));
  c->Close();
  EXPECT_EQ(ConnectTCP(kLoop4, ls[1]->Port(), "", 300ms), -1);
  fd = ConnectTCP(kLoop4, ls[1]->Port(), "k3y");
  EXPECT_GE(fd, 0);
  ::close(fd);
  ASSERT_FALSE(r.ml_->SetMD5Password(knock, ""));

  // The first failure stops the update: the second listener is not tried.
  ASSERT_FALSE(ls[0]->Close());
  EXPECT_TRUE(gear::errors::Is(r.ml_->SetMD5Password(knock, "k3y"), ErrNetClosing));
  fd = ConnectTCP(kLoop4, ls[1]->Port());
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The closed listener's loop ends with an accept error.
  EXPECT_TRUE(Eventually([&] { return r.ml_->Metrics().AcceptErrorsTotal.Value() == 1; }));
}

}  // namespace
}  // namespace peerway::terminator
