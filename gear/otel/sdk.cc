/*
 * Carries a span from its start to the exporter. Tracer::Start asks the sampler and fills in the
 * span data, Span::End gives a copy to each processor, and BatchSpanProcessor queues it until its
 * worker thread exports a batch. Callers and worker share the queue, the flags and the flush
 * counters under mu_, and wait for each other on one condition variable. Export failures go to
 * Handle, which reads the process-wide handler under a separate lock.
 */
#include "gear/otel/sdk.h"

#include <mutex>
#include <utility>

#include "gear/logger/logger.h"

namespace gear::otel {

using errors::Error;

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  // With a limit of 0 OnEnd would drop every span.
  if (opts_.max_queue_size == 0) opts_.max_queue_size = 1;
  // A batch larger than the queue could never fill, so the size trigger would never fire; a queue
  // of 4 with the default batch of 512 gets batches of 4. A batch size of 0 would take nothing
  // from the queue.
  if (opts_.max_export_batch_size == 0 || opts_.max_export_batch_size > opts_.max_queue_size) {
    opts_.max_export_batch_size = opts_.max_queue_size;
  }
  std::tie(stop_ctx_, stop_) = sync::WithCancel(sync::Context::Background());
  // Started last, because Run uses the options and stop_ctx_ straight away.
  worker_ = sync::Go("otel-batch", [this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), opts_.export_timeout);
  (void)Shutdown(ctx);
  cancel();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  // The newest span is the one lost; those already queued keep their place.
  if (queue_.size() >= opts_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= opts_.max_export_batch_size) cv_.notify_all();
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

template <typename Pred>
bool BatchSpanProcessor::WaitLocked(std::unique_lock<std::mutex>& lock, const sync::Context& ctx,
                                    Pred pred) {
  // The wake-up takes mu_ so that it cannot fall between the test of ctx and the wait.
  lock.unlock();
  // Registered without mu_ held, since the callback locks it and would deadlock if it ran at once
  // on this thread.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return pred() || ctx.Done(); });
  // Tested again so that work finished just as ctx ended still counts as success.
  return pred();
}

Error BatchSpanProcessor::ForceFlush(const sync::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return {};
  // Tickets let one drain answer several callers: when flush_done_ reaches 3, the flushes holding
  // 1, 2 and 3 all return. A ticket is completed even if the export failed; that error goes to
  // Handle, not to the caller.
  std::uint64_t ticket = ++flush_requested_;
  cv_.notify_all();
  if (!WaitLocked(lock, ctx, [&] { return flush_done_ >= ticket || stopped_; })) {
    return errors::Wrapf(ctx.Err(), "flushing spans");
  }
  return {};
}

Error BatchSpanProcessor::Shutdown(const sync::Context& ctx) {
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A second call returns at once without an error, even while the first is still waiting.
    if (shut_down_) return {};
    shut_down_ = true;
    stopping_ = true;
    cv_.notify_all();
    finished = WaitLocked(lock, ctx, [&] { return stopped_; });
    if (!finished) {
      lock.unlock();
      stop_();  // abort the export in progress; the worker then ends without exporting more
    }
  }
  // Joined without mu_, which the worker needs in order to finish.
  worker_.Join();
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished) err = errors::Wrapf(ctx.Err(), "shutting spans down");
    // Spans left behind by an aborted drain count as dropped.
    dropped_ += queue_.size();
    queue_.clear();
  }
  // Comes after the join, so no Export can be running or follow. An earlier deadline error takes
  // precedence over this one.
  if (Error e = exporter_->Shutdown(ctx); e && !err) err = e;
  return err;
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next_export = std::chrono::steady_clock::now() + opts_.schedule_delay;
  while (true) {
    // Also returns when the timer runs out with the condition false; the queue may then be empty
    // and the loop below exports nothing.
    cv_.wait_until(lock, next_export, [&] {
      return stopping_ || queue_.size() >= opts_.max_export_batch_size ||
             flush_requested_ > flush_done_;
    });
    // A flush or the shutdown takes everything queued now; a full batch or the timer one batch.
    bool drain = stopping_ || flush_requested_ > flush_done_;
    // Read before mu_ is released. A flush requested during an export gets a higher ticket and is
    // served by another turn.
    std::uint64_t flush_ticket = flush_requested_;
    do {
      // After an abort the rest stays queued for Shutdown to count.
      if (stop_ctx_.Done()) break;
      std::size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
      if (n == 0) break;
      std::vector<SpanData> batch;
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Spans can be queued during a slow export. The batch in hand no longer counts towards
      // max_queue_size.
      lock.unlock();
      ExportBatch(std::move(batch));
      lock.lock();
    } while (drain);
    if (drain) flush_done_ = std::max(flush_done_, flush_ticket);
    // A shutdown that arrived during a scheduled export is drained on the next turn.
    if (stopping_ && drain) break;
    next_export = std::chrono::steady_clock::now() + opts_.schedule_delay;
    cv_.notify_all();
  }
  stopped_ = true;
  cv_.notify_all();
}

void BatchSpanProcessor::ExportBatch(std::vector<SpanData> batch) {
  // Derived from stop_ctx_, so the export ends at its own time-out or when a shutdown gives up,
  // whichever is first.
  auto [ctx, cancel] = sync::WithTimeout(stop_ctx_, opts_.export_timeout);
  Error err = exporter_->Export(ctx, batch);
  cancel();
  if (err) Handle(errors::Wrapf(err, "exporting {} spans", batch.size()));
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (IsRecording()) data_.attributes[std::move(key)] = std::move(value);
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!IsRecording()) return;
  // An Ok status is final; an error message only goes with an error.
  if (data_.status == StatusCode::kOk) return;
  data_.status = code;
  data_.status_message = code == StatusCode::kError ? std::move(message) : "";
}

void Span::End() {
  if (ended_) return;
  ended_ = true;
  // A record-only span stops here because it is not sampled. A moved-from span has a null
  // provider_, so its destructor does not export the data twice.
  if (!recording_ || !data_.context.sampled || provider_ == nullptr) return;
  data_.end = std::chrono::system_clock::now();
  for (const auto& p : provider_->opts_.processors) p->OnEnd(data_);
}

Span Tracer::Start(std::string name, StartOptions opts) const {
  SpanData d;
  const SpanContext* parent = opts.parent.IsValid() ? &opts.parent : nullptr;
  // The parent's context passes through whole, span ID included, without asking a sampler.
  if (provider_->noop_) {
    if (parent != nullptr) d.context = *parent;
    return Span(provider_, std::move(d), false);
  }
  d.context.trace_id = parent != nullptr ? parent->trace_id : TraceId::Random();
  // Holds views of name and opts, so both may be moved from only after ShouldSample returns.
  SamplingParameters params{parent, d.context.trace_id, name, opts.kind, &opts.attributes};
  // The reference outlives the temporary pointer because AlwaysSample keeps its sampler in a
  // static.
  const Sampler& sampler = provider_->opts_.sampler ? *provider_->opts_.sampler : *AlwaysSample();
  SamplingResult decision = sampler.ShouldSample(params);
  // Dropped spans get an ID too, so their context can still be passed on, marked unsampled.
  d.context.span_id = SpanId::Random();
  d.context.sampled = decision.decision == SamplingDecision::kRecordAndSample;
  if (parent != nullptr) {
    d.context.trace_state = parent->trace_state;
    d.parent_span_id = parent->span_id;
  }
  bool recording = decision.decision != SamplingDecision::kDrop;
  if (recording) {
    d.name = std::move(name);
    d.kind = opts.kind;
    d.start = std::chrono::system_clock::now();
    d.attributes = std::move(opts.attributes);
    // The sampler's attributes replace the caller's under the same key.
    for (auto& [k, v] : decision.attributes) d.attributes[k] = std::move(v);
    d.scope_name = scope_;
    d.resource = provider_->resource_;
  }
  return Span(provider_, std::move(d), recording);
}

TracerProvider::TracerProvider(TracerProviderOptions opts, bool noop)
    : opts_(std::move(opts)),
      resource_(std::make_shared<const Resource>(opts_.resource)),
      noop_(noop) {}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions opts) {
  // The constructor is private, which std::make_shared cannot call.
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(opts), false));
}

std::shared_ptr<TracerProvider> TracerProvider::NewNoop() {
  return std::shared_ptr<TracerProvider>(new TracerProvider({}, true));
}

Tracer TracerProvider::GetTracer(std::string scope) const {
  // Needs a provider already owned by a shared_ptr, as New and NewNoop guarantee.
  return Tracer(shared_from_this(), std::move(scope));
}

Error TracerProvider::ForceFlush(const sync::Context& ctx) const {
  std::vector<Error> errs;
  for (const auto& p : opts_.processors) errs.push_back(p->ForceFlush(ctx));
  return errors::Join(errs);
}

Error TracerProvider::Shutdown(const sync::Context& ctx) const {
  std::vector<Error> errs;
  // A failing processor does not keep the later ones from shutting down; all share the time left
  // in ctx.
  for (const auto& p : opts_.processors) errs.push_back(p->Shutdown(ctx));
  return errors::Join(errs);
}

namespace {

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = TracerProvider::NewNoop();  // guarded by mu
  ErrorHandler handler;                                                  // guarded by mu
};

Globals& G() {
  static Globals* g = new Globals();  // never destroyed: spans may end during exit
  return *g;
}

}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // Keeps GetTracerProvider from ever returning null.
  if (provider == nullptr) provider = TracerProvider::NewNoop();
  std::lock_guard<std::mutex> lock(G().mu);
  G().provider = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().provider;
}

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().handler = std::move(handler);
}

void Handle(const Error& err) {
  ErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(G().mu);
    // Copied out and called without the lock, so a handler may itself call SetErrorHandler.
    handler = G().handler;
  }
  if (handler) {
    handler(err);
  } else {
    logger::Global().Error().Err(err).Msg("otel error");
  }
}

}  // namespace gear::otel
