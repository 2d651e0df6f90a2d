#pragma once

// The log export writer: ships the records a logger produces to an HTTP log-ingestion endpoint.
//
// Hand it to a logger as an extra writer (gear::logger::WithExtraWriters): every record becomes
// one line. Write never blocks and does no I/O: it copies the line into a bounded line buffer
// (550 lines) and drops it when that buffer is full. A batching task groups lines into batches of
// at most 500, handed on when full or at the next tick of a fixed 1 s clock, into a bounded batch
// queue (100 batches; a batch that finds it full is dropped whole). A dispatcher task merges the
// batches it finds queued and POSTs them, at most 500 lines a request, as a JSON array of
// {"log": line} objects with the process's identity and credentials in headers. A failed request
// is given up after one attempt. Problems of the writer itself go to its own rate-limited logger
// on standard error, never into the stream it exports.
//
//   auto w = NewWriter(WithEndpoint(url), WithAuth(email, token), WithProcName("peerway-agent"));
//   auto [log, flush] = gear::logger::NewLogger(gear::logger::WithExtraWriters({w}));
//   ...
//   w->Close();  // delivers what is still buffered, waiting at most the close timeout
//
// Write may be called from any thread at any time; Close from any thread, once or more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/monitor/component.h"

namespace gear::encoding::json {
class Codec;
}

namespace gear::logger::adapter::logstash {

// Called with the number of lines and the error when a batch is given up.
using DispatchFailedCallback = std::function<void(std::size_t lines, const errors::Error& err)>;

// The error Write returns once the writer is closing.
extern const errors::Error kClosedPipe;  // "io: read/write on closed pipe"

// The settings NewWriter starts from (defaults as written here); options write onto them.
struct options {
  const encoding::json::Codec* codec = nullptr;  // none: the process-wide codec
  std::string endpoint;
  std::string hostName;  // empty: HOSTNAME from the environment, else the system host name
  std::string procName;
  std::size_t maxBatchSize = 500;
  std::size_t maxBatchQueueSize = 100;
  int dispatchers = 1;
  DispatchFailedCallback dispatchFailedCb;  // none: does nothing
  int maxRetries = 0;
  std::chrono::milliseconds flushInterval{1000};
  std::chrono::milliseconds timeout{30'000};        // connecting, and each request as a whole
  std::chrono::milliseconds closeTimeout{300'000};  // zero: Close waits as long as it takes
  std::map<std::string, std::string> headers;       // sent with every request (canonical names)
  WriterPtr stdOutput;                              // the own logger's output; none: stderr
  std::string stdOutputLevel = "info";
};

// An option is a function applied to the options record; options apply in order.
using Option = std::function<void(options&)>;

Option WithEndpoint(std::string url);
// Sends the e-mail and the token as "X-HV-Auth-Email" and "X-HV-Auth-API-Token".
Option WithAuth(std::string email, std::string token);
Option WithProcName(std::string name);
Option WithStdOutputLevel(std::string level);
// How long Close waits for the buffered lines to be delivered (300 s by default). A process that
// closes the writer on its way out sets a short bound so that a dead endpoint cannot hold the exit.
Option WithCloseTimeout(std::chrono::milliseconds d);

// "Content-Type", "X-Hv-Auth-Api-Token": first letter and each letter after a hyphen upper case.
std::string CanonicalHeaderKey(std::string_view name);

// What happened to the lines offered so far.
struct Stats {
  std::uint64_t written = 0;        // lines accepted into the line buffer
  std::uint64_t bufferDropped = 0;  // lines dropped because the line buffer was full
  std::uint64_t batchDropped = 0;   // lines dropped with batches that found the queue full
  std::uint64_t closedDropped = 0;  // lines refused after Close
  std::uint64_t delivered = 0;      // lines in requests the endpoint accepted
  std::uint64_t failed = 0;         // lines in requests given up
  std::uint64_t requests = 0;       // requests made (one attempt each)
  std::uint64_t failedRequests = 0;
};

namespace detail {
struct State;
}

// Also a component: the group "logstash-writer" with the channels "buffer-queue" (the line buffer)
// and "batch-queue", and the requests of "dispatch-queue" (rate, errors, duration). Every
// component operation is answered by that group.
class Writer final : public gear::logger::Writer, public monitor::Component {
 public:
  explicit Writer(std::shared_ptr<detail::State> state);
  // Stops accepting lines without waiting: what is buffered is still delivered by the tasks,
  // which keep the state they need alive. Call Close to wait for the delivery.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Accepts one record line: returns its full length, also when the line buffer was full and the
  // line was dropped. After Close: 0 and kClosedPipe.
  errors::Result<std::size_t> Write(std::string_view p) override;
  // Stops accepting lines and waits, at most the close timeout, until every buffered line has
  // been sent; then kDeadlineExceeded while the delivery goes on in the background. A second
  // call returns no error at once.
  errors::Error Close();

  monitor::AnnotationMap Annotations() const override;
  std::vector<monitor::ComponentPtr> Children(monitor::ChildrenFilter filter) const override;
  std::string Description() const override;
  bool Enabled() const override;
  monitor::LabelMap Labels() const override;
  monitor::LifecyclePhase Lifecycle() const override;
  std::vector<monitor::Link> Links() const override;
  std::vector<std::shared_ptr<monitor::Metric>> Metrics(
      monitor::MetricPurpose purpose) const override;
  std::string Name() const override;
  std::string Pattern() const override;
  monitor::ComponentStatus Status(monitor::TimePoint t) const override;
  monitor::ComponentType Type() const override;

  Stats GetStats() const;
  // Lines and batches queued right now.
  std::size_t BufferLen() const;
  std::size_t BatchQueueLen() const;

 private:
  std::shared_ptr<detail::State> s_;
};

// Starts the batching task and the dispatcher tasks before returning.
std::shared_ptr<Writer> NewWriter(std::span<const Option> opts);
template <typename... Opts>
requires(std::is_convertible_v<const Opts&, Option>&&...) std::shared_ptr<Writer> NewWriter(
    const Opts&... opts) {
  std::vector<Option> list{Option(opts)...};
  return NewWriter(std::span<const Option>(list));
}

}  // namespace gear::logger::adapter::logstash
