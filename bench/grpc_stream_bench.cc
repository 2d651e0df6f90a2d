// grpc_stream_bench: the transport's limit for the relay benchmarks. A bare gRPC C++ bidirectional
// stream (the agent's Data method and messages, nothing else of the agent) carrying N bytes in
// 1 MiB messages of eight 128 KiB chunks, over plaintext HTTP/2 on loopback.
//
//   grpc_stream_bench server --listen IP:PORT
//   grpc_stream_bench client --target IP:PORT --dir up|down --bytes N [--server-pid PID]
//
// "up": the client sends, the server reads and drops. "down": the server sends the number of bytes
// the client asks for in the "bench-bytes" header. The client prints one JSON object: MB/s, and
// the CPU seconds per GiB of itself and of the server (when its pid is given), from the first
// message to the stream's end.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

double ProcCPU(long pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: grpc_stream_bench server|client --flag value ...");
  std::string cmd = argv[1];
  if (cmd == "server") return Server(Flags(argc, argv));
  if (cmd == "client") return Client(Flags(argc, argv));
  Die("unknown subcommand " + cmd);
}
