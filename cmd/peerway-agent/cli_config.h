#pragma once

// The agent's configuration: command-line options and six environment variables, parsed once at
// start. Options left at their defaults follow the selected region; options given explicitly win.
// Nothing is read from files and nothing is reloaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/peerway-agent/region.h"
#include "gear/encoding/json/codec.h"
#include "gear/errors/errors.h"
#include "gear/version/build_info.h"

namespace peerway::agent {

// The program name used in usage and error lines.
inline constexpr const char* kProgramName = "peerway-agent";

// Exit status of command-line usage errors (unknown option, bad value, missing required option).
inline constexpr int kExitUsage = 80;
// Exit status of undecodable environment values and of fatal start-up errors.
inline constexpr int kExitFailure = 1;

struct CliConfig {
  std::vector<std::string> Listen;
  bool EnableMd5Support = false;
  std::string Md5ListenInterface = "any";
  std::string Email;
  std::string Token;
  std::int64_t CompanyID = 0;
  std::int64_t SiteID = 0;
  RegionConfig Region;
  std::string Target;
  bool Insecure = false;
  int Multi = 10;
  std::string LogLevel = "info";
  bool HumanLogs = false;
  std::string LogExportURL;
  bool DisableLogExport = false;
  int MetricsPort = 20920;
  std::string MetricsAddr = "127.0.0.1";
  std::string MetricsExportURL;
  bool Version = false;  // --version prints the build information and exits before any use

  // The parser's validation hook. Every configuration the parser produced is acceptable: the
  // parser itself checks the types of values and the presence of the required options.
  gear::errors::Error Validate() const;
};

// Named defaults of the parser, filled before parsing: "default_term_listen", "default_region",
// "default_target", "default_metrics_export", "default_logs_export" and "version".
using CliVars = std::map<std::string, std::string>;
CliVars NewCliVars(const gear::version::BuildInfo& build);

// Environment variables by name (the process environment, or a test's).
using Environment = std::map<std::string, std::string>;
Environment ProcessEnvironment();

// Outcome of parsing: a configuration to run with, or an exit status with the texts to print.
struct ParseResult {
  std::optional<CliConfig> config;
  int exit_status = 0;  // meaningful only without a config
  std::string out;      // for standard output: usage or version text
  std::string err;      // for standard error: "peerway-agent: error: <message>\n"
};

// Parses the arguments (without the program name) and the environment, runs Validate and applies
// the region rule. --help and --version end with status 0 and their text in `out`; parser errors
// end with kExitUsage, a value that cannot be decoded from an environment variable with
// kExitFailure, each with the error line in `err`.
ParseResult ParseCommandLine(const std::vector<std::string>& args, const Environment& env,
                             const CliVars& vars);

// Options left at the default region's endpoints follow the selected region. A value given
// explicitly but equal to the default counts as left at the default.
void ApplyRegionRule(CliConfig& config);

// The configuration as a JSON object for logging: member names as keys, in member order, with the
// value of Token replaced by "REDACTED" so that the secret never reaches a log record.
gear::encoding::json::Value RedactedConfigJSON(const CliConfig& config);

// Overwrites the value of every "--token" argument ("--token X" or "--token=X") with 'x' in the
// process's own argument memory, so that /proc/PID/cmdline (ps, top) no longer shows the secret.
// The parser must work on a copy of the arguments.
void HideTokenArguments(int argc, char** argv);

// "<program>: error: <message>\n": how usage and fatal start-up errors are printed.
std::string ErrorLine(const std::string& message);

}  // namespace peerway::agent
