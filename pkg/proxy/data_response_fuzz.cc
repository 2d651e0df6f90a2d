// Fuzzes what a session makes of the cloud's data messages: a real client relays one router's
// session while an in-process cloud sends it the input's messages (any number of chunks of any
// size, any action, unknown ones among them), a RESTART ending the stream and the rest following
// on the next one. Whatever the messages, the router must read every chunk, in order, each once,
// up to and including those of the first KILL, and then see its connection ended; without a KILL
// it must read them all and its connection stay open.
//
// Input, per message: an action byte (its value % 4: 0 none, 1 KILL, 2 RESTART, 3 an unknown
// action numbered from 3 up by the byte's other bits), a count byte (% 8 chunks), then per chunk a
// length byte and that many bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_test_util.h"
#include "pkg/terminator/test_util.h"
#include "tools/devcloud/testcloud.h"

namespace {

using namespace std::chrono_literals;
using namespace peerway;
namespace pb = proxy::pb;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

class discardWriter final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

// The cloud's side of the data streams: sends what is left of the script on each new stream of
// the input's router, up to and including a RESTART or a KILL, then reads until the agent ends
// the stream. A stream of an earlier input's session (one still being served, or one that
// reaches the cloud late) gets nothing of this input's script.
struct Cloud {
  Cloud() {
    cloud.SetDataHandler([this](grpc::ServerContext* ctx, devcloud::DataStream* rw) {
      ctx->AddInitialMetadata("counter-up", "0");
      rw->SendInitialMetadata();
      const auto md = ctx->client_metadata().find("device-port");
      const std::string port = md == ctx->client_metadata().end()
                                   ? ""
                                   : std::string(md->second.data(), md->second.size());
      {
        std::lock_guard lock(mu);
        if (port == std::to_string(routerPort)) ++routerStreams;
      }
      for (;;) {
        pb::DataResponse m;
        {
          std::lock_guard lock(mu);
          if (script.empty() || port != std::to_string(routerPort)) break;
          m = std::move(script.front());
          script.pop_front();
        }
        if (!rw->Write(m)) break;
        if (m.action() == pb::DATA_ACTION_RESTART || m.action() == pb::DATA_ACTION_KILL) break;
      }
      pb::DataRequest req;
      while (rw->Read(&req)) {
      }
      return grpc::Status::OK;
    });
  }
  std::mutex mu;
  std::deque<pb::DataResponse> script;
  std::uint16_t routerPort = 0;  // the source port of the input's router connection
  int routerStreams = 0;         // the data streams of that router's session so far
  devcloud::TestCloud cloud;
};

struct Fixture {
  Fixture() {
    proxy::ClientConfig cfg;
    cfg.controlTiming.keepalive = 1h;
    cfg.dataTiming.fetchRetry = 20ms;
    cfg.dataTiming.pause = 1ms;
    // A session whose router is gone gives the cloud this long to end the stream.
    cfg.dataTiming.drain = 1s;
    port = proxy::testing::StartOnLoopback(cli, cfg, c.cloud.Target(), *metMan, quiet);
    check(port != 0);
  }
  const gear::logger::Logger quiet{std::make_shared<discardWriter>()};
  Cloud c;
  std::unique_ptr<gear::metrics::Manager> metMan = gear::metrics::NewManager(
      {gear::metrics::WithServiceName("fuzz"), gear::metrics::WithLogger(quiet)});
  std::unique_ptr<proxy::Client> cli;  // made by the constructor
  std::uint16_t port = 0;
};

// A router connection to the agent on loopback from a port chosen before it connects; -1 when it
// cannot be made.
int ConnectFrom(std::uint16_t local_port, std::uint16_t agent_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(local_port);
  sockaddr_in b = a;
  b.sin_port = htons(agent_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port that was free a moment ago.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

// The client and the in-process cloud live across inputs, and gRPC makes what they need when it
// is first needed (a pooled connection's channel, a server's call slots, a worker thread, freed
// when the next one is made): within one input that shows as a leak. What gRPC's own libraries
// allocate is left out of the per-input leak check; what the agent allocates is not.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgrpc.so\nleak:libgrpc++.so\nleak:libgpr.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: between inputs the client is at rest (no session, nothing being accepted).
  static Fixture* f = new Fixture();

  std::deque<pb::DataResponse> script;
  std::string want;
  bool killed = false;
  for (std::size_t i = 0; i + 1 < size && script.size() < 64;) {
    pb::DataResponse m;
    const unsigned a = data[i++];
    switch (a % 4) {
      case 1:
        m.set_action(pb::DATA_ACTION_KILL);
        break;
      case 2:
        m.set_action(pb::DATA_ACTION_RESTART);
        break;
      case 3:
        m.set_action(static_cast<pb::DataAction>(3 + (a >> 2)));
        break;
      default:
        break;
    }
    for (unsigned n = data[i++] % 8; n > 0 && i < size; --n) {
      const std::size_t want_len = data[i++];
      const std::size_t len = std::min(want_len, size - i);
      m.add_data(reinterpret_cast<const char*>(data + i), len);
      i += len;
    }
    if (!killed) {
      for (const auto& chunk : m.data()) want += chunk;
    }
    killed = killed || m.action() == pb::DATA_ACTION_KILL;
    script.push_back(std::move(m));
  }
  const std::uint16_t router_port = FreePort();
  check(router_port != 0);
  {
    std::lock_guard lock(f->c.mu);
    f->c.script = std::move(script);
    f->c.routerPort = router_port;
    f->c.routerStreams = 0;
  }

  const int fd = ConnectFrom(router_port, f->port);
  check(fd >= 0);
  check(proxy::testing::ReadN(fd, want.size()) == want);
  if (killed) {
    check(proxy::testing::Ended(fd));
  } else {
    // Nothing beyond the script arrives, and the connection stays up.
    char extra;
    check(::recv(fd, &extra, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
  }
  // The session got as far as the cloud, so that it is not still to start when the input ends.
  check(terminator::testing::Eventually(
      [&] {
        std::lock_guard lock(f->c.mu);
        return f->c.routerStreams > 0;
      },
      10s));
  ::close(fd);
  // The next input starts alone.
  check(terminator::testing::Eventually([&] { return f->cli->SessionsForTest().empty(); }, 10s));
  return 0;
}
