/*
 * Turns an argument list and an environment map into either a finished configuration or an exit
 * status with the texts to print. A value on the command line wins over a variable, and a variable
 * wins over the default. ParseCommandLine gets this by seeding the defaults, letting CLI11 apply
 * the arguments, then filling the gaps from the environment. Required options, validation and the
 * region rule come last because they need the final values. The helpers around it supply defaults,
 * collect the process environment and keep the token out of argument lists and configuration
 * dumps.
 */
#include "cmd/peerway-agent/cli_config.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "gear/redact/redact.h"

extern char** environ;

namespace peerway::agent {
namespace {

// An option that may also be given by an environment variable, or must be given at all.
struct OptionExtras {
  // Empty means no variable: the usage text and the environment pass both skip it.
  std::string env;
  // Checked by hand after the environment pass. CLI11's own required check would fail inside
  // parse, before a variable could supply the value.
  bool required = false;
};

// Environment variables are applied by us rather than by CLI11 (which reads the process
// environment itself): so tests can pass their own, and so an undecodable variable can end the
// process with a status of its own. This formatter shows the variables and the required options
// in the usage as CLI11 would.
class UsageFormatter : public CLI::Formatter {
 public:
  // Keeps a pointer, not a copy, so the map must outlive every use of the formatter. In
  // ParseCommandLine both belong to the same call.
  explicit UsageFormatter(const std::map<const CLI::Option*, OptionExtras>* extras)
      : extras_(extras) {}

  // Appends to CLI11's own text, so the token option ends in " REQUIRED (Env:HALVEX_API_TOKEN)".
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out = CLI::Formatter::make_option_opts(opt);
    if (auto it = extras_->find(opt); it != extras_->end()) {
      if (it->second.required) out += " REQUIRED";
      if (!it->second.env.empty()) out += " (Env:" + it->second.env + ")";
    }
    return out;
  }

 private:
  const std::map<const CLI::Option*, OptionExtras>* extras_;
};

// Empty items in the middle are kept, a trailing comma adds none and an empty text gives an empty
// list: "a,,b," yields "a", "" and "b".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Builds a result that ends the process. Only this path sets exit_status; a successful parse
// leaves it alone and fills config instead.
ParseResult Exit(int status, std::string out, std::string err) {
  ParseResult result;
  result.exit_status = status;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

}  // namespace

gear::errors::Error CliConfig::Validate() const { return {}; }

// The endpoints must come from DEFAULT_REGION_CONFIG, because ApplyRegionRule compares against the
// same values to tell whether an option was left at its default. ParseCommandLine reads the keys
// with at(), so a missing or renamed key throws.
CliVars NewCliVars(const gear::version::BuildInfo& build) {
  const RegionConfig& region = DEFAULT_REGION_CONFIG();
  return CliVars{
      {"default_term_listen", "0.0.0.0:179,[::]:179"},
      {"default_region", "iad1"},
      {"default_target", region.GrpcEndpoint},
      {"default_metrics_export", region.MetricsEndpoint},
      {"default_logs_export", region.LogsEndpoint},
      {"version", build.String()},
  };
}

// Overwrites the token in argv itself, keeping its length: "--token=abc" becomes "--token=xxx",
// and a separate value after "--token" is treated alike. Copy the arguments into strings first, or
// the parser will see only the x's.
void HideTokenArguments(int argc, char** argv) {
  constexpr std::string_view kFlag = "--token";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* value = nullptr;
    // A "--token" in last place has no value to hide; the bound keeps the read inside the
    // arguments.
    if (arg == kFlag && i + 1 < argc) {
      value = argv[i + 1];
    } else if (arg.size() > kFlag.size() && arg.starts_with(kFlag) && arg[kFlag.size()] == '=') {
      // For a bare "--token=" this points at the terminating zero, so the fill below writes
      // nothing.
      value = argv[i] + kFlag.size() + 1;
    }
    if (value != nullptr) std::memset(value, 'x', std::strlen(value));
  }
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c". If a name occurs
    // twice, emplace keeps the first entry.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// Fields are listed by hand, so a new one stays out of the dump until it is added here; decide
// then whether it needs redacting. The token is replaced by a constant, which hides even whether
// it was set, while the e-mail is written as it is.
gear::encoding::json::Value RedactedConfigJSON(const CliConfig& config) {
  gear::encoding::json::Value region = gear::encoding::json::Value::object();
  region["Region"] = config.Region.Region;
  region["GrpcEndpoint"] = config.Region.GrpcEndpoint;
  region["Insecure"] = config.Region.Insecure;
  region["MetricsEndpoint"] = config.Region.MetricsEndpoint;
  region["LogsEndpoint"] = config.Region.LogsEndpoint;

  gear::encoding::json::Value out = gear::encoding::json::Value::object();
  out["Listen"] = config.Listen;
  out["EnableMd5Support"] = config.EnableMd5Support;
  out["Md5ListenInterface"] = config.Md5ListenInterface;
  out["Email"] = config.Email;
  out["Token"] = "REDACTED";
  out["CompanyID"] = config.CompanyID;
  out["SiteID"] = config.SiteID;
  out["Region"] = std::move(region);
  out["Target"] = config.Target;
  out["Insecure"] = config.Insecure;
  out["Multi"] = config.Multi;
  out["LogLevel"] = config.LogLevel;
  out["HumanLogs"] = config.HumanLogs;
  out["LogExportURL"] = gear::redact::URL(config.LogExportURL);
  out["DisableLogExport"] = config.DisableLogExport;
  out["MetricsPort"] = config.MetricsPort;
  out["MetricsAddr"] = config.MetricsAddr;
  out["MetricsExportURL"] = gear::redact::URL(config.MetricsExportURL);
  out["Version"] = config.Version;
  return out;
}

std::string ErrorLine(const std::string& message) {
  return std::string(kProgramName) + ": error: " + message + "\n";
}

// Moves an endpoint to the chosen region only while it still equals the default region's. With
// another region and no --target, Target becomes that region's GrpcEndpoint; a custom target
// stays. A default endpoint typed out explicitly looks the same as an untouched one and is moved
// too.
void ApplyRegionRule(CliConfig& config) {
  const RegionConfig& def = DEFAULT_REGION_CONFIG();
  const RegionConfig& region = config.Region;
  if (config.Target == def.GrpcEndpoint && region.GrpcEndpoint != config.Target) {
    config.Target = region.GrpcEndpoint;
    // Travels with the target, so here the region's value replaces what --insecure set.
    config.Insecure = region.Insecure;
  }
  if (config.MetricsExportURL == def.MetricsEndpoint &&
      region.MetricsEndpoint != def.MetricsEndpoint) {
    config.MetricsExportURL = region.MetricsEndpoint;
  }
  if (config.LogExportURL == def.LogsEndpoint && region.LogsEndpoint != def.LogsEndpoint) {
    config.LogExportURL = region.LogsEndpoint;
  }
}

ParseResult ParseCommandLine(const std::vector<std::string>& args, const Environment& env,
                             const CliVars& vars) {
  // Defaults go in before the options are bound, since CLI11 writes to a bound field only when its
  // option is given.
  CliConfig cfg;
  cfg.Listen = SplitList(vars.at("default_term_listen"));
  cfg.Region = NewRegionConfig(vars.at("default_region"));
  cfg.Target = vars.at("default_target");
  cfg.LogExportURL = vars.at("default_logs_export");
  cfg.MetricsExportURL = vars.at("default_metrics_export");

  CLI::App app("Relays BGP sessions from routers to the Halvex cloud.", kProgramName);
  std::map<const CLI::Option*, OptionExtras> extras;
  auto with = [&extras](CLI::Option* opt, std::string env, bool required = false) {
    extras[opt] = OptionExtras{std::move(env), required};
    return opt;
  };

  // One argument per flag, split at commas, and the flag may be repeated: "--listen a,b --listen
  // c" gives three addresses, which replace the defaults.
  app.add_option("--listen", cfg.Listen, "Listen addresses(es) to bind to")
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->default_str(vars.at("default_term_listen"));
  with(app.add_flag("--enable-md5-support", cfg.EnableMd5Support,
                    "Enable MD5 password support (requires root)"),
       "HALVEX_ENABLE_MD5");
  app.add_option("--md5-listen-interface", cfg.Md5ListenInterface,
                 "Network interface to capture connection attempts on")
      ->capture_default_str();
  with(app.add_option("--email", cfg.Email, "Halvex API e-mail"), "HALVEX_API_EMAIL", true);
  with(app.add_option("--token", cfg.Token,
                      "Halvex API token (prefer HALVEX_API_TOKEN: command lines are visible to "
                      "other users)"),
       "HALVEX_API_TOKEN", true);
  with(app.add_option("--company-id", cfg.CompanyID, "Company ID (internal debugging only)")
           ->capture_default_str(),
       "HALVEX_COMPANY_ID");
  with(app.add_option("--site-id", cfg.SiteID,
                      "Halvex site ID to look devices up in (default means any site)")
           ->capture_default_str(),
       "HALVEX_SITE");
  // A callback, because one name fills the whole region structure. Its endpoints reach the target
  // and export URLs only through ApplyRegionRule.
  with(app.add_option_function<std::string>(
              "--region", [&cfg](const std::string& name) { (void)cfg.Region.UnmarshalText(name); },
              "Halvex environment/region")
           ->default_str(vars.at("default_region")),
       "HALVEX_REGION");
  app.add_option("--target", cfg.Target, "Target for proxied BGP sessions (overrides region)")
      ->default_str(vars.at("default_target"));
  app.add_flag("--insecure", cfg.Insecure, "Connect over insecure HTTP to the target");
  app.add_option("--multi", cfg.Multi, "Multiplex N client connections over 1 gRPC connection")
      ->capture_default_str();
  app.add_option("--log-level", cfg.LogLevel, "Log level")->capture_default_str();
  app.add_flag("--human-logs", cfg.HumanLogs, "Enable human-readable logs");
  app.add_option("--log-export-url", cfg.LogExportURL, "URL to export logs to")
      ->default_str(vars.at("default_logs_export"));
  app.add_flag("--disable-log-export", cfg.DisableLogExport, "Disable log export to Halvex");
  app.add_option("--metrics-port", cfg.MetricsPort, "Metrics endpoint port")->capture_default_str();
  app.add_option("--metrics-addr", cfg.MetricsAddr, "Metrics endpoint bind address")
      ->capture_default_str();
  app.add_option("--metrics-export-url", cfg.MetricsExportURL, "URL to export metrics to")
      ->default_str(vars.at("default_metrics_export"));
  app.set_version_flag("--version", vars.at("version"), "Show version information");
  app.formatter(std::make_shared<UsageFormatter>(&extras));

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version requests as exceptions too, with exit code 0; app.exit then
    // writes their text to the streams.
    if (e.get_exit_code() == 0) {  // --help or --version
      std::ostringstream out, err;
      app.exit(e, out, err);
      return Exit(0, out.str(), err.str());
    }
    return Exit(kExitUsage, "", ErrorLine(e.what()));
  }

  // A variable applies only to an option not given on the command line; an empty variable
  // counts as unset. Options are visited in declaration order, so the first bad one is reported.
  for (const CLI::Option* listed : app.get_options()) {
    auto it = extras.find(listed);
    if (it == extras.end() || it->second.env.empty() || listed->count() > 0) continue;
    auto var = env.find(it->second.env);
    if (var == env.end() || var->second.empty()) continue;
    // The loop holds const pointers; the lookup by name gives the mutable option that adding a
    // result needs.
    CLI::Option* opt = app.get_option(listed->get_name());
    try {
      // Adding the result also raises the option's count, which is how a variable satisfies the
      // required check below. Parsing is already over, so the callback must be run by hand to
      // convert the text and store it.
      opt->add_result(var->second);
      opt->run_callback();
    } catch (const CLI::ParseError& e) {
      // Names the variable rather than the option, and uses the failure status instead of the
      // usage one, so a bad HALVEX_SITE can be told from a bad --site-id.
      return Exit(kExitFailure, "", ErrorLine(it->second.env + ": " + e.what()));
    }
  }
  for (const CLI::Option* listed : app.get_options()) {
    auto it = extras.find(listed);
    // With both credentials absent only --email is reported, as it is declared before --token.
    if (it != extras.end() && it->second.required && listed->count() == 0) {
      return Exit(kExitUsage, "", ErrorLine(listed->get_name() + " is required"));
    }
  }

  if (auto err = cfg.Validate()) return Exit(kExitUsage, "", ErrorLine(err.Message()));
  // Must follow the environment pass, or a region from HALVEX_REGION would not reach the
  // endpoints.
  ApplyRegionRule(cfg);
  ParseResult result;
  // The options are bound to the fields of cfg, so no option callback may run after this move.
  result.config = std::move(cfg);
  return result;
}

}  // namespace peerway::agent
