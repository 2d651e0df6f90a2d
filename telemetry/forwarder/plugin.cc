/*
 * Maps configuration names to factories for the built-in inputs and outputs; each factory call
 * makes a new, separate plugin object.
 */
#include "telemetry/forwarder/plugin.h"

#include "telemetry/forwarder/inputs.h"
#include "telemetry/forwarder/outputs.h"

namespace telemetry::forwarder {

const Plugins& BuiltinPlugins() {
  // Built on the first call, and only once even if several threads make it together.
  static const Plugins kPlugins = [] {
    Plugins p;
    p.inputs["prometheus"] = [] { return std::make_unique<PrometheusInput>(); };
    p.inputs["cpu"] = [] { return std::make_unique<CpuInput>(); };
    p.inputs["mem"] = [] { return std::make_unique<MemInput>(); };
    p.outputs["http"] = [] { return std::make_unique<HttpOutput>(); };
    p.outputs["opentsdb"] = [] { return std::make_unique<OpenTSDBOutput>(); };
    return p;
  }();
  return kPlugins;
}

}  // namespace telemetry::forwarder
