// peerway-devcloud: the development cloud (see flags.cc for the command line).

#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/devcloud/dev_cloud.h"
#include "tools/devcloud/flags.h"
#include "tools/devcloud/sink_server.h"

using namespace peerway::devcloud;

// Runs the cloud from start to stop: flags, default entry, device table, gRPC side, HTTP side,
// then a wait for a signal. Exit status 80 means bad arguments, 1 a table that failed to load or a
// server that failed to start.
int main(int argc, char** argv) {
  Flags flags;
  // 0 also ends the program, as after --help; only a negative result goes on.
  if (int rc = ParseFlags(argc, argv, &flags); rc >= 0) return rc;
  auto fallback = DefaultEntry(flags);
  if (!fallback.ok()) {
    std::fprintf(stderr, "peerway-devcloud: error: %s\n", fallback.err().Message().c_str());
    return 80;
  }
  // Used as it is without --config: it has no entries, so Lookup gives the default for every
  // router.
  DeviceTable table(*fallback);
  if (!flags.config.empty()) {
    auto t = DeviceTable::Load(flags.config, *fallback);
    if (!t.ok()) {
      std::fprintf(stderr, "peerway-devcloud: error: %s\n", t.err().Message().c_str());
      return 1;
    }
    table = std::move(*t);
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  DevCloudOptions opts;
  opts.grpc_listen = flags.grpc_listen;
  opts.credentials = {flags.email, flags.token};
  opts.faults.restart_every = flags.restart_every;
  opts.faults.restart_random = flags.restart_random;
  opts.max_sessions = flags.max_sessions;
  opts.window_bytes = flags.resend_window;
  DevCloud cloud(opts, table);
  if (auto err = cloud.Start()) {
    std::fprintf(stderr, "peerway-devcloud: error: %s\n", err.Message().c_str());
    return 1;
  }
  // Declared after cloud, so it is destroyed first on every later return path; its handlers call
  // into the cloud.
  SinkServer sinks(flags.metrics_listen, cloud);
  if (auto err = sinks.Start()) {
    std::fprintf(stderr, "peerway-devcloud: error: %s\n", err.Message().c_str());
    return 1;
  }
  const DeviceEntry& d = table.Default();
  std::fprintf(stderr,
               "peerway-devcloud: gRPC (plaintext) on %s; metrics sink http://%s/write, "
               "status http://%s/status\n"
               "peerway-devcloud: credentials: %s\n"
               "peerway-devcloud: %zu table entries; other routers: %s, mode %s, %s, "
               "ttl %us/%u uses\n",
               cloud.Target().c_str(), sinks.Addr().c_str(), sinks.Addr().c_str(),
               opts.credentials.Describe().c_str(), table.Size(),
               d.block ? "blocked" : "accepted", d.mode.String().c_str(),
               d.md5.empty() ? "no MD5 key" : "with an MD5 key", d.ttl_seconds, d.ttl_counter);
  if (flags.restart_every > 0 || flags.restart_random > 0) {
    std::fprintf(stderr, "peerway-devcloud: fault: RESTART every %llu messages, at random %g\n",
                 static_cast<unsigned long long>(flags.restart_every), flags.restart_random);
  }
  int sig = 0;
  // A stop signal that arrived after the mask was set stays pending, so it is taken here and still
  // leads to an orderly stop.
  sigwait(&stop, &sig);
  std::fprintf(stderr, "peerway-devcloud: signal %d, stopping\n", sig);
  // Reverse of the start order: the HTTP handlers use the cloud, so they go before it.
  sinks.Close();
  cloud.Stop();
  return 0;
}
