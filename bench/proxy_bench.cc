// Session proxy hot paths: a pool Get/Put pair while the pool holds 1000 connections, and a
// device lookup answered from the control channel's cache.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/grpc_pool.h"
#include "tools/devcloud/testcloud.h"

namespace {

using namespace peerway::proxy;  // NOLINT
using namespace std::chrono_literals;

// 1000 connections of 10 sessions, one session given back on each, so that every connection has
// room: a Get takes the busiest (the heap's top, which then moves to the full set) and the Put
// returns it.
void BM_PoolGetPut1000(benchmark::State& state) {
  constexpr int kConns = 1000, kLimit = 10;
  GrpcPool pool(kLimit);
  // Lazily dialled channels to a port nothing listens on: creating one never connects.
  pool.SetNew([] { return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()); });
  std::vector<std::shared_ptr<GrpcConn>> held;
  held.reserve(kConns * kLimit);
  for (int i = 0; i < kConns * kLimit; i++) held.push_back(pool.Get());
  for (int i = 0; i < kConns; i++) (void)pool.Put(held[static_cast<std::size_t>(i * kLimit)]);
  for (auto _ : state) {
    auto c = pool.Get();
    benchmark::DoNotOptimize(c);
    (void)pool.Put(c);
  }
  state.counters["conns"] = static_cast<double>(pool.AvailForTest() + pool.FullForTest());
  pool.Flush();
}
BENCHMARK(BM_PoolGetPut1000);

// A lookup that the cache answers (the session's second lookup, and a knock from a router whose
// answer is still fresh). The first lookup goes to an in-process cloud; the timed ones do not.
void BM_ControlCacheHit(benchmark::State& state) {
  peerway::devcloud::TestCloud cloud;
  cloud.SetAnswer([](const pb::ControlRequest& req) {
    return peerway::devcloud::Accept(req, 3600, 0);
  });
  auto metMan = gear::metrics::NewManager();
  Client cli;
  cli.Target = cloud.Target();
  cli.Insecure = true;
  cli.Email = "bench@example.com";
  cli.Token = "bench";
  cli.Version = "0.0.0";
  cli.inst = "0b7c6f8e-1f0e-4c5e-9a55-3c9e7b1f2d11";
  std::tie(cli.ctx, cli.cancel) = gear::sync::WithCancel(gear::sync::Context::Background());
  cli.metMan = metMan.get();
  cli.lbls = {{"siteid", "0"}, {"cid", "0"}, {"instance", cli.inst}};
  if (cli.StartControl()) {
    state.SkipWithError("control channel did not start");
    return;
  }
  auto cc = cli.Control();
  for (int i = 0; i < 500 && !cc->Status().connected; i++) std::this_thread::sleep_for(10ms);
  const peerway::bgp::AddrPort peer{*peerway::bgp::IP::Parse("127.0.0.9"), 40000};
  const peerway::bgp::AddrPort local{*peerway::bgp::IP::Parse("127.0.0.1"), 179};
  if (!cc->DbFetch(peer, local).resp) {
    state.SkipWithError("first lookup failed");
  } else {
    for (auto _ : state) {
      auto f = cc->DbFetch(peer, local);
      benchmark::DoNotOptimize(f);
    }
  }
  cli.cancel();
  cli.wg.Wait();
}
BENCHMARK(BM_ControlCacheHit);

}  // namespace

BENCHMARK_MAIN();
