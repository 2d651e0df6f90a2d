// grpc_stream_bench: the transport's limit for the relay benchmarks. A bare gRPC C++ bidirectional
// stream (the agent's Data method and messages, nothing else of the agent) carrying N bytes in
// 1 MiB messages of eight 128 KiB chunks, over plaintext HTTP/2 on loopback.
//
//   grpc_stream_bench server --listen IP:PORT
//   grpc_stream_bench client --target IP:PORT --dir up|down --bytes N [--server-pid PID]
//   grpc_stream_bench idle --target IP:PORT --api sync|callback --streams K --interval SECONDS
//                          --idle SECONDS [--per-connection M]
//
// "up": the client sends, the server reads and drops. "down": the server sends the number of bytes
// the client asks for in the "bench-bytes" header. The client prints one JSON object: MB/s, and
// the CPU seconds per GiB of itself and of the server (when its pid is given), from the first
// message to the stream's end.
//
// "idle": the transport's cost of many idle sessions. K streams, M to a connection (all on one by
// default), each sending a 19-byte message every interval that the server echoes ("bench-echo"
// header), as the agent's idle sessions do. With the synchronous API a thread per stream waits in
// Read; with the callback API (the agent's) no thread is the stream's own. Prints the client's CPU
// while idle and its threads.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"

namespace {

namespace pb = ::halvex::peerway::v202203beta2;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 128 * 1024, kChunks = 8;
constexpr double kGiB = 1024.0 * 1024 * 1024;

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

class Service final : public pb::ProxyService::Service {
 public:
  grpc::Status Data(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<pb::DataResponse, pb::DataRequest>* rw) override {
    if (ctx->client_metadata().count("bench-echo") > 0) {
      pb::DataRequest req;
      pb::DataResponse resp;
      while (rw->Read(&req)) {
        resp.mutable_data()->Swap(req.mutable_data());
        if (!rw->Write(resp)) break;
      }
      return grpc::Status::OK;
    }
    auto it = ctx->client_metadata().find("bench-bytes");
    if (it == ctx->client_metadata().end()) {
      pb::DataRequest req;
      while (rw->Read(&req)) {
      }
      return grpc::Status::OK;
    }
    std::uint64_t left = std::stoull(std::string(it->second.data(), it->second.size()));
    // One message, written again and again: the transport's cost only.
    pb::DataResponse full;
    Fill(&full, left);
    const std::uint64_t per = kChunk * kChunks;
    while (left >= per) {
      if (!rw->Write(full)) return grpc::Status::CANCELLED;
      left -= per;
    }
    if (left > 0) {
      pb::DataResponse last;
      Fill(&last, left);
      if (!rw->Write(last)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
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

int Client(std::map<std::string, std::string> f) {
  const bool up = f.at("dir") == "up";
  const std::uint64_t bytes = std::stoull(f.at("bytes"));
  const long spid = f.count("server-pid") ? std::stol(f.at("server-pid")) : 0;
  // Default channel settings, as the agent's pooled connections have.
  auto ch = grpc::CreateChannel(f.at("target"), grpc::InsecureChannelCredentials());
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    Die("cannot connect to " + f.at("target"));
  }
  auto stub = pb::ProxyService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
  if (!up) ctx.AddMetadata("bench-bytes", std::to_string(bytes));
  auto rw = stub->Data(&ctx);
  double c0 = 0, s0 = 0;
  Clock::time_point t0;
  std::uint64_t measured = bytes;
  if (up) {
    pb::DataRequest full;
    Fill(&full, bytes);
    const std::uint64_t per = kChunk * kChunks;
    std::uint64_t left = bytes;
    c0 = SelfCPU();
    s0 = ProcCPU(spid);
    t0 = Clock::now();
    while (left >= per) {
      if (!rw->Write(full)) Die("write failed");
      left -= per;
    }
    if (left > 0) {
      pb::DataRequest last;
      Fill(&last, left);
      if (!rw->Write(last)) Die("write failed");
    }
    rw->WritesDone();
  } else {
    rw->WritesDone();
    pb::DataResponse m;
    std::uint64_t got = 0;
    bool first = true;
    while (rw->Read(&m)) {
      std::uint64_t n = 0;
      for (const auto& c : m.data()) n += c.size();
      if (first) {
        c0 = SelfCPU();
        s0 = ProcCPU(spid);
        t0 = Clock::now();
        measured = bytes - n;
        first = false;
      }
      got += n;
    }
    if (got != bytes) Die("received " + std::to_string(got) + " of " + std::to_string(bytes));
  }
  grpc::Status st = rw->Finish();
  const auto t1 = Clock::now();
  const double c1 = SelfCPU(), s1 = ProcCPU(spid);
  if (!st.ok()) Die("stream ended with " + st.error_message());
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double gib = static_cast<double>(measured) / kGiB;
  nlohmann::ordered_json out;
  out["bytes"] = measured;
  out["seconds"] = secs;
  out["mb_per_s"] = static_cast<double>(measured) / 1e6 / secs;
  out["cpu_seconds"] = c1 - c0;
  out["cpu_s_per_gib"] = (c1 - c0) / gib;
  if (spid > 0) out["server_cpu_s_per_gib"] = (s1 - s0) / gib;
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
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<pb::ProxyService::Stub>> stubs;
  for (int i = 0; i < count; i += perConnection) {
    auto ch = grpc::CreateCustomChannel(f.at("target"), grpc::InsecureChannelCredentials(), args);
    if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      Die("cannot connect to " + f.at("target"));
    }
    stubs.push_back(pb::ProxyService::NewStub(ch));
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
  if (argc < 2) Die("usage: grpc_stream_bench server|client|idle --flag value ...");
  std::string cmd = argv[1];
  if (cmd == "server") return Server(Flags(argc, argv));
  if (cmd == "client") return Client(Flags(argc, argv));
  if (cmd == "idle") return Idle(Flags(argc, argv));
  Die("unknown subcommand " + cmd);
}
