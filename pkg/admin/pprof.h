#pragma once

// The process's runtime profiles, for the admin server's "/debug/pprof" routes and anything else
// that hands them out. CPU profiles come from gperftools in its legacy format (google-pprof reads
// them); heap samples from tcmalloc when it is loaded and TCMALLOC_SAMPLE_PARAMETER was set at
// start; the execution trace is a Chrome trace-event JSON (Perfetto opens it) of the CPU time of
// every thread, sampled over the requested duration.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"

namespace peerway::admin {

// The process's command line, arguments separated by NUL bytes, with the value of --token (and
// of --token=...) replaced by "REDACTED".
std::string Cmdline();
// The same from a given argument list.
std::string RedactedCmdline(const std::vector<std::string>& args);

// A CPU profile over `duration` (cut short when ctx ends). Only one runs at a time in the
// process; a second one fails with "cpu profiling already in use".
gear::errors::Result<std::string> CpuProfile(const gear::sync::Context& ctx,
                                             std::chrono::milliseconds duration);

// tcmalloc's heap sample in the legacy text format, or an error saying why there is none.
gear::errors::Result<std::string> HeapProfile();

// Every thread of the process with its name and call stack, as text.
std::string ThreadStacks();
// The number of threads and their names, as text.
std::string ThreadList();

// Per-thread CPU time sampled every `interval` over `duration`, as Chrome trace-event JSON.
std::string Trace(const gear::sync::Context& ctx, std::chrono::milliseconds duration,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// The pprof symbol service: addresses ("0x1234+0x5678", as POSTed) to "0x1234 name" lines.
std::string Symbolize(std::string_view addresses);

}  // namespace peerway::admin
