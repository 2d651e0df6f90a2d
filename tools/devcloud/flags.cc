/*
 * Turns the command line into a Flags value and then into the device entry used for routers the
 * table does not match. ParseFlags must run first, since DefaultEntry reads the fields it filled.
 * Syntax, ranges and the credential pair are checked while parsing; the mode text and key length
 * are checked in DefaultEntry, by the same code that checks table entries.
 */
#include "tools/devcloud/flags.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace peerway::devcloud {

int ParseFlags(int argc, const char* const* argv, Flags* f) {
  CLI::App app{
      "peerway-devcloud: a development cloud for peerway-agent. It answers the agent's device "
      "lookups, joins every proxied BGP session to a BGP speaker (bridge), an echo or a sink, "
      "takes the agent's metrics and logs, and shows its state on GET /status of the metrics "
      "address. Start the agent with --region localdev to use it.",
      "peerway-devcloud"};
  // Must come before the options are added, as they copy these defaults. It makes --help show the
  // values f holds on entry.
  app.option_defaults()->always_capture_default();
  app.add_option("--mode", f->mode,
                 "What sessions of routers not in the table are joined to: echo, sink, "
                 "source:BYTES[:MESSAGE] (sends BYTES to the router, in messages of MESSAGE "
                 "bytes, 1 MiB by default) or bridge:HOST:PORT (a BGP speaker)");
  app.add_option("--md5", f->md5, "TCP-MD5 key for routers not in the table (default: none)");
  app.add_flag("--block", f->block, "Refuse every router not in the table");
  app.add_option("--ttl-seconds", f->ttl_seconds, "How long the agent may reuse a lookup answer");
  app.add_option("--ttl-counter", f->ttl_counter,
                 "How many times the agent may use a lookup answer (0: no limit)");
  app.add_option("--config", f->config, "Device table (JSON) with per-router entries")
      ->check(CLI::ExistingFile);
  app.add_option("--grpc-listen", f->grpc_listen, "Address of the gRPC ProxyService (plaintext)");
  app.add_option("--metrics-listen", f->metrics_listen,
                 "Address of the metrics and log sinks, the status endpoint and the controls");
  // With the flag absent, CLI11 takes the value from the environment variable.
  app.add_option("--email", f->email,
                 "The only API e-mail accepted (default: any non-empty e-mail and token)")
      ->envname("HALVEX_API_EMAIL");
  app.add_option("--token", f->token, "The only API token accepted (prefer the variable)")
      ->envname("HALVEX_API_TOKEN");
  app.add_option("--max-sessions", f->max_sessions,
                 "Most sessions at once; streams of further sessions are refused")
      ->check(CLI::PositiveNumber);
  app.add_option("--resend-window", f->resend_window,
                 "Bytes of sent messages kept per session for resending after a stream breaks "
                 "(default: the most the agent can have in flight)")
      ->check(CLI::PositiveNumber);
  app.add_option("--restart-every", f->restart_every,
                 "Fault: RESTART a data stream after every N messages relayed on it (0: never)");
  app.add_option("--restart-random", f->restart_random,
                 "Fault: probability of a RESTART after each message relayed")
      ->check(CLI::Range(0.0, 1.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing too, with exit code 0; app.exit then prints the help text
    // and returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "peerway-devcloud: error: %s\n", e.what());
    return 80;
  }
  // True when exactly one is empty. Values from the environment count as well, so one flag and one
  // variable make a pair.
  if (f->email.empty() != f->token.empty()) {
    std::fprintf(stderr, "peerway-devcloud: error: give both --email and --token, or neither\n");
    return 80;
  }
  return -1;
}

gear::errors::Result<DeviceEntry> DefaultEntry(const Flags& f) {
  DeviceEntry e;
  auto m = JoinMode::Parse(f.mode);
  if (!m.ok()) return gear::errors::Wrapf(m.err(), "--mode");
  e.mode = *m;
  e.md5 = f.md5;
  e.block = f.block;
  e.ttl_seconds = f.ttl_seconds;
  e.ttl_counter = f.ttl_counter;
  // An over-long --md5 is caught here, before any server starts. The entry keeps "default" as its
  // match text.
  if (auto err = ValidateEntry(e)) return gear::errors::Wrapf(err, "default device");
  return e;
}

}  // namespace peerway::devcloud
