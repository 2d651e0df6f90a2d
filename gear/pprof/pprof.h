#pragma once

// The process's runtime profiles, for the admin server's "/debug/pprof" routes and the
// supervisor's profiling service alike: both go through these functions, so one CPU profile and
// one trace at a time holds for the whole process. CPU profiles come from gperftools in its legacy
// format (google-pprof reads them); heap samples from tcmalloc when it is loaded and
// TCMALLOC_SAMPLE_PARAMETER was set at start; the execution trace is a Chrome trace-event JSON
// (Perfetto opens it) of the CPU time of every thread, sampled over the requested duration.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"

namespace gear::pprof {

// The process's command line, arguments separated by NUL bytes, with its secrets hidden as
// gear::redact::Cmdline hides them.
std::string Cmdline();

// The longest CPU profile or trace anyone may ask for.
inline constexpr std::chrono::seconds kMaxDuration{3600};

// A CPU profile over `duration` (cut short when ctx ends). Only one runs at a time in the
// process; a second one fails with "cpu profiling already in use".
errors::Result<std::string> CpuProfile(const sync::Context& ctx,
                                       std::chrono::milliseconds duration);

// tcmalloc's heap sample in the legacy text format, or an error saying why there is none.
errors::Result<std::string> HeapProfile();

// Every thread of the process with its name and call stack, as text.
std::string ThreadStacks();
// The number of threads and their names, as text.
std::string ThreadList();

// Per-thread CPU time sampled every `interval` over `duration` (cut short when ctx ends), as
// Chrome trace-event JSON. Only one runs at a time in the process; a second one fails with
// "tracing already in use".
errors::Result<std::string> Trace(
    const sync::Context& ctx, std::chrono::milliseconds duration,
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// A named profile of the process, served by name. `debug` asks for a more readable form where a
// profile has one; these profiles are all text already, so they are the same at every level.
struct NamedProfile {
  std::string name;
  std::string help;
  // Served as a download (application/octet-stream) rather than as plain text.
  bool attachment = false;
  std::function<errors::Result<std::string>(int debug)> write;
  // Its current number of entries (sampled stacks, threads).
  std::function<int()> count;
};
// Every named profile, sorted by name: allocs, block, heap, mutex, threadcreate, threads.
const std::vector<NamedProfile>& NamedProfiles();
// The named profile, or nullptr when there is none of that name.
const NamedProfile* LookupProfile(std::string_view name);

// The pprof symbol service: addresses ("0x1234+0x5678", as POSTed) to "0x1234 name" lines.
std::string Symbolize(std::string_view addresses);

}  // namespace gear::pprof
