#pragma once

// Propagators carry a span context and baggage across process boundaries in text headers:
// "b3" (the single "b3" header on injection; the single or the multiple X-B3-* headers on
// extraction), "b3multi" (the X-B3-* headers), "tracecontext" (W3C traceparent and tracestate)
// and "baggage" (W3C baggage). Extraction never fails: malformed headers are ignored and what was
// known before is kept. Propagators are immutable and thread-safe.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gear/otel/trace.h"

namespace gear::otel {

// Header-like text pairs. Get must treat keys case-insensitively.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// A carrier over a map; keys are kept in lower case.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(const std::map<std::string, std::string>& headers);
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  const std::map<std::string, std::string>& Headers() const { return headers_; }

 private:
  std::map<std::string, std::string> headers_;
};

struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // the ";..." metadata as received, without the first ';'
  bool operator==(const BaggageMember&) const = default;
};
using Baggage = std::vector<BaggageMember>;

// What travels with a request.
struct PropagationContext {
  SpanContext span;
  Baggage baggage;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const PropagationContext& ctx, TextMapCarrier& carrier) const = 0;
  // `ctx` updated with what the carrier holds.
  virtual PropagationContext Extract(const TextMapCarrier& carrier,
                                     PropagationContext ctx) const = 0;
};
using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// "b3", "b3multi", "tracecontext", "baggage", or "none" (a propagator that does nothing);
// nothing for any other name.
PropagatorPtr NewPropagator(std::string_view name);
// Injects with each in order; extracts with each in order, later ones overriding earlier ones.
PropagatorPtr NewCompositePropagator(std::vector<PropagatorPtr> propagators);

// The header parsers behind the propagators (nothing when malformed).
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::optional<SpanContext> ParseB3Single(std::string_view value);
std::optional<Baggage> ParseBaggage(std::string_view value);
std::string FormatBaggage(const Baggage& baggage);

// The process-wide propagator (one that does nothing until set).
void SetTextMapPropagator(PropagatorPtr propagator);
PropagatorPtr GetTextMapPropagator();

}  // namespace gear::otel
