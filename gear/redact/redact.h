#pragma once

// How secrets given in URLs and arguments are shown: in records, error texts, the configuration
// record and the command line served by the profiling endpoints.

#include <string>
#include <string_view>
#include <vector>

namespace gear::redact {

// The URL without what may carry a secret: its user information ("user:password@"), its query
// (InfluxDB takes "u=" and "p=" there) and its fragment. Scheme, host, port and path stay. Text
// that is no URL comes back with only a query or fragment cut.
std::string URL(std::string_view url);

// A command line as /proc/PID/cmdline holds it (arguments joined by NUL bytes), with the value of
// every "--token" argument replaced by "REDACTED" and every argument or "--flag=value" value that
// is a URL ("scheme://...") shown as URL shows it.
std::string Cmdline(const std::vector<std::string>& args);

}  // namespace gear::redact
