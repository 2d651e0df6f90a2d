/*
 * Drives a real Server and Router over loopback sockets and checks what a client sees. A Fixture
 * starts Serve on its own thread, and tests add their routes afterwards, so they rely on the
 * running handler finding routes added later. Requests go through Do for a fresh connection each,
 * or through a Conn where connection reuse, partial requests or closing matter. Handlers run on
 * server threads, so tests step them with signals: one tells that a handler was entered, another
 * lets it go on. Values written on other threads are read after a join or under the mutex.
 */
#include "gear/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gear/http/router.h"
#include "gear/http/test_client.h"
#include "gear/sync/signal.h"
#include "gear/sync/thread.h"

namespace gear::http {
namespace {

using testing::Do;

// A server on 127.0.0.1:0 serving a router on its own thread.
struct Fixture {
  // Listens before the thread starts, so the port is known and a client can connect at once,
  // queued by the kernel until Serve accepts it. Overwrites the address, handler and log of the
  // options passed in; limits and time-outs are kept.
  explicit Fixture(ServerOptions o = {}) {
    o.addr = "127.0.0.1:0";
    o.handler = router.AsHandler();
    // Runs on server threads while the test may be reading `logs`, hence the lock; tests take the
    // same mutex.
    o.error_log = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    };
    server = std::make_unique<Server>(std::move(o));
    EXPECT_FALSE(server->Listen());
    port = server->Port();
    // `served` is written on this thread, so read it only after joining.
    thread = sync::Go("serve", [this] { served = server->Serve(); });
  }
  // Close makes Serve return, without which Join would wait forever. Both must come before the
  // members go, since the thread uses `server`, `router` and `logs`. A test may already have
  // closed and joined, so both calls have to bear repeating.
  ~Fixture() {
    server->Close();
    thread.Join();
  }
  // "/slow" fires `entered` and answers "done" once `release` fires; "/ok" answers "ok".
  errors::Error AddSlowAndOk(sync::Signal& entered, sync::Signal& release) {
    // Both signals are captured by reference and must outlive the requests. The wait is bounded,
    // so a test that does not fire `release` gets its answer after ten seconds instead of hanging.
    if (auto err = router.GET("/slow", [&](RequestContext& c) {
          entered.Fire();
          release.WaitFor(std::chrono::seconds(10));
          return c.String(200, "done");
        })) {
      return err;
    }
    return router.GET("/ok", [](RequestContext& c) { return c.String(200, "ok"); });
  }
  Router router;
  std::unique_ptr<Server> server;
  int port = 0;
  errors::Error served;
  sync::Thread thread;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST(RouterTest, RoutesExactPathsParamsAndAnswersErrorsAsJSON) {
  Fixture f;
  ASSERT_FALSE(
      f.router.GET("/admin/sessions", [](RequestContext& c) { return c.String(200, "list"); }));
  // The explicit return type lets the branches return an HTTPError, a plain error or the result of
  // JSON. A plain error reaches the client as a 500 with a general message, so "internal detail"
  // must not show up in the body.
  ASSERT_FALSE(f.router.GET("/admin/sessions/:peerip", [](RequestContext& c) -> HTTPError {
    if (c.Param("peerip") == "bad") return HTTPError(400, "invalid peer IP: bad");
    if (c.Param("peerip") == "oops") return errors::Errorf("internal detail");
    nlohmann::ordered_json v;
    v["peer"] = c.Param("peerip");
    v["q"] = c.QueryParam("x");
    return c.JSON(200, v);
  }));
  // Added after the parameter route that also matches this path, so it shows that a static segment
  // wins whatever the order of registration.
  ASSERT_FALSE(f.router.GET("/admin/sessions/all",
                            [](RequestContext& c) { return c.String(200, "static wins"); }));
  // A second handler for the same method and path is refused with an error, and the first stays:
  // the table below still expects "list".
  EXPECT_TRUE(f.router.GET("/admin/sessions", [](RequestContext&) { return HTTPError(); }));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The rows also pin down decoding and matching: "a%20b" arrives as "a b", a trailing slash with
  // nothing after it does not match ":peerip" and gives 404, and a bare "pretty" in the query
  // turns on indented JSON while the absent "x" reads as an empty string.
  const Case cases[] = {
      {"GET", "/admin/sessions", 200, "list"},
      {"GET", "/admin/sessions/2001:db8::1?x=a%20b", 200,
       "{\"peer\":\"2001:db8::1\",\"q\":\"a b\"}\n"},
      {"GET", "/admin/sessions/all", 200, "static wins"},
      {"GET", "/admin/sessions/bad", 400, "{\"message\":\"invalid peer IP: bad\"}\n"},
      {"GET", "/admin/sessions/oops", 500, "{\"message\":\"Internal Server Error\"}\n"},
      {"GET", "/admin/sessions/", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n"},
      {"POST", "/admin/sessions", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/admin/sessions/1.2.3.4?pretty", 200,
       "{\n  \"peer\": \"1.2.3.4\",\n  \"q\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(f.port, c.method, c.target);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
  }
  auto r = Do(f.port, "POST", "/admin/sessions");
  EXPECT_EQ(r->Header("Allow"), "GET");
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.logs.size(), 0u);  // internal errors go to the router's log, not the server's
}

// The body limit is inclusive: with a limit of 10, ten bytes are echoed and eleven get a 413.
TEST(ServerTest, LimitsBodyAndHeaderTime) {
  ServerOptions o;
  o.max_body_bytes = 10;
  o.read_header_timeout = std::chrono::milliseconds(200);
  Fixture f(o);
  ASSERT_FALSE(f.router.POST("/in", [](RequestContext& c) { return c.String(200, c.Req().body); }));
  auto ok = Do(f.port, "POST", "/in", {}, "0123456789");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "0123456789");
  auto big = Do(f.port, "POST", "/in", {}, "0123456789a");
  EXPECT_EQ(big->status, 413);

  // The first bytes have arrived, so the 200 ms header limit applies. The defaults, 10 s for
  // headers and 120 s when idle, would both outlast the five seconds allowed here.
  auto c = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send("GET /in HTTP/1.1\r\nHost: x\r\n"));  // headers never finished
  EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(5)));
}

TEST(ServerTest, KeepsConnectionsAliveAndDropsOneWhoseHandlerThrows) {
  Fixture f;
  // AddHandler takes a handler without a RequestContext, and its exception passes through the
  // router to the server.
  ASSERT_FALSE(f.router.AddHandler(
      "GET", "/throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(f.router.GET("/ok", [](RequestContext& c) { return c.String(200, "ok"); }));
  auto c = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_TRUE(c.ok());
  // Three answers on one connection show that it is reused; had the server closed it after the
  // first, the next Send or Read would fail.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(c->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->body, "ok");
  }
  ASSERT_FALSE(c->Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(5)));
  // The exception costs only its own connection: a fresh one is still served, and one log entry
  // carries the exception's text.
  EXPECT_EQ(Do(f.port, "GET", "/ok")->body, "ok");
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_NE(f.logs[0].find("boom"), std::string::npos);
}

// An answer to HEAD (here a 405 from the router, which routes GET only, and a 404) is its headers
// alone, so that the next answer on the connection starts right after them.
TEST(ServerTest, AnswersHeadWithHeadersAlone) {
  Fixture f;
  ASSERT_FALSE(f.router.GET("/ok", [](RequestContext& c) { return c.String(200, "ok"); }));
  auto c = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_TRUE(c.ok());
  // The requests are sent in one go and answered in order. The last asks for a close, so the loop
  // below normally ends at end of stream and not at its deadline. Conn::Read does not suit here:
  // its parser is not told that a request was a HEAD and would take a Content-Length as announcing
  // a body.
  ASSERT_FALSE(
      c->Send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n"
              "HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Everything up to the server's close.
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls in 100 ms slices so that the deadline is checked again even when nothing arrives.
  for (char buf[4096]; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> answers;
  // Cuts the stream at each status line. Searching from `at + 1` skips the current one; after the
  // last answer `next` is npos, which is not below the size and ends the loop. A body wrongly sent
  // after a HEAD's headers would stay in that piece and break the ends_with check.
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t next = all.find("HTTP/1.1 ", at + 1);
    answers.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(answers.size(), 3u) << all;
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 405", 0), 0u) << answers[0];
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\n")) << answers[0];
  EXPECT_EQ(answers[1].rfind("HTTP/1.1 404", 0), 0u) << answers[1];
  EXPECT_TRUE(answers[1].ends_with("\r\n\r\n")) << answers[1];
  EXPECT_EQ(answers[2].rfind("HTTP/1.1 200", 0), 0u) << answers[2];
  EXPECT_TRUE(answers[2].ends_with("\r\n\r\nok")) << answers[2];
}

TEST(ServerTest, CloseEndsIdleConnectionsAndRunningHandlersAtOnce) {
  Fixture f;
  sync::Signal entered, cancelled;
  ASSERT_FALSE(f.router.GET("/slow", [&](RequestContext& c) {
    entered.Fire();
    // WaitFor returns true when the context ends before the 30 seconds are over, so `cancelled`
    // fires only if Close reached the running handler.
    if (c.Ctx().WaitFor(std::chrono::seconds(30))) cancelled.Fire();
    return c.String(200, "late");
  }));
  ASSERT_FALSE(f.router.GET("/ok", [](RequestContext& c) { return c.String(200, "ok"); }));
  auto idle = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(idle->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer makes sure this connection has been served and is idle before Close is
  // called.
  ASSERT_TRUE(idle->Read().ok());
  auto busy = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));

  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(f.server->Close());
  EXPECT_TRUE(idle->ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(busy->ClosedWithin(std::chrono::seconds(5)));
  f.thread.Join();
  // Neither the handler's 30-second wait nor the 120-second idle time-out fits into this bound, so
  // Close must have cut both short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(errors::Is(f.served, kServerClosed));
  EXPECT_TRUE(cancelled.WaitFor(std::chrono::seconds(5)));
  // The listening socket is gone too, so connecting fails.
  EXPECT_FALSE(Do(f.port, "GET", "/ok").ok());
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  Fixture f;
  sync::Signal entered, release;
  ASSERT_FALSE(f.AddSlowAndOk(entered, release));
  auto idle = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(idle->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->Read().ok());
  auto busy = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));

  errors::Error shut;
  // Shutdown blocks until "/slow" is done, so it needs its own thread while the test goes on to
  // release the handler. `shut` is read after the join.
  auto t = sync::Go("shutdown", [&] {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(10));
    shut = f.server->Shutdown(ctx);
    cancel();
  });
  // Checked before `release` fires: the idle connection has to close while the busy one is still
  // being served.
  EXPECT_TRUE(idle->ClosedWithin(std::chrono::seconds(5)));
  release.Fire();
  auto r = busy->Read();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  t.Join();
  // No error means that the running request ended before the ten-second context did, so nothing
  // was closed by force.
  EXPECT_FALSE(shut);
  EXPECT_EQ(f.server->OpenConnectionsForTest(), 0);
}

TEST(ServerTest, AtTheLimitTheConnectionWaitingLongestMakesRoom) {
  ServerOptions o;
  o.max_connections = 3;
  Fixture f(o);
  sync::Signal entered, release;
  ASSERT_FALSE(f.AddSlowAndOk(entered, release));
  // Polls for up to five seconds (500 times 10 ms), since the server counts connections on its own
  // threads, some time after the client connects or closes.
  auto open_within = [&](int n) {
    for (int i = 0; i < 500 && f.server->OpenConnectionsForTest() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f.server->OpenConnectionsForTest() == n;
  };
  auto busy = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));
  auto silent = testing::Conn::Dial("127.0.0.1", f.port);
  // Waiting for the count before dialling again fixes the order in which the server sees the
  // connections, which decides whose turn it is to be closed.
  ASSERT_TRUE(open_within(2));
  auto partial = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_FALSE(partial->Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(open_within(3));

  // Full: each new client is served in the place of the one that waited longest for a request;
  // the one being served is left alone.
  auto first = Do(f.port, "GET", "/ok", {}, "", std::chrono::seconds(5));
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(first->body, "ok");
  EXPECT_TRUE(silent->ClosedWithin(std::chrono::seconds(5)));
  // `silent` was closed for the first client, whose own connection then ended, leaving `busy` and
  // `partial`. `silent_too` fills the third place, but `partial` has waited longer and is the one
  // that yields to the second client.
  ASSERT_TRUE(open_within(2));
  auto silent_too = testing::Conn::Dial("127.0.0.1", f.port);
  ASSERT_TRUE(open_within(3));
  auto second = Do(f.port, "GET", "/ok", {}, "", std::chrono::seconds(5));
  ASSERT_TRUE(second.ok()) << second.err().Message();
  EXPECT_TRUE(partial->ClosedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(silent_too->ClosedWithin(std::chrono::milliseconds(100)));
  release.Fire();
  auto r = busy->Read();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->body, "done");
}

TEST(ServerTest, ListenFailsAtOnceOnABusyAddress) {
  Fixture f;
  // The fixture still listens on this port. No handler is needed, as Serve is not called.
  Server other(ServerOptions{.addr = "127.0.0.1:" + std::to_string(f.port)});
  auto err = other.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace gear::http
