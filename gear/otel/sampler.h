#pragma once

// Samplers decide, when a span starts, whether it is recorded and exported. They are shared by
// every thread that starts spans: ShouldSample is const and thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gear/otel/trace.h"

namespace gear::otel {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  const SpanContext* parent = nullptr;  // the parent's context, null for a root span
  TraceId trace_id;
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const Attributes* attributes = nullptr;  // the attributes given at start, may be null
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  Attributes attributes;  // added to the span when it is recorded
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};
using SamplerPtr = std::shared_ptr<const Sampler>;

SamplerPtr AlwaysSample();  // "AlwaysOnSampler"
SamplerPtr NeverSample();   // "AlwaysOffSampler"
// Samples a fraction of traces decided by the trace ID alone: the low 8 bytes, read big-endian
// and shifted right by one, below fraction * 2^63. Every service using the same fraction keeps
// the same traces. Fractions >= 1 sample all, <= 0 none. "TraceIDRatioBased{<fraction>}".
SamplerPtr TraceIdRatioBased(double fraction);

// Keeps one trace in `sampleRate` by trace ID (rate <= 0: none, 1: all) and marks every sampled
// span with the attribute "SampleRate" = rate, so back ends can weight what they receive. The
// parent's decision is not consulted.
class DeterministicSampler final : public Sampler {
 public:
  explicit DeterministicSampler(std::int64_t rate);
  SamplingResult ShouldSample(const SamplingParameters& p) const override;
  // "DeterministicSampler(1/<rate>)".
  std::string Description() const override;

 private:
  std::int64_t sampleRate;
  SamplerPtr innerSampler;
  std::pair<std::string, AttributeValue> sampleRateAttribute;
};

std::shared_ptr<DeterministicSampler> NewDeterministicSampler(std::int64_t rate);

}  // namespace gear::otel
