#pragma once

// Settings of the reliable host map, read from the supervisor's HALVEX_RELIABLE_DNS_* variables.
// A variable that is unset or does not parse leaves its default.

#include <chrono>
#include <cstdint>
#include <string>

#include "stewd-capability/env.h"

namespace stewd {

struct ReliableHostmapConfig {
  bool Enabled = true;
  std::chrono::nanoseconds InitialRefreshTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds RefreshInterval = std::chrono::minutes(5);
  // Kept below RefreshInterval so that one refresh ends before the next starts.
  std::chrono::nanoseconds RefreshTimeout = std::chrono::minutes(4);
  // At least 1: a refresh waits for its workers, so none would never end.
  std::int64_t ResolveWorkers = 16;
  // "host:addr,addr;host:addr": hosts added to the built-in table (see ParseHostMap).
  std::string ExtraHosts;
};

// Reads the configuration. Durations that are not positive leave their default (a zero interval
// would refresh without pause); ResolveWorkers below 1 becomes 1; a RefreshTimeout not below
// RefreshInterval becomes four fifths of the interval.
ReliableHostmapConfig ReadReliableHostmapConfig(const Getenv& getenv = ProcessGetenv);

// "HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER", default false: whether the process resolves "hlvx:"
// gRPC targets through the process-wide host map.
bool ReadReliableDnsAutoRegister(const Getenv& getenv = ProcessGetenv);

}  // namespace stewd
