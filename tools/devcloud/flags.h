#pragma once

// The command line of peerway-devcloud. With no arguments the cloud listens where the agent's
// "localdev" region looks for it (gRPC on port 20901, metrics on 127.0.0.1:8186).

#include <string>

#include "gear/errors/errors.h"
#include "tools/devcloud/dev_cloud.h"
#include "tools/devcloud/device_table.h"

namespace peerway::devcloud {

struct Flags {
  std::string mode = "echo";
  std::string md5;
  bool block = false;
  std::uint32_t ttl_seconds = 60;
  std::uint32_t ttl_counter = 0;
  std::string config;
  std::string grpc_listen = "localhost:20901";
  std::string metrics_listen = "127.0.0.1:8186";
  std::string email;
  std::string token;
  std::uint64_t restart_every = 0;
  double restart_random = 0;
  std::size_t max_sessions = 256;
  std::size_t resend_window = DevCloudOptions().window_bytes;
};

// Parses argv. Returns -1 to go on, or the exit status when the program should end now (0 after
// --help; 80 after a usage error, printed to standard error).
int ParseFlags(int argc, const char* const* argv, Flags* out);

// The default device entry the flags describe, checked.
gear::errors::Result<DeviceEntry> DefaultEntry(const Flags& f);

}  // namespace peerway::devcloud
