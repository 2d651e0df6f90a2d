/*
 * Reaches a sampling decision either as a constant or by comparing part of the trace ID with a
 * fixed bound. DeterministicSampler picks one of these samplers when it is built, delegates each
 * decision to it and adds its rate to the sampled results. Nothing changes after construction, so
 * calls need no lock.
 */
#include "gear/otel/sampler.h"

#include <fmt/format.h>

#include <cmath>

namespace gear::otel {
namespace {

class FixedSampler final : public Sampler {
 public:
  FixedSampler(SamplingDecision decision, std::string description)
      : decision_(decision), description_(std::move(description)) {}
  SamplingResult ShouldSample(const SamplingParameters&) const override { return {decision_, {}}; }
  std::string Description() const override { return description_; }

 private:
  SamplingDecision decision_;
  std::string description_;
};

class RatioSampler final : public Sampler {
 public:
  // Expects a fraction strictly between 0 and 1, which TraceIdRatioBased ensures. For example,
  // 0.25 gives a bound of 2^61.
  explicit RatioSampler(double fraction)
      : upper_bound_(static_cast<std::uint64_t>(fraction * 9223372036854775808.0)),
        description_(fmt::format("TraceIDRatioBased{{{}}}", fraction)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    const auto& b = p.trace_id.Bytes();
    std::uint64_t low = 0;
    // Byte 8 ends up most significant. The later shift leaves 63 bits, the same scale as the
    // bound.
    for (int i = 8; i < 16; ++i) low = low << 8 | b[i];
    return {
        (low >> 1) < upper_bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
        {}};
  }
  std::string Description() const override { return description_; }

 private:
  std::uint64_t upper_bound_;
  std::string description_;
};

}  // namespace

SamplerPtr AlwaysSample() {
  // Built once, on the first call, and shared by later callers.
  static const SamplerPtr s =
      std::make_shared<FixedSampler>(SamplingDecision::kRecordAndSample, "AlwaysOnSampler");
  return s;
}

SamplerPtr NeverSample() {
  static const SamplerPtr s =
      std::make_shared<FixedSampler>(SamplingDecision::kDrop, "AlwaysOffSampler");
  return s;
}

SamplerPtr TraceIdRatioBased(double fraction) {
  // NaN fails this comparison too and so samples everything.
  if (!(fraction < 1)) return AlwaysSample();
  if (!(fraction > 0)) return NeverSample();
  return std::make_shared<RatioSampler>(fraction);
}

// A rate of 4 becomes the fraction 0.25; rates of 1 or less never reach the division, so zero
// cannot divide.
DeterministicSampler::DeterministicSampler(std::int64_t rate)
    : sampleRate(rate),
      innerSampler(rate <= 0   ? NeverSample()
                   : rate == 1 ? AlwaysSample()
                               : TraceIdRatioBased(1.0 / static_cast<double>(rate))),
      sampleRateAttribute("SampleRate", AttributeValue(rate)) {}

SamplingResult DeterministicSampler::ShouldSample(const SamplingParameters& p) const {
  SamplingResult r = innerSampler->ShouldSample(p);
  // Dropped results stay without attributes.
  if (r.decision == SamplingDecision::kRecordAndSample) r.attributes.insert(sampleRateAttribute);
  return r;
}

std::string DeterministicSampler::Description() const {
  return fmt::format("DeterministicSampler(1/{})", sampleRate);
}

std::shared_ptr<DeterministicSampler> NewDeterministicSampler(std::int64_t rate) {
  return std::make_shared<DeterministicSampler>(rate);
}

}  // namespace gear::otel
