/*
 * Picks a named profile from the environment, turns it into launcher options and runs Launch with
 * them. A profile may also carry an override, which runs after Launch and installs a provider with
 * another exporter. LastConfig links the two steps: the validation hook stores the final Config
 * there during Launch, and the override and the closing log line get it from there. The hook must
 * therefore be set before Launch. One entry point returns errors to the caller; the other logs
 * them and falls back to a noop provider.
 */
#include "gear/otel/otel.h"

#include <errno.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "gear/otel/exporters.h"
#include "gear/version/build_info.h"

#ifndef GEAR_OTEL_HONEYCOMB_DEFAULT_ENDPOINT
// A build definition may replace this. It has no scheme, so TracesURL adds one according to the
// insecure flag, which the honeycomb profile sets to false.
#define GEAR_OTEL_HONEYCOMB_DEFAULT_ENDPOINT "otel.peerway.example:443"
#endif

namespace gear::otel {
namespace {

using errors::Error;
using errors::Result;

constexpr const char* kProfileVar = "GEAR_OTEL_PROFILE";
constexpr const char* kHoneycombKeyVar = "GEAR_OTEL_HONEYCOMB_API_KEY";
constexpr const char* kSampleRateVar = "GEAR_OTEL_TRACE_SAMPLE_RATE";
constexpr const char* kZipkinDefaultEndpoint = "http://localhost:9411/api/v2/spans";
constexpr auto kOverrideShutdownDeadline = std::chrono::seconds(1);
// Empty: the "gear" profile is the default.
constexpr const char* kDefaultProfileName = "";

// Folds an unset variable into an empty string; EnvPresent is for the places where the two differ.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool EnvPresent(const char* name) { return std::getenv(name) != nullptr; }

using GetOptionsFunc = std::function<Result<std::vector<Option>>(const logger::Logger&)>;
using OverrideFunc =
    std::function<Result<ShutdownFunc>(const logger::Logger&, const Config&, ShutdownFunc)>;

// getOptions runs before Launch and supplies its options. override runs only after Launch has
// succeeded; it receives the launcher's shutdown function and returns the one to use instead, so
// it has to call the one it was given.
struct profile {
  std::string name;
  GetOptionsFunc getOptions;
  OverrideFunc override;  // may be absent
};

// Installs a tracer provider that batches spans to `exporter`, with the final configuration's
// resource and sampler. The shutdown calls `previous`, then flushes and stops the provider within
// one shared deadline.
ShutdownFunc InstallExportingProvider(const Config& cfg, std::shared_ptr<SpanExporter> exporter,
                                      ShutdownFunc previous) {
  // cfg.resource is merged last so that the configured attributes win over the environment's.
  auto provider =
      TracerProvider::New({cfg.Sampler,
                           Resource::FromEnvironment().Merge(cfg.resource),
                           {std::make_shared<BatchSpanProcessor>(std::move(exporter))}});
  SetTracerProvider(provider);
  return [previous = std::move(previous), provider] {
    // The launcher's shutdown runs first under its own 5 s limit; the 1 s deadline here starts
    // only after it returns, so the two can take about 6 s together.
    if (previous) previous();
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), kOverrideShutdownDeadline);
    if (Error e = provider->Shutdown(ctx)) Handle(e);
    cancel();
  };
}

const std::map<std::string, profile>& Profiles() {
  // Never deleted, so the references that SelectProfile hands out stay valid for the whole run.
  static const auto* table = new std::map<std::string, profile>{
      {"gear",
       {"gear",
        [](const logger::Logger&) -> Result<std::vector<Option>> {
          std::vector<Option> o = {WithDefaultExporterEndpoint("http://127.0.0.1:26000")};
          // A variable that is present at all (even empty) is the operator's choice.
          if (!EnvPresent("OTEL_EXPORTER_OTLP_INSECURE") &&
              !EnvPresent("OTEL_EXPORTER_OTLP_TRACES_INSECURE")) {
            // Options are applied after the environment, so adding this unconditionally would
            // overwrite the operator's variable. The flag affects only an endpoint without a
            // scheme; the default endpoint above already has one.
            o.push_back(WithExporterInsecure(true));
          }
          return o;
        },
        nullptr}},
      {"disabled",
       {"disabled",
        [](const logger::Logger&) -> Result<std::vector<Option>> {
          // The endpoints are cleared because Launch has already read them from the environment by
          // the time this runs. With traces off Launch builds no provider, and the noop one
          // installed earlier stays. Options of the caller come later and can still turn things on
          // again.
          return std::vector<Option>{WithExporterEndpoint(""), WithTracesEnabled(false),
                                     WithTracesExporterEndpoint(""), WithMetricsEnabled(false),
                                     WithMetricsExporterEndpoint("")};
        },
        nullptr}},
      {"honeycomb",
       {"honeycomb",
        [](const logger::Logger&) -> Result<std::vector<Option>> {
          std::string key = Getenv(kHoneycombKeyVar);
          // The error makes ConfigureOpenTelemetryWithErrors fall back to the disabled profile's
          // options, so a missing key does not stop the program.
          if (key.empty()) return errors::Errorf("{} is missing", kHoneycombKeyVar);
          // The explicit false overrides the insecure variables, so an endpoint without a scheme
          // gets https and the API key is not sent in plain text to it.
          return std::vector<Option>{WithHoneycomb(key), WithExporterInsecure(false)};
        },
        nullptr}},
      {"stdout",
       {"stdout",
        [](const logger::Logger&) -> Result<std::vector<Option>> {
          // TracesURL maps this value to an empty URL, so Launch adds no OTLP exporter for it and
          // the override below supplies the stdout one.
          return std::vector<Option>{WithExporterEndpoint("stdout://")};
        },
        [](const logger::Logger&, const Config& cfg,
           ShutdownFunc previous) -> Result<ShutdownFunc> {
          return InstallExportingProvider(cfg, NewStdoutExporter(), std::move(previous));
        }}},
      {"zipkin",
       {"zipkin",
        [](const logger::Logger&) -> Result<std::vector<Option>> { return std::vector<Option>{}; },
        [](const logger::Logger&, const Config& cfg,
           ShutdownFunc previous) -> Result<ShutdownFunc> {
          std::string url = Getenv("GEAR_OTEL_ZIPKIN_ENDPOINT");
          if (url.empty()) url = kZipkinDefaultEndpoint;
          if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            return errors::Errorf("zipkin endpoint must be an http or https URL");
          }
          return InstallExportingProvider(cfg, NewZipkinExporter(url), std::move(previous));
        }}},
  };
  return *table;
}

// An unknown name selects "disabled", not the default, so a misspelled profile does not send spans
// somewhere unexpected. An unset or empty variable leads to the default profile.
const profile& SelectProfile(const logger::Logger& log) {
  const auto& table = Profiles();
  std::string name = Getenv(kProfileVar);
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (!name.empty()) {
    log.Warn().Msgf("invalid {} value '{}'", kProfileVar, name);
    return table.at("disabled");
  }
  if (auto it = table.find(kDefaultProfileName); it != table.end()) return it->second;
  return table.at("gear");
}

// The base name of the program as invoked.
std::string ExecutableName() {
  std::string path = program_invocation_name != nullptr ? program_invocation_name : "";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept.
  // "/usr/bin/app" has its last slash at 8 and gives "app".
  return path.substr(path.rfind('/') + 1);
}

// These options come first in the list, so the profile and the caller can override them, but they
// themselves override the environment: the log level and propagators set here replace those from
// OTEL_LOG_LEVEL and OTEL_PROPAGATORS.
std::vector<Option> CommonOptions(const logger::Logger& log) {
  std::vector<Option> o;
  o.push_back(WithResourceAttributes({{"telemetry.sdk.name", std::string("gearotel")},
                                      {"process.executable.name", ExecutableName()}}));
  o.push_back(WithLogLevel("info"));
  // Only the adapter's records pass through the sampler, because otel errors can repeat for as
  // long as an exporter fails. Messages written to log directly are not affected by it.
  auto adapter = std::make_shared<LoggerAdapter>(
      "gearotel", log.Sample(logger::NewBurstSampler(10, std::chrono::minutes(5),
                                                     logger::NewBasicSampler(1000))));
  o.push_back(WithLogger(adapter));
  SetDefaultLauncherLogger(adapter);
  // The handler holds its own reference to the adapter, since it can be called long after this
  // function has returned.
  o.push_back(WithErrorHandler([adapter](const Error& err) { adapter->Handle(err); }));
  o.push_back(WithPropagators({"b3", "tracecontext", "baggage"}));
  if (std::string v = version::NewBuildInfo().Version; !v.empty()) {
    o.push_back(WithServiceVersion(v));
  }
  // An unset or unreadable variable means off, although Config starts with metrics on.
  o.push_back(WithMetricsEnabled(ParseBool(Getenv("OTEL_METRICS_ENABLED")).value_or(false)));
  if (std::string rate = Getenv(kSampleRateVar); !rate.empty()) {
    std::string_view digits = rate;
    // from_chars does not accept a plus sign, so one is removed: "+10" gives 10.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be one number that fits in 64 bits: "10x" stops early, "+" leaves no
    // digits and an oversized value sets ec. A rejected rate adds no sampler, so every span is
    // sampled unless another option sets one.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        digits.front() == '+') {
      log.Warn().Msgf("ignoring invalid sampling rate {}={}", kSampleRateVar, rate);
    } else {
      o.push_back(WithSampler(NewDeterministicSampler(n)));
    }
  }
  return o;
}

std::mutex g_last_mu;
// Hold g_last_mu for as long as the returned reference is in use; LastConfiguration hands out a
// copy for that reason.
std::optional<Config>& LastConfig() {
  static auto* last = new std::optional<Config>();
  return *last;
}

}  // namespace

std::optional<Config> LastConfiguration() {
  std::lock_guard<std::mutex> lock(g_last_mu);
  return LastConfig();
}

// The endpoint variable is read when the option is created, not when it is applied. Headers with
// other names stay in place.
Option WithHoneycomb(const std::string& apiKey) {
  std::string endpoint = Getenv("GEAR_OTEL_HONEYCOMB_ENDPOINT");
  if (endpoint.empty()) endpoint = GEAR_OTEL_HONEYCOMB_DEFAULT_ENDPOINT;
  return [endpoint, apiKey](Config& c) {
    c.ExporterEndpoint = endpoint;
    c.Headers["x-otlp-version"] = "0.19.0";
    c.Headers["x-honeycomb-team"] = apiKey;
  };
}

void LoggerAdapter::Debugf(const std::string& msg) { log_.Debug().Msg(msg); }

// Logs at error level and returns, so a condition that otel calls fatal does not end the program.
void LoggerAdapter::Fatalf(const std::string& msg) {
  log_.Error().Msg(name_ +
                   ": treating the following as a regular error, but it was logged by otel as a "
                   "FATAL. See the README, section \"Tracing\", for what to report.");
  log_.Error().Msg(msg);
}

void LoggerAdapter::Handle(const Error& err) const { log_.Error().Err(err).Msg("otel error"); }

Result<ShutdownFunc> ConfigureOpenTelemetryWithErrors(const std::vector<Option>& options,
                                                      const logger::Logger& parent) {
  logger::Logger log = parent.With().Str("component", "gearotel").Logger();
  // Only the exact text "true" counts, unlike the forms ParseBool takes. On this path Launch gets
  // the caller's options alone: no profile, no common options and no reset of LastConfig.
  if (Getenv("GEAR_OTEL_SKIP_GEAR_INIT") == "true") {
    log.Info().Msg("skipping gear initialization path");
    return Launch(options);
  }
  log.Debug().Msg("using gear initialization path");
  // Launch leaves the current provider in place when traces are off, so without this a provider
  // from an earlier setup would keep running under the disabled profile.
  SetTracerProvider(TracerProvider::NewNoop());
  {
    std::lock_guard<std::mutex> lock(g_last_mu);
    LastConfig().reset();
  }
  // The hook stays installed after this function returns, so a later direct Launch is recorded
  // too. It runs before the propagators and the URL are checked, so LastConfig can also describe a
  // launch that then failed.
  SetConfigValidationHook([log](const Config& c) -> Error {
    {
      std::lock_guard<std::mutex> lock(g_last_mu);
      LastConfig() = c;
    }
    if (c.ServiceName.empty()) log.Warn().Msg("service name is missing");
    return {};
  });

  const profile& p = SelectProfile(log);
  log.Debug().Msgf("selected profile '{}'", p.name);
  auto profile_options = p.getOptions(log);
  if (!profile_options.ok()) {
    log.Warn()
        .Err(profile_options.err())
        .Msgf("configuration error for profile '{}', disabling otel", p.name);
    // Only the options are swapped; p still names the selected profile in the log line at the end.
    profile_options = Profiles().at("disabled").getOptions(log);
    if (!profile_options.ok()) {
      return errors::Wrapf(profile_options.err(),
                           "disabled profile failed, could not configure otel");
    }
  }

  // Later entries win, which gives this rising order: environment, common options, profile,
  // caller. The two last options only fill a gap: a name from OTEL_SERVICE_NAME or the caller
  // stays, otherwise the build's service name is used, and "unknown" if that is empty too.
  std::vector<Option> all = CommonOptions(log);
  for (auto& o : *profile_options) all.push_back(std::move(o));
  all.insert(all.end(), options.begin(), options.end());
  all.push_back(WithServiceNameIfEmpty(version::NewBuildInfo().Service));
  all.push_back(WithServiceNameIfEmpty("unknown"));

  auto shutdown = Launch(all);
  if (!shutdown.ok()) return shutdown.err();
  Config final_config = LastConfiguration().value_or(Config{});
  ShutdownFunc fn = std::move(shutdown).value();
  if (p.override) {
    // fn is passed as a copy, and the result replaces it, so the override's function becomes the
    // single one that the caller runs.
    auto replaced = p.override(log, final_config, fn);
    if (!replaced.ok()) {
      log.Error().Err(replaced.err()).Msg("profile config override failed");
      return replaced.err();
    }
    fn = std::move(replaced).value();
  }
  log.Info().Msgf("profile:{} service:{} version:{} traces:{} metrics:{} sampler:{}", p.name,
                  final_config.ServiceName, final_config.ServiceVersion, final_config.TracesEnabled,
                  final_config.MetricsEnabled,
                  final_config.Sampler ? final_config.Sampler->Description() : "none");
  return ShutdownFunc([log, fn] {
    log.Info().Msg("shutting down");
    fn();
  });
}

ShutdownFunc ConfigureOpenTelemetry(const std::vector<Option>& options, const logger::Logger& log) {
  auto shutdown = ConfigureOpenTelemetryWithErrors(options, log);
  if (shutdown.ok()) return std::move(shutdown).value();
  log.With()
      .Str("component", "gearotel")
      .Logger()
      .Warn()
      .Err(shutdown.err())
      .Msg("otel configuration error, disabling otel.");
  // An override can fail after Launch has installed its provider, for example on a bad zipkin URL,
  // so the noop provider is put back here. The empty function lets callers run the shutdown
  // without a check.
  SetTracerProvider(TracerProvider::NewNoop());
  return [] {};
}

}  // namespace gear::otel
