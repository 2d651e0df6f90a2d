#pragma once

// The operator's view of a capability server: calls CapabilityState, GatherMetrics and Profiles
// on the server's unix socket, as the host supervisor does, and writes what they answer as text.

#include <chrono>
#include <iosfwd>
#include <string>

#include "gear/errors/errors.h"

namespace peerway::capability_status {

// Writes the three answers to `out`; each call is bounded by `timeout`. The first failing call
// ends the report with an error naming the method and the gRPC status.
gear::errors::Error Report(const std::string& socket_path, std::chrono::milliseconds timeout,
                           std::ostream& out);

}  // namespace peerway::capability_status
