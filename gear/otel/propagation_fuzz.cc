// Feeds header values to the propagators' extractors. Input lines, in order: traceparent,
// tracestate, b3, X-B3-TraceId, X-B3-SpanId, X-B3-Sampled, baggage. Whatever is extracted must
// survive injection and extraction again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gear/otel/propagation.h"

using gear::otel::MapCarrier;
using gear::otel::NewCompositePropagator;
using gear::otel::NewPropagator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kHeaders[] = {"traceparent", "tracestate",   "b3",     "x-b3-traceid",
                                   "x-b3-spanid", "x-b3-sampled", "baggage"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  MapCarrier carrier;
  for (const char* header : kHeaders) {
    std::size_t nl = in.find('\n');
    std::string_view value = in.substr(0, nl);
    // An empty line leaves its header unset, so "\n\nvalue" tests b3 alone.
    if (!value.empty()) carrier.Set(header, std::string(value));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  // The order matters for the comparison below: both b3 and traceparent are injected, and
  // tracecontext must extract last, or the b3 span, which has no trace state, would replace its
  // result.
  auto all = NewCompositePropagator(
      {NewPropagator("b3"), NewPropagator("tracecontext"), NewPropagator("baggage")});
  gear::otel::PropagationContext got = all->Extract(carrier, {});

  MapCarrier out;
  all->Inject(got, out);
  gear::otel::PropagationContext again = all->Extract(out, {});
  // An invalid span is skipped because Inject writes no span headers for it.
  if (got.span.IsValid() &&
      (again.span.trace_id != got.span.trace_id || again.span.span_id != got.span.span_id ||
       again.span.sampled != got.span.sampled || again.span.trace_state != got.span.trace_state)) {
    std::abort();
  }
  // Baggage is compared even when empty, so a round trip may not invent members either. Aborting
  // is how the fuzzer learns of a failure.
  if (again.baggage != got.baggage) std::abort();
  return 0;
}
