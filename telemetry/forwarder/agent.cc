/*
 * Moves metrics from input plugins to output plugins through one buffer per output. New checks the
 * configuration, initialises the plugins and creates the buffers; Run then starts a GatherLoop
 * thread for each input and does the flushing itself. Gather tags what a plugin produced, adds it
 * to every buffer and signals batch_ready when one holds a full batch, which wakes Run before its
 * deadline. Flush takes batches out, writes them and puts a failed one back. The buffers and that
 * channel are where the threads meet; the configuration is not changed once Run has started.
 */
#include "telemetry/forwarder/agent.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>

#include "gear/sync/chan.h"
#include "gear/sync/thread.h"

namespace telemetry::forwarder {

using gear::errors::Error;
using gear::errors::Errorf;
using gear::sync::Context;

struct Agent::OutputState {
  // Points into config_.Outputs, so that vector must not grow or be replaced while the agent
  // lives.
  RunningOutput* out;
  Buffer buffer;
  std::uint64_t reported_drops = 0;  // used by the flushing thread only
};

struct Agent::Impl {
  // A full batch is waiting: wakes the flushing thread before its interval ends.
  gear::sync::Chan<bool> batch_ready{1};
};

namespace {

// Gives a delay from 0 to max - 1 ticks, so a max of 5 gives 0 to 4. Zero or less returns early,
// since the distribution needs a range that is not reversed. The generator is per thread because
// the gathering threads and the flushing thread all call this without a lock.
Duration Jitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return Duration(std::uniform_int_distribution<std::int64_t>(0, max.count() - 1)(rng));
}

// The pattern must cover the whole string, and '*' is the only special character. It stands for
// any run of characters, also an empty one: for "a*c" and "abc", the rest "c" is tried against
// "bc", then against "c", which matches.
bool GlobMatch(std::string_view pattern, std::string_view s) {
  if (pattern.empty()) return s.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (GlobMatch(pattern.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  return !s.empty() && pattern[0] == s[0] && GlobMatch(pattern.substr(1), s.substr(1));
}

// The zeroed buffer and the size passed as one less keep the text terminated even if the name is
// cut off. A failure gives an empty name, not an error.
std::string MachineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

gear::errors::Result<std::unique_ptr<Agent>> Agent::New(Config config, Diagnostics diag) {
  const AgentConfig& a = config.Agent;
  if (config.Inputs.empty()) return Errorf("no inputs found, did you provide a valid config?");
  if (config.Outputs.empty()) return Errorf("no outputs found, did you provide a valid config?");
  if (a.interval <= Duration::zero()) return Errorf("agent interval must be positive");
  if (a.flush_interval <= Duration::zero()) return Errorf("agent flush_interval must be positive");
  if (a.metric_batch_size < 1) return Errorf("agent metric_batch_size must be positive");
  // A buffer smaller than a batch could never hold a full one, so the early wake-up in Gather
  // would never happen.
  if (a.metric_buffer_limit < a.metric_batch_size) {
    return Errorf("agent metric_buffer_limit ({}) must not be below metric_batch_size ({})",
                  a.metric_buffer_limit, a.metric_batch_size);
  }
  // Zero is allowed and means that the input uses the agent's interval.
  for (const RunningInput& in : config.Inputs) {
    if (in.interval < Duration::zero())
      return Errorf("inputs.{}: interval must not be negative", in.name);
  }
  // The name is filled in even when the tag is omitted, because Run logs it. Otherwise it replaces
  // a configured "host" tag; with omit_hostname such a tag is removed.
  if (config.Agent.hostname.empty()) config.Agent.hostname = MachineHostname();
  if (!config.Agent.omit_hostname)
    config.Tags["host"] = config.Agent.hostname;
  else
    config.Tags.erase("host");

  // The configuration moves to its final place before pointers into it are taken below. The
  // reference a still names the moved-from parameter and must not be read from here on.
  std::unique_ptr<Agent> agent(new Agent(std::move(config), std::move(diag)));
  for (RunningInput& in : agent->config_.Inputs) {
    if (Error e = in.plugin->Init(agent->diag_)) return Errorf("inputs.{}: {}", in.name, e);
  }
  for (RunningOutput& out : agent->config_.Outputs) {
    if (Error e = out.plugin->Init(agent->diag_)) return Errorf("outputs.{}: {}", out.name, e);
    agent->outputs_.push_back(std::unique_ptr<OutputState>(new OutputState{
        &out, Buffer(static_cast<std::size_t>(agent->config_.Agent.metric_buffer_limit))}));
  }
  return agent;
}

Agent::Agent(Config config, Diagnostics diag)
    : config_(std::move(config)), diag_(std::move(diag)), impl_(std::make_unique<Impl>()) {}

Agent::~Agent() = default;

// An index past the last output throws std::out_of_range.
const Buffer& Agent::OutputBuffer(std::size_t i) const { return outputs_.at(i)->buffer; }

Error Agent::Run(const Context& ctx) {
  const AgentConfig& a = config_.Agent;
  diag_.Info("agent",
             fmt::format("Config: Interval:{}, Quiet:{}, Hostname:\"{}\", Flush Interval:{}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(a.interval),
                         !diag_.Debugging(), a.hostname,
                         std::chrono::duration_cast<std::chrono::milliseconds>(a.flush_interval)));
  std::vector<gear::sync::Thread> gatherers;
  // Each thread holds its own copy of ctx but a reference to its input, which stays valid because
  // the threads are joined before Run returns.
  for (RunningInput& in : config_.Inputs) {
    gatherers.push_back(
        gear::sync::Go("fwd-" + in.name, [this, ctx, &in] { GatherLoop(ctx, in); }));
  }

  auto next_flush = gear::sync::Clock::now() + a.flush_interval + Jitter(a.flush_jitter);
  while (!ctx.Done()) {
    auto [wait, cancel] = gear::sync::WithDeadline(ctx, next_flush);
    auto ready = impl_->batch_ready.Recv(wait);
    cancel();
    // The wait also ends when ctx does, so a failed receive alone does not tell a due flush from a
    // shutdown.
    if (ctx.Done()) break;
    if (ready.ok()) {
      // An early wake-up writes full batches only and leaves next_flush alone, so a smaller
      // remainder still goes out on schedule.
      Flush(ctx, static_cast<std::size_t>(a.metric_batch_size));
      continue;
    }
    Flush(ctx, 1);
    next_flush += a.flush_interval;
    auto now = gear::sync::Clock::now();
    if (next_flush <= now) next_flush = now + a.flush_interval;  // a slow write: skip, not burst
    next_flush += Jitter(a.flush_jitter);
  }
  gatherers.clear();  // joins them: they watch ctx too
  return ctx.Err();
}

void Agent::GatherLoop(const Context& ctx, RunningInput& in) {
  const AgentConfig& a = config_.Agent;
  Duration interval = in.interval > Duration::zero() ? in.interval : a.interval;
  auto next = gear::sync::Clock::now();
  if (a.round_interval) {
    // Align to whole intervals of the wall clock.
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    // With a 10 s interval and the wall clock at 12:00:03, the first gathering is due 7 s later,
    // at 12:00:10. Exactly on a boundary it waits a whole interval.
    next += interval - wall % interval;
  }
  // The jitter is added to the wait and not to next, so delays do not add up over the rounds.
  while (!ctx.WaitUntil(next + Jitter(a.collection_jitter))) {
    Gather(ctx, in);
    next += interval;
    auto now = gear::sync::Clock::now();
    // Skips missed rounds but keeps the rhythm: with a 10 s interval, next at 20 and now at 47,
    // the overrun is 27 % 10 = 7, so the next round is at 47 + 10 - 7 = 50.
    if (next <= now) next = now + interval - (now - next) % interval;
  }
}

void Agent::Gather(const Context& ctx, RunningInput& in) {
  const AgentConfig& a = config_.Agent;
  Duration precision = a.precision;
  if (precision <= Duration::zero()) {
    Duration interval = in.interval > Duration::zero() ? in.interval : a.interval;
    precision = interval >= std::chrono::seconds(1) ? Duration(std::chrono::seconds(1))
                                                    : Duration(std::chrono::milliseconds(1));
  }
  std::int64_t now =
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t p = precision.count();
  // Rounds to the nearest multiple, halves upwards: with a precision of 1 s, 12.4 s becomes 12 s
  // and 12.5 s becomes 13 s. It is taken before the plugin runs, so a slow gathering does not
  // shift it.
  std::int64_t stamp = (now + p / 2) / p * p;

  auto started = gear::sync::Clock::now();
  std::vector<Metric> metrics;
  Error err = in.plugin->Gather(ctx, stamp, metrics);
  if (ctx.Done()) return;
  std::string plugin = "inputs." + in.name;
  // An error does not discard the round: metrics the plugin delivered before failing are still
  // forwarded.
  if (err) diag_.Error(plugin, fmt::format("Error in plugin: {}", err));
  for (Metric& m : metrics) {
    // Exclusion comes before the global tags, so it affects only the plugin's own tags. An
    // excluded "host" can therefore return with the global value, while a tag that is kept wins
    // over a global one of the same name.
    for (const std::string& pattern : in.tagexclude) {
      std::erase_if(m.tags, [&](const auto& tag) { return GlobMatch(pattern, tag.first); });
    }
    for (const auto& [k, v] : config_.Tags) {
      auto has =
          std::any_of(m.tags.begin(), m.tags.end(), [&](const auto& t) { return t.first == k; });
      if (!has) m.AddTag(k, v);
    }
  }
  diag_.Debug(plugin, fmt::format("Gathered {} metrics in {}", metrics.size(),
                                  std::chrono::duration_cast<std::chrono::microseconds>(
                                      gear::sync::Clock::now() - started)));
  bool full = false;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    // The last output receives the original vector and the others get copies, so metrics must not
    // be used after this loop.
    std::vector<Metric> copy = i + 1 < outputs_.size() ? metrics : std::move(metrics);
    std::size_t waiting = outputs_[i]->buffer.Add(std::move(copy));
    full = full || waiting >= static_cast<std::size_t>(a.metric_batch_size);
  }
  // A signal that finds the channel full can be dropped: the one already waiting makes Run go
  // through all outputs.
  if (full) (void)impl_->batch_ready.TrySend(true);
}

void Agent::Flush(const Context& ctx, std::size_t min) {
  auto batch_size = static_cast<std::size_t>(config_.Agent.metric_batch_size);
  for (auto& state : outputs_) {
    std::string plugin = "outputs." + state->out->name;
    // With five metrics waiting and batches of two, a min of 2 writes two batches and leaves one
    // metric, while a min of 1 writes that one too.
    while (!ctx.Done() && state->buffer.Len() >= min && state->buffer.Len() > 0) {
      std::vector<Metric> batch = state->buffer.Take(batch_size);
      auto started = gear::sync::Clock::now();
      Error err = state->out->plugin->Write(ctx, batch);
      if (err) {
        // The size is saved first because Reject takes the batch over. The break gives up on this
        // output only, and the others are still served.
        std::size_t n = batch.size();
        state->buffer.Reject(std::move(batch));
        if (!ctx.Done()) {
          diag_.Error(plugin, fmt::format("Error writing batch of {} metrics: {}", n, err));
        }
        break;
      }
      diag_.Debug(plugin, fmt::format("Wrote batch of {} metrics in {}", batch.size(),
                                      std::chrono::duration_cast<std::chrono::microseconds>(
                                          gear::sync::Clock::now() - started)));
    }
    // Dropped() is a running total, so only the growth is reported: 7 after an earlier 4 logs 3.
    // Checking after the writes also catches drops caused by putting a batch back.
    std::uint64_t dropped = state->buffer.Dropped();
    if (dropped > state->reported_drops) {
      diag_.Error(plugin, fmt::format("Metric buffer overflow; {} metrics have been dropped",
                                      dropped - state->reported_drops));
      state->reported_drops = dropped;
    }
    diag_.Debug(plugin, fmt::format("Buffer fullness: {} / {} metrics", state->buffer.Len(),
                                    state->buffer.Limit()));
  }
}

}  // namespace telemetry::forwarder
