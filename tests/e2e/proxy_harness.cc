// peerway-e2e-proxy: the session proxy alone, with the agent's command-line names for what the
// end-to-end tests use. It lets the tests run the proxy client against real routers while the
// agent's own run loop does not start the proxy; the tests use the agent when it does.
//
//   peerway-e2e-proxy [--target HOST:PORT] [--listen ADDR]... [--enable-md5-support]
//                     [--md5-listen-interface IF] [--metrics-addr IP --metrics-port N]
//                     [--log-level L] [--email E --token T]

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"
#include "pkg/admin/server.h"
#include "pkg/proxy/client.h"

int main(int argc, char** argv) {
  std::string target = "localhost:20901", iface = "any", level = "info";
  std::string metrics_addr = "127.0.0.1", email = "e2e@example.com", token = "e2e-token";
  std::string region;
  int metrics_port = 20920;
  std::vector<std::string> listen;
  bool md5 = false;
  CLI::App app{"session proxy for end-to-end tests", "peerway-e2e-proxy"};
  app.add_option("--target", target);
  app.add_option("--region", region, "ignored: always the local development cloud");
  app.add_option("--listen", listen)->delimiter(',');
  app.add_flag("--enable-md5-support", md5);
  app.add_option("--md5-listen-interface", iface);
  app.add_option("--metrics-addr", metrics_addr);
  app.add_option("--metrics-port", metrics_port);
  app.add_option("--log-level", level);
  app.add_option("--email", email)->envname("HALVEX_API_EMAIL");
  app.add_option("--token", token)->envname("HALVEX_API_TOKEN");
  CLI11_PARSE(app, argc, argv);
  if (listen.empty()) listen = {"0.0.0.0:179", "[::]:179"};

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [log, flush] = gear::logger::NewLogger(gear::logger::WithLevel(level));
  auto metMan = gear::metrics::NewManager({gear::metrics::WithServiceName("peerway_agent")});
  auto [ctx, cancel] = gear::sync::WithCancel(gear::sync::Context::Background());
  auto admin = peerway::admin::NewServer(ctx, "peerway-agent",
                                         metrics_addr + ":" + std::to_string(metrics_port), log);
  if (!admin.ok()) {
    std::fprintf(stderr, "admin server: %s\n", admin.err().Message().c_str());
    return 1;
  }
  auto adminRun = gear::sync::Go("admin", [&, c = ctx] { (void)(*admin)->Run(c); });

  peerway::proxy::Client cli;
  cli.Listen = listen;
  cli.DisableMD5Support = !md5;
  cli.KnockInterface = iface;
  cli.Target = target;
  cli.Insecure = true;
  cli.Email = email;
  cli.Token = token;
  cli.Version = "e2e";
  if (auto err = cli.Start(ctx, *metMan, admin->get(), log)) {
    std::fprintf(stderr, "proxy client: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  cli.Stop();
  cancel();
  adminRun.Join();
  flush();
  return 0;
}
