/*
 * Turns environment variables and a list of options into one Config, and that Config into an
 * installed trace pipeline. Options are closures that edit the Config, applied in list order on
 * top of what ApplyEnvironment read, so the last writer of a field wins. Launch then derives the
 * resource, runs the validation hook, builds the propagators and the provider, and installs them
 * at the end. The default logger and the hook are process-wide state behind one mutex; Launch
 * copies them, so they must be set before it runs.
 */
#include "gear/otel/launcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "gear/otel/exporters.h"
#include "gear/otel/propagation.h"
#include "gear/otel/text.h"

namespace gear::otel {
namespace {

using errors::Error;

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The first variable that is set and not empty.
std::optional<std::string> FirstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = Env(n); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Header values from "k=v,k2=v2". Members that do not make a valid HTTP header (a key that is
// not a token, a control character in a value) are skipped: a newline would let a variable add
// headers of its own.
std::map<std::string, std::string> ParseHeaders(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : ParseKeyValueList(text)) {
    // The cast keeps bytes from 0x80 up valid: where char is signed they are negative and would
    // count as below 0x20.
    bool printable = std::none_of(value.begin(), value.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
    if (IsToken(key) && printable) out[key] = std::move(value);
  }
  return out;
}

// Fields read through FirstEnv keep their default when the variable is empty, so an empty variable
// cannot erase a setting.
void ApplyEnvironment(Config& c) {
  if (auto v = FirstEnv({"OTEL_SERVICE_NAME"})) c.ServiceName = *v;
  if (auto v = FirstEnv({"OTEL_SERVICE_VERSION"})) c.ServiceVersion = *v;
  if (auto v = FirstEnv({"OTEL_EXPORTER_OTLP_ENDPOINT"})) c.ExporterEndpoint = *v;
  if (auto v = FirstEnv({"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"})) c.TracesExporterEndpoint = *v;
  if (auto v = FirstEnv({"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"})) c.MetricsExporterEndpoint = *v;
  // The general variable comes first and the traces one second, so the traces value wins when both
  // parse. A value that ParseBool rejects changes nothing: general "true" with traces "maybe"
  // stays true.
  for (const char* name : {"OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_TRACES_INSECURE"}) {
    if (auto v = Env(name)) {
      if (auto b = ParseBool(*v)) c.ExporterEndpointInsecure = *b;
    }
  }
  // Merged key by key: a traces header replaces the general one with the same key, and the other
  // general headers stay.
  for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    if (auto v = Env(name)) {
      for (auto& [k, val] : ParseHeaders(*v)) c.Headers[k] = std::move(val);
    }
  }
  // The traces variable is listed first here because FirstEnv stops at the first hit, while the
  // loops above overwrite.
  if (auto v = FirstEnv({"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"})) {
    c.Protocol = *v;
  }
  if (auto v = FirstEnv({"OTEL_PROPAGATORS"})) {
    // The variable replaces the default list instead of adding to it. Blank members are dropped,
    // so "b3, ,baggage" gives two names. Unknown names are kept here and rejected by Launch.
    c.Propagators.clear();
    for (std::string_view name : Split(*v, ',')) {
      if (name = TrimSpace(name); !name.empty()) c.Propagators.emplace_back(name);
    }
  }
  if (auto v = FirstEnv({"OTEL_LOG_LEVEL"})) c.LogLevel = *v;
}

struct LauncherGlobals {
  std::mutex mu;
  std::shared_ptr<LauncherLogger> logger;               // guarded by mu
  std::function<Error(const Config&)> validation_hook;  // guarded by mu
};

// Created on first use and never deleted, so the mutex stays usable while static objects are being
// destroyed. Take mu before touching the other fields.
LauncherGlobals& LG() {
  static LauncherGlobals* g = new LauncherGlobals();
  return *g;
}

// Used when neither the options nor the globals give a logger, so Launch can call log without a
// null check.
class NullLauncherLogger final : public LauncherLogger {
 public:
  void Debugf(const std::string&) override {}
  void Fatalf(const std::string&) override {}
};

}  // namespace

// Exact spellings only: "yes", "tRUE" or " true" give nullopt, which lets a caller tell a bad
// value from false and keep its own default.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

// The closures below own their values and copy them into the Config instead of moving them out, so
// the same Option can be applied more than once.
Option WithServiceName(std::string name) {
  return [name = std::move(name)](Config& c) { c.ServiceName = name; };
}
Option WithServiceNameIfEmpty(std::string name) {
  return [name = std::move(name)](Config& c) {
    if (c.ServiceName.empty()) c.ServiceName = name;
  };
}
Option WithServiceVersion(std::string version) {
  return [version = std::move(version)](Config& c) { c.ServiceVersion = version; };
}
Option WithExporterEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Config& c) { c.ExporterEndpoint = endpoint; };
}
Option WithDefaultExporterEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Config& c) { c.DefaultExporterEndpoint = endpoint; };
}
Option WithExporterInsecure(bool insecure) {
  return [insecure](Config& c) { c.ExporterEndpointInsecure = insecure; };
}
// Adds to the headers already there; a key present in both takes the value given here.
Option WithHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](Config& c) {
    for (const auto& [k, v] : headers) c.Headers[k] = v;
  };
}
Option WithTracesEnabled(bool on) {
  return [on](Config& c) { c.TracesEnabled = on; };
}
Option WithTracesExporterEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Config& c) { c.TracesExporterEndpoint = endpoint; };
}
Option WithMetricsEnabled(bool on) {
  return [on](Config& c) { c.MetricsEnabled = on; };
}
Option WithMetricsExporterEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Config& c) { c.MetricsExporterEndpoint = endpoint; };
}
Option WithLogLevel(std::string level) {
  return [level = std::move(level)](Config& c) { c.LogLevel = level; };
}
Option WithLogger(std::shared_ptr<LauncherLogger> logger) {
  return [logger = std::move(logger)](Config& c) { c.Logger = logger; };
}
Option WithErrorHandler(ErrorHandler handler) {
  return [handler = std::move(handler)](Config& c) { c.errorHandler = handler; };
}
// Replaces the whole list, unlike WithHeaders and WithResourceAttributes, which merge.
Option WithPropagators(std::vector<std::string> names) {
  return [names = std::move(names)](Config& c) { c.Propagators = names; };
}
Option WithResourceAttributes(Attributes attrs) {
  return [attrs = std::move(attrs)](Config& c) {
    for (const auto& [k, v] : attrs) c.ResourceAttributes[k] = v;
  };
}
Option WithSampler(SamplerPtr sampler) {
  return [sampler = std::move(sampler)](Config& c) { c.Sampler = sampler; };
}

void SetDefaultLauncherLogger(std::shared_ptr<LauncherLogger> logger) {
  std::lock_guard<std::mutex> lock(LG().mu);
  LG().logger = std::move(logger);
}

void SetConfigValidationHook(std::function<Error(const Config&)> hook) {
  std::lock_guard<std::mutex> lock(LG().mu);
  LG().validation_hook = std::move(hook);
}

errors::Result<std::string> TracesURL(const Config& c) {
  if (!c.TracesExporterEndpoint.empty()) return c.TracesExporterEndpoint;
  std::string endpoint =
      !c.ExporterEndpoint.empty() ? c.ExporterEndpoint : c.DefaultExporterEndpoint;
  if (endpoint.empty() || endpoint == "stdout://") return std::string();
  std::size_t scheme = endpoint.find("://");
  // The insecure flag counts only here: a scheme written in the endpoint decides by itself.
  if (scheme == std::string::npos) {
    endpoint = (c.ExporterEndpointInsecure ? "http://" : "https://") + endpoint;
  } else if (std::string_view s(endpoint.data(), scheme); s != "http" && s != "https") {
    return errors::Errorf("unsupported exporter endpoint scheme {:?}", std::string(s));
  }
  while (endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/v1/traces";
}

errors::Result<ShutdownFunc> Launch(const std::vector<Option>& options) {
  Config c;
  ApplyEnvironment(c);
  for (const auto& o : options) o(c);

  // ResourceAttributes are written last, so an explicit "service.name" attribute beats
  // ServiceName. Empty names are left out, so that they do not hide a name from the environment's
  // resource.
  Attributes own = {{"telemetry.sdk.language", std::string("cpp")}};
  if (!c.ServiceName.empty()) own["service.name"] = c.ServiceName;
  if (!c.ServiceVersion.empty()) own["service.version"] = c.ServiceVersion;
  for (const auto& [k, v] : c.ResourceAttributes) own[k] = v;
  c.resource = Resource::FromEnvironment().Merge(Resource(std::move(own)));

  std::shared_ptr<LauncherLogger> log;
  std::function<Error(const Config&)> hook;
  {
    // Both are copied under the lock and used after its release, so a hook may call
    // SetConfigValidationHook or SetDefaultLauncherLogger without deadlocking on the non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(LG().mu);
    log = c.Logger ? c.Logger : LG().logger;
    hook = LG().validation_hook;
  }
  if (log == nullptr) log = std::make_shared<NullLauncherLogger>();
  if (hook) {
    if (Error e = hook(c)) return errors::Wrapf(e, "invalid configuration");
  }

  std::vector<PropagatorPtr> propagators;
  for (const auto& name : c.Propagators) {
    PropagatorPtr p = NewPropagator(name);
    if (p == nullptr) return errors::Errorf("unsupported propagator {:?}", name);
    propagators.push_back(std::move(p));
  }

  std::shared_ptr<TracerProvider> provider;
  if (c.TracesEnabled) {
    auto url = TracesURL(c);
    if (!url.ok()) return url.err();
    TracerProviderOptions po{c.Sampler, c.resource, {}};
    // With no URL the provider is still created, but without a processor. The protocol is checked
    // only when there is something to export.
    if (!url->empty()) {
      if (c.Protocol != "http/json") {
        return errors::Errorf("unsupported OTLP protocol {:?}: this build exports http/json",
                              c.Protocol);
      }
      po.processors.push_back(
          std::make_shared<BatchSpanProcessor>(NewOtlpHttpExporter(*url, c.Headers)));
      if (c.LogLevel == "debug") log->Debugf(fmt::format("exporting traces to {}", *url));
    }
    provider = TracerProvider::New(std::move(po));
  }
  if (c.MetricsEnabled && c.LogLevel == "debug") {
    log->Debugf("no metric pipeline in this build: launcher metrics stay off");
  }

  // Each error return lies above this line; keep new checks there too, or a failed launch would
  // leave some globals replaced. With traces off provider is null, and the tracer provider
  // installed before stays.
  if (c.errorHandler) SetErrorHandler(c.errorHandler);
  SetTextMapPropagator(NewCompositePropagator(std::move(propagators)));
  if (provider != nullptr) SetTracerProvider(provider);
  // The closure shares ownership of the provider, which keeps it alive until the shutdown function
  // is dropped. The function returns nothing, so a failed shutdown is reported through Handle.
  return ShutdownFunc([provider] {
    if (provider == nullptr) return;
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(5));
    if (Error e = provider->Shutdown(ctx)) Handle(e);
    cancel();
  });
}

}  // namespace gear::otel
