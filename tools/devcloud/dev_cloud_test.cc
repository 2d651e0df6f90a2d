/*
 * Runs a DevCloud inside the test process and talks to it over loopback as both of its neighbours:
 * Agent is the gRPC client that opens data and control streams, Speaker the TCP peer behind a
 * bridged session. A test builds a cloud from TestOptions and a device table, starts it, then lets
 * the blocking calls of Agent and Speaker set the order of events. Tests of resending end one
 * stream and open another with the same session id, choosing counters that say what got through.
 * Deadlines and poll limits turn a missing message into a failure instead of a hang.
 */
#include "tools/devcloud/dev_cloud.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"

namespace peerway::devcloud {
namespace {

namespace pb = ::halvex::peerway::v202203beta2;
using namespace std::chrono_literals;

// A plain gRPC client playing the agent's part.
class Agent {
 public:
  explicit Agent(const std::string& target)
      : stub_(pb::ProxyService::NewStub(
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

  // One data stream. The context sits on the heap because a ClientContext cannot be moved while
  // Open returns Data by value, and it is declared before `rw` so that it is destroyed after the
  // stream that uses it.
  struct Data {
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReaderWriter<pb::DataRequest, pb::DataResponse>> rw;
    std::string counter_up;  // from the headers

    // An empty chunk adds no data entry at all, so Send("", KILL) is a bare action. True means
    // gRPC took the message, not that the cloud has read it.
    bool Send(std::string chunk, pb::DataAction a = pb::DATA_ACTION_UNSPECIFIED) {
      pb::DataRequest r;
      r.set_action(a);
      if (!chunk.empty()) r.add_data(std::move(chunk));
      return rw->Write(r);
    }
    // The next message, nothing when the stream ended.
    std::optional<pb::DataResponse> Next() {
      pb::DataResponse m;
      if (!rw->Read(&m)) return std::nullopt;
      return m;
    }
    // Half-closes, discards whatever is still coming and returns the final status. The drain comes
    // first because Finish on a synchronous stream expects all incoming messages to have been
    // read.
    grpc::Status End() {
      rw->WritesDone();
      pb::DataResponse m;
      while (rw->Read(&m)) {
      }
      return rw->Finish();
    }
  };

  // `up` is the number of requests the agent has sent in this session over all its streams, `down`
  // the number of messages it has received. Nothing here checks them against the real traffic, so
  // a test can claim a loss by passing a smaller `down`.
  Data Open(const std::string& sessid, std::uint64_t up, std::uint64_t down,
            const std::string& device = "192.0.2.7", const std::string& token = "t") {
    Data d;
    d.ctx->AddMetadata("x-hv-auth-email", "e@example.com");
    d.ctx->AddMetadata("x-hv-auth-api-token", token);
    d.ctx->AddMetadata("session-id", sessid);
    d.ctx->AddMetadata("device-ip", device);
    d.ctx->AddMetadata("counter-up", std::to_string(up));
    d.ctx->AddMetadata("counter-down", std::to_string(down));
    // Bounds every blocking call on the stream, the wait for headers included.
    d.ctx->set_deadline(std::chrono::system_clock::now() + 20s);
    d.rw = stub_->Data(d.ctx.get());
    // Server metadata may be read only once the headers have arrived. A stream refused without the
    // header leaves counter_up empty, which differs from the "0" of a new session.
    d.rw->WaitForInitialMetadata();
    auto it = d.ctx->GetServerInitialMetadata().find("counter-up");
    if (it != d.ctx->GetServerInitialMetadata().end()) {
      // The value is a string_ref without a terminating zero, hence the explicit size.
      d.counter_up.assign(it->second.data(), it->second.size());
    }
    return d;
  }

  // Context of the latest control stream. OpenControl replaces it, which destroys the previous
  // one, so an earlier control stream must be finished and gone before the next call.
  std::unique_ptr<grpc::ClientContext> ctl_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ControlRequest, pb::ControlResponse>> OpenControl(
      const std::string& token = "t") {
    ctl_ctx = std::make_unique<grpc::ClientContext>();
    ctl_ctx->AddMetadata("x-hv-auth-email", "e@example.com");
    ctl_ctx->AddMetadata("x-hv-auth-api-token", token);
    ctl_ctx->set_deadline(std::chrono::system_clock::now() + 20s);
    return stub_->Control(ctl_ctx.get());
  }

 private:
  std::unique_ptr<pb::ProxyService::Stub> stub_;
};

// Joins the chunks of a message. An ended stream and a message without data both give "", so tests
// that expect an action check the optional itself first.
std::string Payload(const std::optional<pb::DataResponse>& m) {
  std::string s;
  if (m) {
    for (const auto& c : m->data()) s += c;
  }
  return s;
}

// Port 0 lets the system pick a free port, which Target() then reports, so tests do not collide.
// The seed is non-zero because 0 would take the fault dice from the clock.
DevCloudOptions TestOptions() {
  DevCloudOptions o;
  o.grpc_listen = "127.0.0.1:0";
  o.log = [](std::string_view) {};
  o.seed = 1;
  return o;
}

TEST(DevCloudTest, RefusesMissingOrWrongCredentials) {
  struct Case {
    Credentials configured;
    std::string token;
    bool accepted;
  };
  // With nothing configured a non-empty token passes and an empty one does not. The last two rows
  // are near misses: same length with one letter in another case, and the right token with one
  // character more.
  const Case kCases[] = {
      {{}, "t", true},
      {{}, "", false},
      {{"e@example.com", "secret"}, "secret", true},
      {{"e@example.com", "secret"}, "secreT", false},
      {{"e@example.com", "secret"}, "secret2", false},
  };
  for (const auto& c : kCases) {
    auto o = TestOptions();
    o.credentials = c.configured;
    DevCloud cloud(o, DeviceTable());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(cloud.Start());
    Agent a(cloud.Target());
    auto d = a.Open("s1", 0, 0, "192.0.2.7", c.token);
    grpc::Status st = d.End();
    // Compares two booleans: UNAUTHENTICATED must appear exactly when the case is to be refused.
    // Other status codes are not told apart.
    EXPECT_EQ(st.error_code() == grpc::StatusCode::UNAUTHENTICATED, !c.accepted) << c.token;
    auto ctl = a.OpenControl(c.token);
    ctl->WritesDone();
    EXPECT_EQ(ctl->Finish().error_code() == grpc::StatusCode::UNAUTHENTICATED, !c.accepted);
  }
}

TEST(DevCloudTest, AnswersLookupsFromTheTableAndPushesBlocks) {
  DeviceEntry def;
  def.ttl_seconds = 30;
  auto table = DeviceTable::Parse(R"({"devices": [
      {"match": "192.0.2.7", "md5": "sesame", "ttl_counter": 2, "company_id": 5,
       "device_id": 9, "device_name": "r1", "metadata": {"region": ["x", "y"]}},
      {"match": "198.51.100.0/24", "action": "block"}]})",
                                  def);
  ASSERT_TRUE(table.ok());
  DevCloud cloud(TestOptions(), *table);
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());
  auto ctl = a.OpenControl();
  pb::ControlRequest req;
  req.set_proto("BGP");
  req.set_device_ip("192.0.2.7");
  req.set_device_port(40000);
  req.set_proxy_ip("192.0.2.1");
  req.set_proxy_port(179);
  ASSERT_TRUE(ctl->Write(req));
  pb::ControlResponse r;
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.proto(), "BGP");
  EXPECT_EQ(r.device_ip(), "192.0.2.7");
  EXPECT_EQ(r.device_port(), 40000u);
  EXPECT_EQ(r.proxy_ip(), "192.0.2.1");
  EXPECT_EQ(r.proxy_port(), 179u);
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_UNSPECIFIED);
  EXPECT_EQ(r.tcp_md5(), "sesame");
  // The matching entry sets no ttl_seconds, so the 30 comes from the default entry given to Parse,
  // while ttl_counter is the entry's own 2.
  EXPECT_EQ(r.ttl_seconds(), 30u);
  EXPECT_EQ(r.ttl_counter(), 2u);
  EXPECT_EQ(r.company_id(), 5u);
  EXPECT_EQ(r.device_id(), 9u);
  EXPECT_EQ(r.device_name(), "r1");
  ASSERT_EQ(r.metadata_size(), 1);
  EXPECT_EQ(r.metadata(0).val_size(), 2);

  req.set_device_ip("198.51.100.3");
  ASSERT_TRUE(ctl->Write(req));
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_BLOCK_IP);
  // Read replaces the whole message, so an empty key belongs to this answer and is not affected by
  // the "sesame" read before.
  EXPECT_TRUE(r.tcp_md5().empty());

  pb::ControlRequest ka;
  ka.set_action(pb::CONTROL_ACTION_KEEPALIVE);
  ASSERT_TRUE(ctl->Write(ka));
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_KEEPALIVE);

  // A block at run time reaches the open control stream unasked, in canonical form.
  ASSERT_FALSE(cloud.Block("2001:db8:0::5"));
  // No request is outstanding, since the keepalive answer was read above, so this message can only
  // be the pushed one.
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_BLOCK_IP);
  EXPECT_EQ(r.device_ip(), "2001:db8::5");
  EXPECT_EQ(r.proto(), "BGP");
  EXPECT_TRUE(cloud.Block("nonsense"));
  req.set_device_ip("2001:db8::5");
  // No table entry matches this address, so the refusal comes from the run-time block alone; after
  // Unblock the same request gets the default answer.
  ASSERT_TRUE(ctl->Write(req));
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_BLOCK_IP);
  ASSERT_FALSE(cloud.Unblock("2001:db8::5"));
  ASSERT_TRUE(ctl->Write(req));
  ASSERT_TRUE(ctl->Read(&r));
  EXPECT_EQ(r.action(), pb::CONTROL_ACTION_UNSPECIFIED);
  ctl->WritesDone();
  EXPECT_TRUE(ctl->Finish().ok());
}

TEST(DevCloudTest, RestartResendsWhatTheAgentMissedAndCountsUpstream) {
  auto o = TestOptions();
  o.faults.restart_every = 2;
  DevCloud cloud(o, DeviceTable());  // echo by default
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());

  auto s1 = a.Open("sess", 0, 0);
  EXPECT_EQ(s1.counter_up, "0");
  ASSERT_TRUE(s1.Send("a"));
  EXPECT_EQ(Payload(s1.Next()), "a");
  ASSERT_TRUE(s1.Send("b"));
  // "b" is echoed, then the second relayed message triggers a RESTART. The agent here behaves as
  // if "b" and the RESTART were lost with the stream: it has received one message.
  EXPECT_EQ(Payload(s1.Next()), "b");
  auto restart = s1.Next();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->action(), pb::DATA_ACTION_RESTART);
  // Cancelling instead of calling End imitates a broken connection: no half-close, and unread
  // messages are dropped. Finish then waits for the call to end; its status is of no interest.
  s1.ctx->TryCancel();
  s1.rw->Finish();

  // Two requests were sent ("a", "b") but one message is claimed as received, so resending has to
  // start at the second message, "b".
  auto s2 = a.Open("sess", 2, 1);
  EXPECT_EQ(s2.counter_up, "2");
  EXPECT_EQ(Payload(s2.Next()), "b");  // resent; the RESTART is not
  ASSERT_TRUE(s2.Send("c"));
  EXPECT_EQ(Payload(s2.Next()), "c");
  ASSERT_TRUE(s2.Send("", pb::DATA_ACTION_KILL));
  EXPECT_TRUE(s2.End().ok());

  // The session is over: a late stream for it gets a KILL, not a new session.
  auto s3 = a.Open("sess", 4, 3);
  auto m = s3.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->action(), pb::DATA_ACTION_KILL);
  s3.End();
}

TEST(DevCloudTest, KillsWhenTheResendNeedsMoreThanTheWindow) {
  auto o = TestOptions();
  o.window_bytes = 16;  // two of the messages below (3 bytes each, and gRPC's 5)
  DevCloud cloud(o, DeviceTable());
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());
  auto s1 = a.Open("w", 0, 0);
  for (const char* p : {"1", "2", "3", "4"}) ASSERT_TRUE(s1.Send(p));
  // Reading all four proves they were written, which makes them subject to the window; unwritten
  // ones would be kept regardless.
  for (const char* p : {"1", "2", "3", "4"}) EXPECT_EQ(Payload(s1.Next()), p);
  s1.ctx->TryCancel();
  s1.rw->Finish();
  // The agent claims to have received only the first message: 3 would need resending, 2 are kept.
  auto s2 = a.Open("w", 4, 1);
  auto m = s2.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->action(), pb::DATA_ACTION_KILL);
  s2.End();
  // Ties the KILL to the window, as a KILL can have other causes.
  EXPECT_EQ(cloud.Status()["data"]["window_overruns"], 1);
}

// What could not be written before the stream ended is kept whatever the window: only messages
// that went out can have been counted by the agent.
TEST(DevCloudTest, KeepsEveryUnwrittenMessageBeyondTheWindow) {
  auto o = TestOptions();
  o.window_bytes = 16;  // two written messages
  DevCloud cloud(o, DeviceTable());
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());
  auto s1 = a.Open("u", 0, 0);
  ASSERT_TRUE(s1.Send("1"));
  EXPECT_EQ(Payload(s1.Next()), "1");
  ASSERT_EQ(cloud.Restart("u"), 1);
  auto restart = s1.Next();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->action(), pb::DATA_ACTION_RESTART);
  // Sent after the RESTART: the echoes wait for the next stream.
  for (const char* p : {"2", "3", "4"}) ASSERT_TRUE(s1.Send(p));
  // End half-closes after the three requests, so the cloud can still read them; a cancel could
  // discard them on the way.
  EXPECT_TRUE(s1.End().ok());
  // The RESTART counts as a downstream message: "1" and the RESTART make 2, so the next one due is
  // "2". The three waiting echoes take 24 bytes, more than the window of 16.
  auto s2 = a.Open("u", 4, 2);
  for (const char* p : {"2", "3", "4"}) EXPECT_EQ(Payload(s2.Next()), p);
  ASSERT_TRUE(s2.Send("", pb::DATA_ACTION_KILL));
  EXPECT_TRUE(s2.End().ok());
  EXPECT_EQ(cloud.Status()["data"]["window_overruns"], 0);
}

// A TCP listener standing in for a BGP speaker.
class Speaker {
 public:
  // Binds to port 0 on loopback and asks getsockname which port was chosen. The check is an EXPECT
  // because a fatal assertion cannot be used in a constructor.
  Speaker() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // From here on the kernel completes connections by itself, so a client can connect before
    // Accept is called.
    listen(fd_, 4);
  }
  ~Speaker() {
    close(fd_);
    if (conn_ >= 0) close(conn_);
  }
  int Port() const { return port_; }
  // Accepts one connection within the limit; false when none came.
  bool Accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_ = accept(fd_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // Reads until `n` bytes arrived or the peer closed; "" plus eof when closed at once.
  std::string Read(std::size_t n, bool* eof = nullptr) {
    // Returns fewer than `n` bytes after a close or after 5 seconds of silence. `eof` is set on a
    // close and otherwise left alone, so the caller must initialise it to false.
    std::string out;
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char buf[256];
      // Never takes more than was asked for; later bytes stay in the socket for the next Read.
      ssize_t r = recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        if (eof) *eof = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  void Write(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the test process.
    ASSERT_EQ(send(conn_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  void CloseConn() {
    close(conn_);
    // Keeps the destructor from closing the same descriptor number again.
    conn_ = -1;
  }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
};

TEST(DevCloudTest, BridgeSurvivesRestartsAndEndsWithTheSession) {
  Speaker sp;
  DeviceEntry def;
  def.mode.kind = JoinMode::Kind::kBridge;
  def.mode.host = "127.0.0.1";
  def.mode.port = static_cast<std::uint16_t>(sp.Port());
  DevCloud cloud(TestOptions(), DeviceTable(def));
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());

  auto s1 = a.Open("b1", 0, 0);
  // Opening the data stream is enough to make the cloud connect; the agent has sent no message
  // yet.
  ASSERT_TRUE(sp.Accept());
  ASSERT_TRUE(s1.Send("hello"));
  EXPECT_EQ(sp.Read(5), "hello");
  sp.Write("world");
  EXPECT_EQ(Payload(s1.Next()), "world");
  EXPECT_EQ(cloud.Restart("b1"), 1);
  auto r = s1.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action(), pb::DATA_ACTION_RESTART);
  // Bytes the speaker sends between streams wait for the next one.
  sp.Write("between");
  s1.ctx->TryCancel();
  s1.rw->Finish();

  // One request was sent ("hello") and two messages received ("world" and the RESTART), so
  // "between" is the third.
  auto s2 = a.Open("b1", 1, 2);
  EXPECT_EQ(s2.counter_up, "1");
  EXPECT_EQ(Payload(s2.Next()), "between");
  ASSERT_TRUE(s2.Send("again"));
  EXPECT_EQ(sp.Read(5), "again");  // the same connection: no second accept was needed
  auto status = cloud.Status();
  ASSERT_EQ(status["sessions"].size(), 1u);
  EXPECT_EQ(status["sessions"][0]["streams"], 2);
  EXPECT_EQ(status["sessions"][0]["bridge_open"], true);

  // The speaker hangs up: the agent is told with a KILL.
  sp.CloseConn();
  auto k = s2.Next();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action(), pb::DATA_ACTION_KILL);
  s2.End();
}

TEST(DevCloudTest, AgentKillClosesTheBridge) {
  Speaker sp;
  DeviceEntry def;
  def.mode = *JoinMode::Parse("bridge:127.0.0.1:" + std::to_string(sp.Port()));
  DevCloud cloud(TestOptions(), DeviceTable(def));
  ASSERT_FALSE(cloud.Start());
  Agent a(cloud.Target());
  auto s = a.Open("k1", 0, 0);
  ASSERT_TRUE(sp.Accept());
  ASSERT_TRUE(s.Send("last words", pb::DATA_ACTION_KILL));
  bool eof = false;
  // Asks for more than the 10 bytes sent so that Read goes on until the close: the chunk of a KILL
  // must reach the speaker before the bridge shuts.
  EXPECT_EQ(sp.Read(100, &eof), "last words");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(s.End().ok());
  EXPECT_EQ(cloud.Status()["data"]["kills_received"], 1);
}

TEST(DevCloudTest, UnreachableBridgeOrBlockedDeviceGetsAKill) {
  Speaker sp;  // bound but never accepting
  int port;
  {
    Speaker gone;
    // The listener is closed at the end of this block, which leaves a port number where a
    // connection should be refused.
    port = gone.Port();
  }
  DeviceEntry def;
  def.mode = *JoinMode::Parse("bridge:127.0.0.1:" + std::to_string(port));
  DevCloud cloud(TestOptions(), DeviceTable(def));
  ASSERT_FALSE(cloud.Start());
  ASSERT_FALSE(cloud.Block("192.0.2.99"));
  Agent a(cloud.Target());
  // The first device fails on the bridge connection, the second on the block. Each has its own
  // session id, since a stream for a session that has ended would get a KILL anyway.
  for (const char* device : {"192.0.2.7", "192.0.2.99"}) {
    auto s = a.Open(std::string("u-") + device, 0, 0, device);
    auto m = s.Next();
    ASSERT_TRUE(m) << device;
    EXPECT_EQ(m->action(), pb::DATA_ACTION_KILL) << device;
    s.End();
  }
}

TEST(DevCloudTest, DroppedStreamsEndBeforeHeaders) {
  DevCloud cloud(TestOptions(), DeviceTable());
  ASSERT_FALSE(cloud.Start());
  Faults f;
  f.drop_data_streams = true;
  // Set after Start, so the test also shows that faults apply to a running cloud.
  cloud.SetFaults(f);
  Agent a(cloud.Target());
  auto s = a.Open("d", 0, 0);
  EXPECT_EQ(s.End().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace peerway::devcloud
