#pragma once

// gRPC's own diagnostics (what it would print to standard error as "E1215 ..." lines), and those
// of protobuf, which reads and writes gRPC's messages ("[libprotobuf ERROR ...]" lines), as records
// of the agent's logger.

#include "gear/logger/logger.h"

namespace peerway::proxy {

// From now on every line gRPC logs becomes a record of `log` with gRPC's severity as its level
// (debug, info, error), the field "library" = "grpc" and "source" (gRPC's file and line); the
// logger's level decides what is kept, and gRPC is told not to format what would be dropped.
// Protobuf's lines (a message from the cloud with a string that is not UTF-8, say) become records
// the same way, with "library" = "protobuf" and its levels (info, warn, error). Process-wide; a
// later call replaces the logger.
void RouteGrpcLogs(const gear::logger::Logger& log);

}  // namespace peerway::proxy
