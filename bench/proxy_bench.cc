// Session proxy hot paths: a pool Get/Put pair while the pool holds 1000 connections, a device
// lookup answered from the control channel's cache, a router's knock turned into an installed
// TCP-MD5 key from the cache, and the batching of queued router reads into one request.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_control.h"
#include "pkg/proxy/client_data.h"
#include "pkg/proxy/grpc_pool.h"
#include "pkg/terminator/multi_listener.h"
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
  pool.SetNew(
      [] { return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()); });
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

// A client of the in-process cloud.
ClientConfig benchConfig(const peerway::devcloud::TestCloud& cloud) {
  ClientConfig cfg;
  cfg.Target = cloud.Target();
  cfg.Insecure = true;
  cfg.Email = "bench@example.com";
  cfg.Token = "bench";
  cfg.Version = "0.0.0";
  return cfg;
}

// A lookup that the cache answers (the session's second lookup, and a knock from a router whose
// answer is still fresh). The first lookup goes to an in-process cloud; the timed ones do not.
void BM_ControlCacheHit(benchmark::State& state) {
  peerway::devcloud::TestCloud cloud;
  cloud.SetAnswer(
      [](const pb::ControlRequest& req) { return peerway::devcloud::Accept(req, 3600, 0); });
  auto metMan = gear::metrics::NewManager();
  Client cli(benchConfig(cloud));
  auto [parent, endClient] = gear::sync::WithCancel(gear::sync::Context::Background());
  cli.PrepareForTest(parent, *metMan, gear::logger::Logger(),
                     "0b7c6f8e-1f0e-4c5e-9a55-3c9e7b1f2d11");
  if (cli.StartControlForTest()) {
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
  endClient();
  cli.TasksForTest().Wait();
}
BENCHMARK(BM_ControlCacheHit);

// A knock from a router whose answer is cached: lookup, then the key set on the listening socket
// (TCP_MD5SIG). The capture that produces the knock is not part of it. Reports the median and the
// 99th percentile of single knocks besides the mean.
void BM_KnockToKeyFromCache(benchmark::State& state) {
  peerway::devcloud::TestCloud cloud;
  cloud.SetAnswer([](const pb::ControlRequest& req) {
    auto resp = peerway::devcloud::Accept(req, 3600, 0);
    resp.set_tcp_md5("bench-md5-key");
    return resp;
  });
  auto metMan = gear::metrics::NewManager();
  ClientConfig cfg = benchConfig(cloud);
  cfg.Listen = {"127.0.0.1:0"};
  cfg.DisableMD5Support = true;  // no capture: the knocks come from here
  Client cli(cfg);
  if (cli.Start(gear::sync::Context::Background(), *metMan, nullptr, gear::logger::Logger())) {
    state.SkipWithError("client did not start");
    return;
  }
  auto ml = cli.ListenerForTest();
  for (int i = 0; i < 500 && (!ml || ml->Listeners().empty()); i++) {
    std::this_thread::sleep_for(10ms);
    ml = cli.ListenerForTest();
  }
  peerway::terminator::DoorKnock knock;
  knock.SrcIP = *peerway::bgp::IP::Parse("127.0.0.9");
  knock.AFI = peerway::bgp::AFIFromIP(knock.SrcIP);
  knock.SrcPort = 40000;
  knock.DstIP = *peerway::bgp::IP::Parse("127.0.0.1");
  knock.DstPort = ml->Listeners()[0]->Port();
  for (int i = 0; i < 500 && !cli.Control()->Status().connected; i++) {
    std::this_thread::sleep_for(10ms);
  }
  cli.HandleKnockForTest(knock);  // asks the cloud; the answer fills the cache
  (void)cli.Control()->DbFetch(knock.SrcAddr(), knock.DstAddr());  // waits for that answer
  if (cloud.Lookups().size() != 1) {
    state.SkipWithError("first lookup failed");
  } else {
    std::vector<std::int64_t> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      cli.HandleKnockForTest(knock);
      auto t1 = std::chrono::steady_clock::now();
      if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
    }
    std::sort(ns.begin(), ns.end());
    if (!ns.empty()) {
      state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
      state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
    }
  }
  cli.Stop();
}
BENCHMARK(BM_KnockToKeyFromCache);

// One request built from the queue: `chunks` reads of `size` bytes each waiting in it. The
// buffers go back to the pool afterwards, as when a request is cleared.
void BM_BatchReads(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  auto pool = std::make_shared<BufferPool>();
  ReadQueue q;
  DataRequest req;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < chunks; i++) {
      BufferPool::Buffer b = pool->Get();
      b.resize(size);
      q.push_back(std::move(b));
    }
    state.ResumeTiming();
    batchReads(q, req, pool);
    req.Clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * size));
}
BENCHMARK(BM_BatchReads)->Args({1, 19})->Args({8, 131072})->Args({100, 4096});

}  // namespace

BENCHMARK_MAIN();
