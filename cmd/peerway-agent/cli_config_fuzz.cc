// Fuzzes what the agent reads from outside at start: its arguments and environment variables,
// regions included. Input: the arguments, one per line; after the first NUL byte, environment
// entries "NAME=value", one per line.
//
// Whatever the input: the outcome is a configuration or an exit status with its text; a region
// reads back from its own name; the region rule, applied again, changes nothing; the configuration
// logs as JSON; and hiding the token arguments blanks exactly their values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/peerway-agent/cli_config.h"

namespace {

using namespace peerway::agent;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

void CheckOutcome(const ParseResult& r) {
  if (r.config) {
    if (r.exit_status != 0 || !r.out.empty() || !r.err.empty()) std::abort();
    return;
  }
  if (r.exit_status == 0) {  // --help or --version
    if (r.out.empty() || !r.err.empty()) std::abort();
    return;
  }
  constexpr std::string_view kPrefix = "peerway-agent: error: ";
  if ((r.exit_status != kExitUsage && r.exit_status != kExitFailure) || !r.out.empty() ||
      !r.err.starts_with(kPrefix) || !r.err.ends_with('\n')) {
    std::abort();
  }
}

void CheckConfig(const CliConfig& cfg) {
  const RegionConfig& region = cfg.Region;
  if (NewRegionConfig(region.String()) != region) std::abort();
  for (char c : region.Region) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  auto logged = RedactedConfigJSON(cfg);
  CliConfig again = cfg;
  ApplyRegionRule(again);
  if (RedactedConfigJSON(again) != logged || again.Token != cfg.Token) std::abort();
  if (!gear::encoding::json::StdCodec().Marshal(logged).ok()) std::abort();
}

// HideTokenArguments on a copy of the arguments: every "--token X" and "--token=X" value becomes
// all 'x' of the same length, nothing else changes. A value is never itself taken for an option.
void CheckHiddenToken(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"peerway-agent"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  const std::vector<std::string> before = storage;
  HideTokenArguments(static_cast<int>(argv.size()), argv.data());
  bool value_of_token = false;  // the argument follows a "--token" that was not itself a value
  for (std::size_t i = 0; i < storage.size(); ++i) {
    const std::string& was = before[i];
    std::string_view now(argv[i]);
    if (now.size() != was.size()) std::abort();
    std::size_t hidden_from = std::string::npos;
    if (value_of_token) {
      hidden_from = 0;
      value_of_token = false;
    } else if (i >= 1 && was == "--token") {
      value_of_token = true;
    } else if (i >= 1 && was.starts_with("--token=")) {
      hidden_from = 8;
    }
    for (std::size_t k = 0; k < was.size(); ++k) {
      char want = k >= hidden_from ? 'x' : was[k];
      if (now[k] != want) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CliVars* vars = [] {
    gear::version::BuildInfo build;
    build.Service = "peerway";
    build.Version = "v0.0.0-fuzz";
    return new CliVars(NewCliVars(build));
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::vector<std::string> args = Lines(in.substr(0, nul));
  Environment env;
  if (nul != std::string_view::npos) {
    for (const auto& entry : Lines(in.substr(nul + 1))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  ParseResult r = ParseCommandLine(args, env, *vars);
  CheckOutcome(r);
  if (r.config) CheckConfig(*r.config);
  CheckHiddenToken(args);
  return 0;
}
