#include <iostream>
#include <string>
#include <vector>

#include "cmd/peerway-agent/agent.h"
#include "cmd/peerway-agent/cli_config.h"
#include "gear/sync/context.h"
#include "stewd-capability/reliablehostmap.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  peerway::agent::BlockShutdownSignals();
  // With HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER true, "hlvx:" targets resolve through the
  // reliable host map.
  stewd::AutoRegisterReliableHostMapResolver();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The parser reads the copy; what others can see of the command line no longer shows the token.
  peerway::agent::HideTokenArguments(argc, argv);
  peerway::agent::Agent agent;
  return agent.Run(gear::sync::Context::Background(), args, peerway::agent::ProcessEnvironment(),
                   std::cout, std::cerr);
}
