// peerway-capability-status [SOCKET]: what the host supervisor sees of a running agent. The socket
// defaults to HALVEX_SERVER_SOCKET_PATH.

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/capability_status/report.h"

// Takes the socket path from the first argument or, when that is absent or empty, from the
// environment, and prints the report to stdout. Exits with 0 on success or help, 80 on other usage
// errors and 1 when the report fails, after flushing the part already printed.
int main(int argc, char** argv) {
  std::string path;
  if (argc > 1) path = argv[1];
  if (path.empty()) {
    const char* env = std::getenv("HALVEX_SERVER_SOCKET_PATH");
    if (env != nullptr) path = env;
  }
  if (argc > 2 || path.empty() || path == "--help" || path == "-h") {
    std::cerr << "Usage: peerway-capability-status [SOCKET]\n"
                 "Shows the health state, metrics and profiles a peerway-agent answers on its\n"
                 "capability socket (default: $HALVEX_SERVER_SOCKET_PATH).\n";
    return path == "--help" || path == "-h" ? 0 : 80;
  }
  if (auto err = peerway::capability_status::Report(path, std::chrono::seconds(30), std::cout)) {
    std::cout.flush();
    std::cerr << "peerway-capability-status: error: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
