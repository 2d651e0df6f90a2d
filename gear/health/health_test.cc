/*
 * Drives a checker through real HTTP and gRPC servers on loopback and compares both answers after
 * each change of state. Most tests call Run directly, so they do not wait for the background task;
 * a manual clock makes ageing exact, and a capturing log writer counts status transitions. The
 * checker keeps references to the clock and the test's counters, and the servers refer to the
 * checker, so each test declares them in that order and they are destroyed in reverse.
 */
#include "gear/health/health.h"

#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "gear/http/server.h"
#include "gear/http/test_client.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace gear::health {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Collects the checker's log records.
class Capture : public logger::Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view p) override {
    // Records arrive from both the test thread and the background task, so writing and reading
    // share the lock.
    std::lock_guard lock(mu_);
    lines_.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts the records that contain the text, not its occurrences; a record that holds it twice
  // adds one.
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A manual clock starting at a fixed instant.
struct FakeClock {
  // Atomic because the server threads read the clock through the checker while the test moves it
  // forward.
  std::atomic<std::int64_t> ns{1'700'000'000'123'400'000};
  ClockFunc Func() {
    return [this] { return TimePoint(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Serves the checker's HTTP handler and its gRPC service on port 0.
struct Servers {
  explicit Servers(Checker& c) : http_srv({.addr = "127.0.0.1:0", .handler = c.Handler()}) {
    // Listen returns an error, absent on success. It runs before the serving thread starts, so the
    // port is known by the first request.
    EXPECT_FALSE(http_srv.Listen());
    http_thread = sync::Go("serve", [this] { http_srv.Serve(); });
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The service has to be registered before BuildAndStart; the chosen port is filled in by that
    // call and read only afterwards.
    c.RegisterGRPC(b);
    grpc_srv = b.BuildAndStart();
    stub = ::grpc::health::v1::Health::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~Servers() {
    // Close must come before Join, since the thread stays inside Serve until the server is closed.
    http_srv.Close();
    http_thread.Join();
    grpc_srv->Shutdown();
  }
  http::testing::Response Get() {
    auto r = http::testing::Do(http_srv.Port(), "GET", "/hc");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::testing::Response{};
  }
  // Returns the call's code and the serving status as a number. On a refused call the response
  // stays at its default, so only the code is meaningful there.
  std::pair<grpc::StatusCode, int> Check(const std::string& service = "") {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    ::grpc::health::v1::HealthCheckResponse resp;
    auto st = stub->Check(&ctx, req, &resp);
    return {st.error_code(), resp.status()};
  }
  http::Server http_srv;
  sync::Thread http_thread;
  std::unique_ptr<grpc::Server> grpc_srv;
  std::unique_ptr<::grpc::health::v1::Health::Stub> stub;
};

TEST(HealthTest, NoChecksIsOkWithoutFailuresOrDetails) {
  FakeClock clock;
  auto c = Checks({WithClockForTest(clock.Func())});
  Servers s(*c);
  c->Run(sync::Context::Background());
  auto r = s.Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"timestamp\":\"" + FormatTime(clock.Func()()) + "\",\"status\":\"ok\"}");
  EXPECT_EQ(s.Check(), std::make_pair(grpc::StatusCode::OK, 1));  // SERVING
  EXPECT_EQ(s.Check("foo").first, grpc::StatusCode::UNIMPLEMENTED);
}

TEST(HealthTest, FailingCheckAndDetails) {
  // This check returns no error, so its details appear in the body while only "db" is listed as
  // failing. The ordered JSON type keeps Version before Commit, which the exact text below needs.
  auto c = Checks({CheckWithDetails("version", [](const sync::Context&) {
    return CheckResult{nlohmann::ordered_json{{"Version", "1.0"}, {"Commit", "abc"}}, {}};
  })});
  c->AddCheck("db", [](const sync::Context&) { return errors::Errorf("boom"); });
  Servers s(*c);
  auto res = c->Run(sync::Context::Background());
  EXPECT_EQ(res.Status, kStatusFailing);
  auto r = s.Get();
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("\",\"status\":\"failing\",\"failures\":{\"db\":\"boom\"},"
                                "\"details\":{\"version\":{\"Version\":\"1.0\",\"Commit\":\"abc\"}}}"));
  EXPECT_EQ(s.Check(), std::make_pair(grpc::StatusCode::OK, 2));  // NOT_SERVING
}

TEST(HealthTest, RunEndsAtTheTimeoutWithoutTheSlowCheck) {
  auto c = Checks({WithChecksTimeoutForTest(100ms)});
  c->AddCheck("first", [](const sync::Context&) { return errors::Error(); });
  // The wait is expected to end with the context at 100 ms, not after 10 s. The error returned
  // then is discarded, and the third check is not started, so "timeout" is the only failure.
  c->AddCheck("slow", [](const sync::Context& ctx) {
    ctx.WaitFor(10s);
    return errors::Errorf("too late");
  });
  c->AddCheck("never", [](const sync::Context&) { return errors::Errorf("not run"); });
  auto res = c->Run(sync::Context::Background());
  EXPECT_EQ(res.Status, kStatusTimeout);
  EXPECT_EQ(res.Failures, (std::map<std::string, std::string>{{"timeout", "context deadline exceeded"}}));

  // With a context cancelled beforehand, the loop stops ahead of the first check. Cancellation
  // counts as "failing", unlike the time limit, which has a status of its own.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  cancel();
  res = c->Run(ctx);
  EXPECT_EQ(res.Status, kStatusFailing);
  EXPECT_EQ(res.Failures, (std::map<std::string, std::string>{{"cancel", "context canceled"}}));
}

TEST(HealthTest, OldResultAfterMaxAgeAndInitializingAfterStop) {
  FakeClock clock;
  auto c = Checks({WithClockForTest(clock.Func())});
  Servers s(*c);
  // No run has happened yet; this answer was stored when the checker was created.
  EXPECT_EQ(s.Get().status, 503);
  EXPECT_THAT(s.Get().body, HasSubstr("\"status\":\"initializing\""));
  // The default interval of 60 s gives a maximum age of 120 s, so 121 s is just past it.
  clock.Advance(121s);
  auto r = s.Get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"timestamp\":\"0001-01-01T00:00:00Z\",\"status\":\"old_result\"}");
  EXPECT_EQ(s.Check(), std::make_pair(grpc::StatusCode::OK, 0));  // UNKNOWN

  c->Start(sync::Context::Background());
  // Stop waits for the task and then stores a fresh "initializing" at the advanced clock time, so
  // neither the task's "ok" nor the expired answer is left.
  c->Stop(sync::Context::Background());
  r = s.Get();
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("\"status\":\"initializing\""));
}

TEST(HealthTest, LogsEachTransitionOnceAndRunsPeriodically) {
  auto cap = std::make_shared<Capture>();
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  auto c = Checks({WithLogger(logger::Logger(cap)), WithInterval(20ms)});
  c->AddCheck("flaky", [&](const sync::Context&) {
    ++runs;
    return fail ? errors::Errorf("down") : errors::Error();
  });
  c->Run(sync::Context::Background());
  // The second run has the same status as the first, so it must add no transition record.
  c->Run(sync::Context::Background());
  EXPECT_EQ(cap->Count("Health check is ok"), 1);
  EXPECT_EQ(cap->Count("\"old_health_status\":\"initializing\",\"new_health_status\":\"ok\""), 1);
  fail = true;
  c->Run(sync::Context::Background());
  EXPECT_EQ(cap->Count("\"l\":\"error\""), 1);
  EXPECT_EQ(cap->Count("\"health_failures\":{\"flaky\":\"down\"}"), 1);

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  c->Start(ctx);
  // Three runs were made by hand, so reaching 8 takes at least five from the background task. The
  // 10 s limit ends the loop if the task does not run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs < 8 && std::chrono::steady_clock::now() < deadline) sync::Context::Background().WaitFor(5ms);
  EXPECT_GE(runs, 8);
  c->AddCheck("late", [](const sync::Context&) { return errors::Error(); });
  EXPECT_EQ(cap->Count("Health check has already started. late results"), 1);
  cancel();
  // The checker still counts as started after its context ends, so Stop is what joins the task and
  // clears that state.
  c->Stop(sync::Context::Background());
}

TEST(HealthTest, FormatsTimesLikeRFC3339Nano) {
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint t{std::chrono::nanoseconds(1'700'000'000'120'000'000)};
  EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTime(TimePoint{std::chrono::seconds(1'700'000'000)}), "2023-11-14T22:13:20Z");
  // POSIX time zone strings count westward, so "-05:30" is a zone ahead of UTC. 22:13:20 plus 5:30
  // is 03:43:20 on the next day.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2023-11-15T03:43:20.12+05:30");
  // TZ belongs to the whole process, so it is set back to UTC for whatever runs later.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace gear::health
