#pragma once

// The forwarding engine: gathers every input on its interval (after a random delay of up to
// `collection_jitter`), stamps the metrics with the gathering time rounded to the precision, adds
// the global tags they lack, and keeps them in one bounded buffer per output. Every
// `flush_interval`, and at once whenever a full batch is waiting, it writes batches of up to
// `metric_batch_size`; a batch whose write fails stays buffered for the next flush.
//
// Threads: Run's caller flushes; each input gathers on a thread of its own ("fwd-<input>"),
// started and joined by Run. The Agent owns its plugins; Run is called once.

#include <memory>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "telemetry/forwarder/buffer.h"
#include "telemetry/forwarder/config.h"
#include "telemetry/forwarder/diagnostics.h"

namespace telemetry::forwarder {

class Agent {
 public:
  // Checks and completes the configuration (host name and "host" tag) and initialises every
  // plugin; any fault is an error and no engine is made.
  static gear::errors::Result<std::unique_ptr<Agent>> New(Config config, Diagnostics diag);
  ~Agent();

  // Gathers and flushes until ctx ends, then returns ctx's error. Metrics still buffered then
  // are dropped.
  gear::errors::Error Run(const gear::sync::Context& ctx);

  const Config& config() const { return config_; }
  const Diagnostics& diagnostics() const { return diag_; }
  // The buffer of the i-th output.
  const Buffer& OutputBuffer(std::size_t i) const;

 private:
  struct OutputState;
  Agent(Config config, Diagnostics diag);
  void GatherLoop(const gear::sync::Context& ctx, RunningInput& in);
  void Gather(const gear::sync::Context& ctx, RunningInput& in);
  // Writes batches while at least `min` metrics wait (1: everything), stopping at a failure.
  void Flush(const gear::sync::Context& ctx, std::size_t min);

  Config config_;
  Diagnostics diag_;
  std::vector<std::unique_ptr<OutputState>> outputs_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telemetry::forwarder
