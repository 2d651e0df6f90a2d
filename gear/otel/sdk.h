#pragma once

// The tracing pipeline of this process: tracer providers hand out tracers, tracers start spans,
// a finished sampled span goes to the provider's span processors, and the batching processor
// hands spans in batches to an exporter on a thread of its own.
//
//   auto tracer = otel::GetTracerProvider()->GetTracer("proxy");
//   otel::Span span = tracer.Start("lookup", {.kind = otel::SpanKind::kClient});
//   span.SetAttribute("device", name);
//   span.End();
//
// The process-wide provider starts as a no-op one (spans record nothing); the tracing set-up in
// gear/otel/otel.h replaces it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/otel/sampler.h"
#include "gear/otel/trace.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"

namespace gear::otel {

// Sends batches of finished spans somewhere. Export is called by one thread at a time and must
// return once ctx ends.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual errors::Error Export(const sync::Context& ctx, const std::vector<SpanData>& spans) = 0;
  // Releases what the exporter holds; no Export follows.
  virtual errors::Error Shutdown(const sync::Context&) { return {}; }
};

// Receives every finished sampled span of a provider. Thread-safe.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is queued; returns when done or when ctx ends (then its error).
  virtual errors::Error ForceFlush(const sync::Context& ctx) = 0;
  // Flushes, stops and shuts the exporter down, all within ctx. Later spans are ignored.
  virtual errors::Error Shutdown(const sync::Context& ctx) = 0;
};

struct BatchOptions {
  std::size_t max_queue_size = 2048;               // spans beyond it are dropped (and counted)
  std::chrono::milliseconds schedule_delay{5000};  // longest a span waits before its export
  std::size_t max_export_batch_size = 512;         // a full batch is exported at once
  std::chrono::milliseconds export_timeout{30000};
};

// Queues finished spans (bounded) and exports them on its thread "otel-batch": when a batch is
// full, when the schedule delay has passed, on ForceFlush and on Shutdown. Export errors go to
// the process-wide error handler.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  // Shuts down with no deadline beyond the export time-out when Shutdown was not called.
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  errors::Error ForceFlush(const sync::Context& ctx) override;
  errors::Error Shutdown(const sync::Context& ctx) override;
  // Spans dropped because the queue was full.
  std::uint64_t Dropped() const;

 private:
  void Run();
  void ExportBatch(std::vector<SpanData> batch);
  // Waits on cv_ until pred holds or ctx ends; lock holds mu_.
  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const sync::Context& ctx, Pred pred);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  // Cancelled when a shutdown's deadline passes: aborts the export in progress.
  sync::Context stop_ctx_;
  sync::CancelFunc stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;         // guarded by mu_
  std::uint64_t dropped_ = 0;          // guarded by mu_
  std::uint64_t flush_requested_ = 0;  // guarded by mu_; flushes asked for
  std::uint64_t flush_done_ = 0;       // guarded by mu_; flushes completed
  bool stopping_ = false;              // guarded by mu_
  bool stopped_ = false;               // guarded by mu_; the worker has ended
  bool shut_down_ = false;             // guarded by mu_; Shutdown was called
  sync::Thread worker_;
};

class TracerProvider;

struct StartOptions {
  SpanContext parent;  // an invalid context starts a new trace
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
};

// One operation being timed. Owned by the code doing the operation (not thread-safe); ended by
// End or by its destructor. A span that is not recording ignores attributes and status.
class Span {
 public:
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) = delete;
  ~Span() { End(); }

  const SpanContext& Context() const { return data_.context; }
  bool IsRecording() const { return recording_ && !ended_; }
  void SetAttribute(std::string key, AttributeValue value);
  void SetStatus(StatusCode code, std::string message = "");
  // Once; later calls do nothing.
  void End();

 private:
  friend class Tracer;
  Span(std::shared_ptr<const TracerProvider> provider, SpanData data, bool recording)
      : provider_(std::move(provider)), data_(std::move(data)), recording_(recording) {}
  std::shared_ptr<const TracerProvider> provider_;
  SpanData data_;
  bool recording_ = false;
  bool ended_ = false;
};

// Starts spans for one instrumentation scope (its name). Cheap to copy; any thread.
class Tracer {
 public:
  Span Start(std::string name, StartOptions opts = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<const TracerProvider> provider_;
  std::string scope_;
};

struct TracerProviderOptions {
  SamplerPtr sampler;  // none: every span is sampled
  Resource resource;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

// Owns the sampler, the resource and the span processors. Shared by the process-wide slot and
// every tracer and span made from it. Thread-safe.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions opts);
  // Spans from it record nothing; a span keeps its parent's context so it still propagates.
  static std::shared_ptr<TracerProvider> NewNoop();

  Tracer GetTracer(std::string scope) const;
  bool IsNoop() const { return noop_; }
  errors::Error ForceFlush(const sync::Context& ctx) const;
  // Shuts every processor down within ctx; the first error is returned.
  errors::Error Shutdown(const sync::Context& ctx) const;

 private:
  friend class Tracer;
  friend class Span;
  TracerProvider(TracerProviderOptions opts, bool noop);
  TracerProviderOptions opts_;
  std::shared_ptr<const Resource> resource_;
  bool noop_;
};

// The process-wide tracer provider (a no-op one until replaced).
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// Where asynchronous pipeline errors (failed exports) go. Default: the process-wide logger's
// error record "otel error".
using ErrorHandler = std::function<void(const errors::Error&)>;
void SetErrorHandler(ErrorHandler handler);
void Handle(const errors::Error& err);

}  // namespace gear::otel
