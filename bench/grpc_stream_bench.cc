// grpc_stream_bench: the transport's limit for the relay benchmarks. A bare gRPC C++ bidirectional
// stream (the agent's Data method and messages, nothing else of the agent) over plaintext HTTP/2
// on loopback, on the callback API at both ends: the fastest the library offers here, and the
// agent's own for its data streams.
//
//   grpc_stream_bench server --listen IP:PORT
//   grpc_stream_bench client --target IP:PORT --dir up|down --bytes N [--server-pid PID]
//                            [--cloud-session DEVICE_IP | --streams K [--per-connection M]]
//   grpc_stream_bench echo --target IP:PORT --size BYTES --count K [--warmup W] [--samples FILE]
//   grpc_stream_bench idle --target IP:PORT --api sync|callback --streams K --interval SECONDS
//                          --idle SECONDS [--per-connection M]
//
// "client": N bytes in 1 MiB messages of eight 128 KiB chunks, the agent's message sizes both
// ways, after a first stream of up to 64 MiB that is not measured. "up": the client sends, one
// write in flight, the server reads and drops. "down": the server sends the number of bytes the
// client asks for in the "bench-bytes" header. Prints one JSON object: MB/s, and the CPU seconds
// per GiB of the client and of the server (when its pid is given), from the first message to the
// stream's end. With --cloud-session the server is the development cloud and each stream a session
// of the router DEVICE_IP (a fresh session id, the benchmark's credentials) whose source sends the
// bytes down; the client ends the stream once it has them: the cloud's own rate, without the
// agent. With --streams, K such streams at once, M to a connection (all on one by default), each
// moving N bytes; the figures are the aggregate, from the start of the first to the end of the
// last.
//
// "echo": per-message latency. K round trips of one BGP-shaped message of BYTES bytes at a time,
// echoed by the server ("bench-echo" header), after W round trips not counted (default 100).
// Prints p50/p99/p999/max in microseconds; with --samples, also appends each round trip to FILE.
//
// "idle": the transport's cost of many idle sessions. K streams, M to a connection (all on one by
// default), each sending a 19-byte message every interval that the server echoes, as the agent's
// idle sessions do. With the synchronous API a thread per stream waits in Read; with the callback
// API (the agent's) no thread is the stream's own. Prints the client's CPU while idle and its
// threads.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "bench/round_trips.h"
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"

namespace {

namespace pb = ::halvex::peerway::v202203beta2;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 128 * 1024, kChunks = 8;
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr std::uint64_t kWarmUpBytes = 64 << 20;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "grpc_stream_bench: %s\n", msg.c_str());
  std::exit(1);
}

double SelfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU seconds of the server; 0 without its pid.
double ProcCPU(long pid) { return pid > 0 ? peerway::bench::ProcCPU(pid).value_or(0) : 0; }

// Fills `m` (DataRequest or DataResponse) with up to 1 MiB of `left` bytes; the bytes it holds.
template <typename M>
std::uint64_t Fill(M* m, std::uint64_t left) {
  static const std::string chunk(kChunk, 'g');
  m->clear_data();
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kChunks && left > n; i++) {
    std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(left - n, kChunk));
    m->add_data(chunk.data(), c);
    n += c;
  }
  return n;
}

// A message of 1 MiB in eight chunks, one for every stream of the process: gRPC only reads it.
template <typename M>
const M& FullMessage() {
  static const M full = [] {
    M m;
    Fill(&m, kChunk * kChunks);
    return m;
  }();
  return full;
}

// The next message carrying `*left` bytes: the full one (1 MiB) while that much is left, else the
// rest filled into `last`; nullptr when nothing is left. Counts what it hands out off `*left`.
template <typename M>
const M* NextMessage(std::uint64_t* left, M* last) {
  const std::uint64_t per = kChunk * kChunks;
  if (*left >= per) {
    *left -= per;
    return &FullMessage<M>();
  }
  if (*left == 0) return nullptr;
  Fill(last, *left);
  *left = 0;
  return last;
}

// The server's side of one stream, on the callback API: echoes every message ("bench-echo"),
// writes the number of bytes asked for ("bench-bytes"), or reads and drops. Deletes itself when
// the call is over.
class ServerStream final : public grpc::ServerBidiReactor<pb::DataRequest, pb::DataResponse> {
 public:
  explicit ServerStream(grpc::CallbackServerContext* ctx) {
    const auto& md = ctx->client_metadata();
    echo_ = md.count("bench-echo") > 0;
    auto it = md.find("bench-bytes");
    if (echo_ || it == md.end()) {
      StartRead(&req_);
      return;
    }
    left_ = std::stoull(std::string(it->second.data(), it->second.size()));
    // One message, written again and again: the transport's cost only.
    WriteNext();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {  // the client's end of stream
      Finish(grpc::Status::OK);
      return;
    }
    if (!echo_) {
      StartRead(&req_);
      return;
    }
    resp_.mutable_data()->Swap(req_.mutable_data());
    StartWrite(&resp_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
    } else if (echo_) {
      StartRead(&req_);
    } else {
      WriteNext();
    }
  }
  void OnDone() override { delete this; }

 private:
  void WriteNext() {
    if (const auto* m = NextMessage(&left_, &resp_)) {
      StartWrite(m);
    } else {
      Finish(grpc::Status::OK);
    }
  }

  bool echo_ = false;
  std::uint64_t left_ = 0;
  pb::DataRequest req_;
  pb::DataResponse resp_;
};

class Service final : public pb::ProxyService::CallbackService {
 public:
  grpc::ServerBidiReactor<pb::DataRequest, pb::DataResponse>* Data(
      grpc::CallbackServerContext* ctx) override {
    return new ServerStream(ctx);
  }
};

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) Die("bad argument " + k);
    kv[k.substr(2)] = argv[i + 1];
  }
  return kv;
}

int Server(std::map<std::string, std::string> f) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Service svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(f.at("listen"), grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  if (!server || port == 0) Die("cannot listen on " + f.at("listen"));
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  return 0;
}

// A channel of its own, connected; default settings otherwise, as the agent's pooled connections.
std::shared_ptr<grpc::Channel> Connect(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    Die("cannot connect to " + target);
  }
  return ch;
}

// The client's side of a relay stream on the callback API, as the agent's data streams: "up"
// writes the bytes in 1 MiB messages with one write in flight, each started by the completion of
// the one before; "down" reads until the server ends the stream. Times and CPU are taken on
// gRPC's threads, from the first message (down) or the start (up) to the stream's end.
class RelayStream final : public grpc::ClientBidiReactor<pb::DataRequest, pb::DataResponse> {
 public:
  // `cloudSession`: the development cloud's session metadata for that router, empty otherwise.
  RelayStream(pb::ProxyService::Stub* stub, bool up, std::uint64_t bytes, long spid,
              const std::string& cloudSession = "")
      : up_(up), cloud_(!cloudSession.empty()), bytes_(bytes), left_(bytes), spid_(spid) {
    if (!up) ctx_.AddMetadata("bench-bytes", std::to_string(bytes));
    if (cloud_) {
      static std::atomic<int> streams{0};
      ctx_.AddMetadata("session-id", "bench-" + std::to_string(getpid()) + "-" +
                                         std::to_string(streams.fetch_add(1)));
      ctx_.AddMetadata("device-ip", cloudSession);
      ctx_.AddMetadata("x-hv-auth-email", "bench@example.com");
      ctx_.AddMetadata("x-hv-auth-api-token", "bench-token");
    }
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
    stub->async()->Data(&ctx_, this);
    if (up) {
      Mark(&begin_);
      WriteNext();
    } else {
      // The cloud takes the end of our side as the end of the stream's turn.
      if (!cloud_) StartWritesDone();
      StartRead(&in_);
    }
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    if (ok) WriteNext();  // else OnDone says how the call ended
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    std::uint64_t n = 0;
    for (const auto& c : in_.data()) n += c.size();
    if (got_ == 0) {
      // Stream set-up is not throughput: count from the first message on.
      Mark(&begin_);
      measured_ = bytes_ - n;
    }
    got_ += n;
    if (cloud_ && got_ >= bytes_) {
      // The cloud's session stays open: the client ends it once it has the bytes.
      Mark(&end_);
      ended_ = true;
      ctx_.TryCancel();
      return;
    }
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& st) override {
    if (!ended_) Mark(&end_);
    std::lock_guard lock(mu_);
    status_ = ended_ ? grpc::Status::OK : st;
    done_ = true;
    cv_.notify_all();
  }

  // Waits for the end of the stream; the figures as JSON.
  nlohmann::ordered_json Result() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (!status_.ok()) Die("stream ended with " + status_.error_message());
    if (!up_ && got_ != bytes_) {
      Die("received " + std::to_string(got_) + " of " + std::to_string(bytes_));
    }
    const double secs = std::chrono::duration<double>(end_.t - begin_.t).count();
    const double cpu = end_.cpu - begin_.cpu;
    const double gib = static_cast<double>(measured_) / kGiB;
    nlohmann::ordered_json out;
    out["bytes"] = measured_;
    out["seconds"] = secs;
    out["mb_per_s"] = static_cast<double>(measured_) / 1e6 / secs;
    out["cpu_seconds"] = cpu;
    out["cpu_s_per_gib"] = cpu / gib;
    if (spid_ > 0) out["server_cpu_s_per_gib"] = (end_.server_cpu - begin_.server_cpu) / gib;
    return out;
  }

 private:
  struct Point {
    Clock::time_point t;
    double cpu = 0, server_cpu = 0;
  };
  void Mark(Point* p) {
    p->cpu = SelfCPU();
    p->server_cpu = ProcCPU(spid_);
    p->t = Clock::now();
  }
  void WriteNext() {
    if (const auto* m = NextMessage(&left_, &last_)) {
      StartWrite(m);
    } else {
      StartWritesDone();
    }
  }

  const bool up_;
  const bool cloud_;
  bool ended_ = false;  // the client ended the stream, having everything
  const std::uint64_t bytes_;
  std::uint64_t left_, got_ = 0, measured_ = bytes_;
  const long spid_;
  grpc::ClientContext ctx_;
  pb::DataRequest last_;
  pb::DataResponse in_;
  Point begin_, end_;
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::Status status_;  // guarded by mu_
  bool done_ = false;    // guarded by mu_
};

// K streams at once, M to a connection, each moving N bytes: the aggregate from the start of the
// first to the end of the last, and the CPU of both ends over it. Each connection has moved a
// stream of up to 8 MiB first, not measured (see Client).
int Streams(const std::map<std::string, std::string>& f, bool up, std::uint64_t bytes, long spid) {
  const int count = std::stoi(f.at("streams"));
  const int perConnection = f.count("per-connection") ? std::stoi(f.at("per-connection")) : count;
  if (count < 1 || perConnection < 1) Die("--streams and --per-connection must be positive");
  std::vector<std::unique_ptr<pb::ProxyService::Stub>> stubs;
  for (int c = 0; c < (count + perConnection - 1) / perConnection; c++) {
    stubs.push_back(pb::ProxyService::NewStub(Connect(f.at("target"))));
  }
  {
    std::vector<std::unique_ptr<RelayStream>> warm;
    for (auto& st : stubs) {
      warm.push_back(std::make_unique<RelayStream>(st.get(), up,
                                                   std::min<std::uint64_t>(bytes, 8 << 20), 0));
    }
    for (auto& w : warm) (void)w->Result();
  }
  const double cpu0 = SelfCPU(), scpu0 = ProcCPU(spid);
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<RelayStream>> streams;
  for (int i = 0; i < count; i++) {
    streams.push_back(std::make_unique<RelayStream>(stubs[i / perConnection].get(), up, bytes, 0));
  }
  for (auto& s : streams) (void)s->Result();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = SelfCPU() - cpu0, scpu = ProcCPU(spid) - scpu0;
  const double total = static_cast<double>(bytes) * count;
  nlohmann::ordered_json out;
  out["streams"] = count;
  out["per_connection"] = perConnection;
  out["bytes_per_stream"] = bytes;
  out["seconds"] = secs;
  out["mb_per_s"] = total / 1e6 / secs;
  out["cpu_seconds"] = cpu;
  out["cpu_s_per_gib"] = cpu / (total / kGiB);
  if (spid > 0) out["server_cpu_s_per_gib"] = scpu / (total / kGiB);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int Client(std::map<std::string, std::string> f) {
  const bool up = f.at("dir") == "up";
  const std::uint64_t bytes = std::stoull(f.at("bytes"));
  const long spid = f.count("server-pid") ? std::stol(f.at("server-pid")) : 0;
  const std::string cloud = f.count("cloud-session") ? f.at("cloud-session") : "";
  if (!cloud.empty() && up) Die("--cloud-session takes --dir down");
  if (f.count("streams")) return Streams(f, up, bytes, spid);
  auto stub = pb::ProxyService::NewStub(Connect(f.at("target")));
  {
    // A fresh process and connection are slower than the agent's, which has relayed before: its
    // allocator holds memory already faulted in, and its connection's flow-control windows have
    // grown. A first stream, not measured, brings the bare stream to the same state.
    RelayStream warm(stub.get(), up, std::min<std::uint64_t>(bytes, kWarmUpBytes), 0, cloud);
    (void)warm.Result();
  }
  RelayStream s(stub.get(), up, bytes, spid, cloud);
  std::printf("%s\n", s.Result().dump().c_str());
  return 0;
}

// ---- echo ----

// Round trips of one message at a time on one stream to the echoing server: the next message
// leaves from the reaction that received the echo of the one before, so no thread of ours is
// woken in between. The first `warmup` round trips are not counted.
class EchoStream final : public grpc::ClientBidiReactor<pb::DataRequest, pb::DataResponse> {
 public:
  EchoStream(pb::ProxyService::Stub* stub, const std::string& message, std::size_t warmup,
             std::size_t count)
      : size_(message.size()), warmup_(warmup), total_(warmup + count) {
    out_.add_data(message);
    ctx_.AddMetadata("bench-echo", "1");
    stub->async()->Data(&ctx_, this);
    StartRead(&in_);
    std::lock_guard lock(mu_);
    sent_ = Clock::now();
    writing_ = true;
    StartWrite(&out_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    const auto now = Clock::now();
    std::size_t n = 0;
    for (const auto& c : in_.data()) n += c.size();
    std::lock_guard lock(mu_);
    if (n != size_) {
      bad_ = true;
      ctx_.TryCancel();
      return;
    }
    if (++received_ > warmup_) {
      us_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
    }
    if (received_ == total_) {
      if (!writing_) StartWritesDone();
      return;
    }
    StartRead(&in_);
    sent_ = now;
    // The echo can overtake the completion of its own write; the next write waits for it.
    if (writing_) {
      pending_ = true;
    } else {
      writing_ = true;
      StartWrite(&out_);
    }
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) return;
    if (pending_) {
      pending_ = false;
      writing_ = true;
      StartWrite(&out_);
    } else if (received_ == total_) {
      StartWritesDone();
    }
  }
  void OnDone(const grpc::Status& st) override {
    std::lock_guard lock(mu_);
    status_ = st;
    done_ = true;
    cv_.notify_all();
  }

  // Waits for the end of the stream; the round trips in microseconds.
  std::vector<double> RoundTrips() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (bad_) Die("an echo was not the message sent");
    if (!status_.ok()) Die("stream ended with " + status_.error_message());
    if (received_ != total_) Die("the stream ended before every echo came back");
    return us_;
  }

 private:
  const std::size_t size_, warmup_, total_;
  grpc::ClientContext ctx_;
  pb::DataRequest out_;
  pb::DataResponse in_;
  std::mutex mu_;
  Clock::time_point sent_;    // guarded by mu_
  std::size_t received_ = 0;  // guarded by mu_
  bool writing_ = false;      // guarded by mu_
  bool pending_ = false;      // guarded by mu_: the next message waits for a write's end
  bool bad_ = false;          // guarded by mu_
  std::vector<double> us_;    // guarded by mu_
  std::condition_variable cv_;
  grpc::Status status_;  // guarded by mu_
  bool done_ = false;    // guarded by mu_
};

int Echo(std::map<std::string, std::string> f) {
  const std::size_t size = std::stoul(f.at("size"));
  const std::size_t count = std::stoul(f.at("count"));
  const std::size_t warmup = f.count("warmup") ? std::stoul(f.at("warmup")) : 100;
  if (size < 19 || size > 4096 || count == 0) Die("--size is 19 to 4096, --count positive");
  auto stub = pb::ProxyService::NewStub(Connect(f.at("target")));
  EchoStream s(stub.get(), peerway::bench::BgpMessage(size), warmup, count);
  auto us = s.RoundTrips();
  if (f.count("samples") && !peerway::bench::AppendRoundTrips(f.at("samples"), us)) {
    Die("cannot write " + f.at("samples"));
  }
  auto out = peerway::bench::RoundTrips(std::move(us));
  out["size"] = size;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---- idle ----

long Threads() { return peerway::bench::ProcStatus(0, "Threads"); }

// Counts echoes; the driver waits for a round of them.
struct Echoes {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t n = 0;
  void Add() {
    std::lock_guard lock(mu);
    n++;
    cv.notify_all();
  }
  bool WaitFor(std::uint64_t want, Clock::duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return n >= want; });
  }
};

// One stream of the synchronous API: its own thread waits in Read; writes come from the driver.
class SyncStream {
 public:
  SyncStream(pb::ProxyService::Stub* stub, Echoes* echoes) : echoes_(echoes) {
    ctx_.AddMetadata("bench-echo", "1");
    rw_ = stub->Data(&ctx_);
    reader_ = std::thread([this] {
      pb::DataResponse m;
      while (rw_->Read(&m)) echoes_->Add();
    });
  }
  void Send(const pb::DataRequest& m) {
    if (!rw_->Write(m)) Die("write failed");
  }
  ~SyncStream() {
    rw_->WritesDone();
    reader_.join();
    (void)rw_->Finish();
  }

 private:
  Echoes* echoes_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::DataRequest, pb::DataResponse>> rw_;
  std::thread reader_;
};

// One stream of the callback API: gRPC's own threads run its reads and writes.
class CallbackStream final : public grpc::ClientBidiReactor<pb::DataRequest, pb::DataResponse> {
 public:
  CallbackStream(pb::ProxyService::Stub* stub, Echoes* echoes) : echoes_(echoes) {
    ctx_.AddMetadata("bench-echo", "1");
    stub->async()->Data(&ctx_, this);
    StartRead(&in_);
    AddHold();  // released by the final WritesDone
    StartCall();
  }
  // One write at a time, as the reactor requires.
  void Send(const pb::DataRequest& m) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !writing_; });
      writing_ = true;
    }
    out_ = m;
    StartWrite(&out_);
  }
  void OnWriteDone(bool) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    cv_.notify_all();
  }
  void Close() {
    StartWritesDone();
    RemoveHold();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    echoes_->Add();
    StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  Echoes* echoes_;
  grpc::ClientContext ctx_;
  pb::DataRequest out_;
  pb::DataResponse in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool done_ = false;
};

template <typename S>
nlohmann::ordered_json IdleRun(const std::vector<std::unique_ptr<pb::ProxyService::Stub>>& stubs,
                               int perConnection, int count, double interval, double idle,
                               const std::function<void(S&)>& close) {
  Echoes echoes;
  const long threads0 = Threads();
  std::vector<std::unique_ptr<S>> streams;
  pb::DataRequest ka;
  ka.add_data(std::string(19, '\xff'));  // the size of a BGP keepalive
  for (int i = 0; i < count; i++) {
    streams.push_back(std::make_unique<S>(stubs[i / perConnection].get(), &echoes));
    streams.back()->Send(ka);
  }
  std::uint64_t want = static_cast<std::uint64_t>(count);
  if (!echoes.WaitFor(want, std::chrono::seconds(60))) Die("streams did not come up");
  const long threads = Threads();
  const double c0 = SelfCPU();
  const auto t0 = Clock::now();
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  const auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle));
  int rounds = 0;
  for (auto next = t0 + every; next <= end; next += every) {
    std::this_thread::sleep_until(next);
    for (auto& s : streams) s->Send(ka);
    want += static_cast<std::uint64_t>(count);
    if (!echoes.WaitFor(want, every)) Die("a round was not echoed in time");
    rounds++;
  }
  std::this_thread::sleep_until(end);
  const double cpu = SelfCPU() - c0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& s : streams) close(*s);
  streams.clear();
  nlohmann::ordered_json out;
  out["streams"] = count;
  out["threads_before"] = threads0;
  out["threads"] = threads;
  out["idle_seconds"] = secs;
  out["keepalive_rounds"] = rounds;
  out["idle_cpu_percent"] = 100 * cpu / secs;
  return out;
}

int Idle(std::map<std::string, std::string> f) {
  const std::string api = f.at("api");
  const int count = std::stoi(f.at("streams"));
  const double interval = std::stod(f.at("interval")), idle = std::stod(f.at("idle"));
  const int perConnection = f.count("per-connection") ? std::stoi(f.at("per-connection")) : count;
  if (count < 1 || perConnection < 1) Die("--streams and --per-connection must be positive");
  // A connection of its own for every channel, as the agent's pool dials them.
  std::vector<std::unique_ptr<pb::ProxyService::Stub>> stubs;
  for (int i = 0; i < count; i += perConnection) {
    stubs.push_back(pb::ProxyService::NewStub(Connect(f.at("target"))));
  }
  nlohmann::ordered_json out;
  if (api == "sync") {
    out = IdleRun<SyncStream>(stubs, perConnection, count, interval, idle, [](SyncStream&) {});
  } else if (api == "callback") {
    out =
        IdleRun<CallbackStream>(stubs, perConnection, count, interval, idle, [](CallbackStream& s) {
          s.Close();
          s.Wait();
        });
  } else {
    Die("--api is sync or callback");
  }
  out["api"] = api;
  out["connections"] = stubs.size();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: grpc_stream_bench server|client|echo|idle --flag value ...");
  std::string cmd = argv[1];
  if (cmd == "server") return Server(Flags(argc, argv));
  if (cmd == "client") return Client(Flags(argc, argv));
  if (cmd == "echo") return Echo(Flags(argc, argv));
  if (cmd == "idle") return Idle(Flags(argc, argv));
  Die("unknown subcommand " + cmd);
}
