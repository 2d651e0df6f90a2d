#include "gear/logger/adapter/logstash/logstash.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gear/encoding/json/codec.h"
#include "gear/monitor/channel.h"
#include "gear/monitor/group.h"
#include "gear/monitor/red.h"
#include "gear/redact/redact.h"
#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/striped_counter.h"
#include "gear/sync/thread.h"
#include "gear/sync/wait_group.h"

namespace gear::logger::adapter::logstash {

const errors::Error kClosedPipe = errors::Sentinel("io: read/write on closed pipe");

namespace detail {

// Everything the tasks share with the Writer handle. The tasks hold it too, so that a writer
// dropped without Close still delivers what it buffered.
struct State {
  explicit State(options o)
      : opts(std::move(o)),
        writeBuffer(monitor::NewChannel(
            "buffer-queue", std::make_shared<sync::Chan<std::string>>(opts.maxBatchSize + 50))),
        batchQueue(monitor::NewChannel(
            "batch-queue",
            std::make_shared<sync::Chan<std::vector<std::string>>>(opts.maxBatchQueueSize))),
        dispatchQueue(
            monitor::NewRED("dispatch-queue", monitor::kTypeSink, monitor::kEntityRequests)),
        group(monitor::NewGroup("logstash-writer")) {
    group->AddChild({writeBuffer, batchQueue, dispatchQueue});
  }

  const options opts;
  std::string shownEndpoint;  // the endpoint without user information
  // Why no request can be built (a malformed URL, a scheme other than http and https).
  errors::Error buildErr;
  std::string proxy;                     // empty: no proxy
  std::string noProxy;                   // hosts that bypass the proxy
  std::vector<std::string> headerLines;  // "Name: value", set before the tasks start

  // Closed by Close (or the handle's destruction); counts the lines it had no room for.
  const std::shared_ptr<monitor::Channel<std::string>> writeBuffer;
  // Closed by the batching task at its end; counts the batches it had no room for.
  const std::shared_ptr<monitor::Channel<std::vector<std::string>>> batchQueue;
  const std::shared_ptr<monitor::RED> dispatchQueue;  // one observation per request
  const std::shared_ptr<monitor::Group> group;        // "logstash-writer" over the three above
  sync::WaitGroup batchQueueWg;                       // the batching task and the dispatcher tasks
  std::atomic<bool> closing{false};
  std::atomic<int> runningDispatchers{0};  // the last to end marks "dispatch-queue" terminated
  Logger stdLogger;                        // the writer's own, rate-limited logger

  // Counted by every writing thread at once, on slots of their own.
  sync::StripedCounter written, bufferDropped;
  std::atomic<std::uint64_t> batchDropped{0}, closedDropped{0}, delivered{0}, failed{0},
      requests{0}, failedRequests{0};
};

}  // namespace detail

namespace {

using detail::State;
using Batch = std::vector<std::string>;

bool IsHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string FirstSet(const char* a, const char* b) {
  std::string v = Getenv(a);
  return v.empty() ? Getenv(b) : v;
}

std::string SystemHostName() {
  std::string h = Getenv("HOSTNAME");
  if (!h.empty()) return h;
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Checks the endpoint once: every attempt of a writer whose URL cannot be used fails the same.
errors::Error CheckEndpoint(const std::string& url, std::string* scheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return errors::New("out of memory");
  errors::Error err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = errors::Errorf("parse {:?}: {}", redact::URL(url), curl_url_strerror(rc));
  } else {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) *scheme = s;
    curl_free(s);
    if (*scheme != "http" && *scheme != "https") {
      err = errors::Errorf("unsupported protocol scheme {:?}", *scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

std::size_t DiscardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Keeps the last status line of an answer (interim 1xx answers come before the final one).
std::size_t KeepStatusLine(char* data, std::size_t size, std::size_t n, void* userdata) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) *static_cast<std::string*>(userdata) = line;
  return size * n;
}

// The status code of "HTTP/d[.d] ddd[ reason]", or 0. The HTTP client takes any line that starts
// with "HTTP/" and does not parse as "HTTP/1.0 200": such an answer must not count as accepted.
long ParseStatusLine(std::string_view line) {
  auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  std::size_t i = 5;
  if (!digit(i)) return 0;
  i++;
  if (i < line.size() && line[i] == '.') {
    if (!digit(i + 1)) return 0;
    i += 2;
  }
  if (i >= line.size() || line[i] != ' ' || !digit(i + 1) || !digit(i + 2) || !digit(i + 3)) {
    return 0;
  }
  const std::size_t end = i + 4;
  if (end < line.size() && line[end] != ' ' && line[end] != '\r' && line[end] != '\n') return 0;
  return (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
}

struct PostResult {
  errors::Error err;  // the request could not be sent or no answer came
  long status = 0;
};

// One HTTP client per dispatcher task: its connection is kept open between requests.
class Poster {
 public:
  explicit Poster(const State& s) : h_(curl_easy_init()) {
    for (const auto& line : s.headerLines) headers_ = curl_slist_append(headers_, line.c_str());
    // Bodies go out at once, without waiting for a "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    if (h_ == nullptr) return;
    const long timeout_ms = static_cast<long>(s.opts.timeout.count());
    curl_easy_setopt(h_, CURLOPT_URL, s.opts.endpoint.c_str());
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(h_, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(h_, CURLOPT_MAXAGE_CONN, 300L);
    curl_easy_setopt(h_, CURLOPT_PROXY, s.proxy.c_str());  // "" disables curl's own lookup
    if (!s.noProxy.empty()) curl_easy_setopt(h_, CURLOPT_NOPROXY, s.noProxy.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &KeepStatusLine);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &status_line_);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  }
  ~Poster() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Sends one request and reads the answer to its end.
  PostResult Post(const std::string& body) {
    if (h_ == nullptr) return {errors::New("cannot create an HTTP client"), 0};
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    errbuf_[0] = '\0';
    status_line_.clear();
    if (CURLcode rc = curl_easy_perform(h_); rc != CURLE_OK) {
      return {errors::New(errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(rc)), 0};
    }
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (status != ParseStatusLine(status_line_)) {
      while (!status_line_.empty() &&
             (status_line_.back() == '\n' || status_line_.back() == '\r')) {
        status_line_.pop_back();
      }
      return {errors::Errorf("malformed HTTP status line {:?}", status_line_), 0};
    }
    return {{}, status};
  }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string status_line_;  // the answer's last status line, as received
};

struct Attempt {
  errors::Error err;
  bool retryable = false;
};

bool RetryableStatus(long status) {
  return status == 408 || status == 409 || status == 423 || status == 429 ||
         (status >= 300 && status <= 399) || status >= 500;
}

Attempt AttemptOnce(State& s, Poster& poster, const std::string& body) {
  if (s.buildErr) return {s.buildErr, false};
  PostResult r = poster.Post(body);
  // A retry would only feed a queue that is already full: give the batch up instead.
  auto unless_overloaded = [&s](errors::Error err) -> Attempt {
    if (s.batchQueue->Len() >= s.batchQueue->Cap()) {
      return {errors::Join({err, errors::New("batch queue overloaded")}), false};
    }
    return {err, true};
  };
  if (r.err) return unless_overloaded(r.err);
  // Only a 2xx answer delivers: an answer whose status line the client could not read has
  // status 0, and an interim 1xx that ends the answer is no acceptance either.
  if (r.status >= 200 && r.status < 300) return {};
  errors::Error err = errors::Errorf("http response {}", r.status);
  if (RetryableStatus(r.status)) return unless_overloaded(err);
  return {err, false};
}

// The request body, a JSON array of {"log": line} objects, written in one pass into a buffer sized
// up front: only the lines go through the codec.
errors::Result<std::string> EncodeEntries(const encoding::json::Codec& codec, Batch& entries) {
  static constexpr std::string_view kOpen = R"({"log":)";
  std::size_t size = 2;
  for (const auto& line : entries) size += kOpen.size() + line.size() + 4;
  std::string body;
  body.reserve(size + size / 16);  // room for some escapes
  body += '[';
  for (auto& line : entries) {
    errors::Result<std::string> quoted = codec.Marshal(encoding::json::Value(std::move(line)));
    if (!quoted.ok()) return quoted.err();
    if (body.size() > 1) body += ',';
    body += kOpen;
    body += quoted.value();
    body += '}';
  }
  body += ']';
  return body;
}

void SendEntries(State& s, Poster& poster, Batch& entries) {
  const std::size_t n = entries.size();
  const auto& codec = s.opts.codec != nullptr ? *s.opts.codec : encoding::json::DefaultCodec();
  errors::Result<std::string> bytes = EncodeEntries(codec, entries);
  entries.clear();
  if (!bytes.ok()) {
    s.dispatchQueue->IncErrors();
    s.failed += n;
    s.opts.dispatchFailedCb(n, bytes.err());
    s.stdLogger.Error().Msgf("failed to marshal: {}", bytes.err());
    return;
  }
  Attempt a;
  std::chrono::nanoseconds took{};
  for (int attempts = 1;; attempts++) {
    const auto start = sync::Clock::now();
    a = AttemptOnce(s, poster, bytes.value());
    took = sync::Clock::now() - start;
    if (!a.err || !a.retryable || attempts >= 1 + s.opts.maxRetries) break;
  }
  s.dispatchQueue->Observe(a.err, took);
  s.requests++;
  if (a.err) {
    s.failedRequests++;
    s.failed += n;
    s.opts.dispatchFailedCb(n, a.err);
    s.stdLogger.Error().Msgf("{} returned error {}", s.shownEndpoint, a.err);
    return;
  }
  s.delivered += n;
}

// Offers the batch to the batch queue without waiting and starts a new one.
void HandOn(State& s, Batch& batch) {
  const std::size_t n = batch.size();
  if (s.batchQueue->Chan()->TrySend(batch) == sync::SendStatus::kOk) {
    s.stdLogger.Debug().Msgf("enqueued request with {} logs. len={} cap={}", n, s.batchQueue->Len(),
                             s.batchQueue->Cap());
  } else {
    s.batchQueue->IncDrops();
    s.batchDropped += n;
  }
  batch = Batch();
  batch.reserve(s.opts.maxBatchSize);
}

// How long the batching task lets lines gather between bulk takes while they keep coming: the line
// buffer (550 lines) holds what a million lines a second bring in such a pause.
constexpr std::chrono::microseconds kGatherPause{500};

// Groups lines into batches: handed on when full, or at each tick of a fixed clock when not
// empty. Ends (closing the batch queue) once the line buffer is closed and drained.
void RunBatching(const std::shared_ptr<State>& s) {
  const std::size_t max = s->opts.maxBatchSize;
  Batch batch;
  batch.reserve(max);
  auto next_tick = sync::Clock::now() + s->opts.flushInterval;
  auto [tick, cancel_tick] = sync::WithDeadline(sync::Context::Background(), next_tick);
  for (;;) {
    sync::RecvResult<std::string> r = s->writeBuffer->Chan()->Recv(tick);
    if (r.ok()) {
      batch.push_back(std::move(*r.value));
      // While lines keep coming, gather them in bulk after short pauses instead of being woken
      // for each one: a line written while this task pauses (rather than waits on the buffer)
      // costs its writer no wake-up. Back to waiting once a pause brought nothing.
      for (bool more = true; more;) {
        s->writeBuffer->Chan()->TryRecvMany(batch, max - batch.size());
        if (batch.size() >= max) HandOn(*s, batch);
        if (tick.Done()) break;  // the tick is handled first
        std::this_thread::sleep_for(kGatherPause);
        more = s->writeBuffer->Len() > 0;
      }
      continue;
    }
    if (r.status == sync::RecvResult<std::string>::Status::kClosed) break;
    if (!batch.empty()) HandOn(*s, batch);
    cancel_tick();
    // Like a ticker, a tick missed while handing on is skipped rather than made up.
    next_tick += s->opts.flushInterval;
    if (auto now = sync::Clock::now(); next_tick <= now) next_tick = now + s->opts.flushInterval;
    std::tie(tick, cancel_tick) = sync::WithDeadline(sync::Context::Background(), next_tick);
  }
  cancel_tick();
  if (!batch.empty()) HandOn(*s, batch);
  s->batchQueue->Close();
}

// Takes a batch and every further batch already queued, and sends their lines in requests of at
// most maxBatchSize lines. Ends once the batch queue is closed and drained.
void RunDispatcher(const std::shared_ptr<State>& s) {
  Poster poster(*s);
  const std::size_t max = s->opts.maxBatchSize;
  Batch entries;  // reused between requests
  entries.reserve(max);
  auto take = [&](Batch& batch) {
    for (auto& line : batch) {
      entries.push_back(std::move(line));
      if (entries.size() >= max) SendEntries(*s, poster, entries);
    }
  };
  for (;;) {
    sync::RecvResult<Batch> r = s->batchQueue->Chan()->Recv(sync::Context::Background());
    if (!r.ok()) break;
    take(*r.value);
    while (std::optional<Batch> more = s->batchQueue->Chan()->TryRecv()) take(*more);
    if (!entries.empty()) SendEntries(*s, poster, entries);
  }
  if (--s->runningDispatchers == 0) s->dispatchQueue->Done();
}

Logger NewStdLogger(const options& o) {
  Level level = ParseLevel(o.stdOutputLevel).value_or(Level::kInfo);
  // Trace and debug share one budget, info to error another; fatal and panic are not limited.
  auto quiet = NewBurstSampler(5, std::chrono::seconds(60), nullptr);
  auto loud = NewBurstSampler(20, std::chrono::seconds(60), nullptr);
  return Logger(o.stdOutput != nullptr ? o.stdOutput : Stderr())
      .Hook(TimestampHook())
      .With()
      .Caller()
      .Logger()
      .Level(level)
      .Sample(NewLevelSampler(
          {.trace = quiet, .debug = quiet, .info = loud, .warn = loud, .error = loud}));
}

}  // namespace

Option WithEndpoint(std::string url) {
  return [url = std::move(url)](options& o) { o.endpoint = url; };
}

Option WithAuth(std::string email, std::string token) {
  return [email = std::move(email), token = std::move(token)](options& o) {
    o.headers[CanonicalHeaderKey("X-HV-Auth-Email")] = email;
    o.headers[CanonicalHeaderKey("X-HV-Auth-API-Token")] = token;
  };
}

Option WithProcName(std::string name) {
  return [name = std::move(name)](options& o) { o.procName = name; };
}

Option WithStdOutputLevel(std::string level) {
  return [level = std::move(level)](options& o) { o.stdOutputLevel = level; };
}

Option WithCloseTimeout(std::chrono::milliseconds d) {
  return [d](options& o) { o.closeTimeout = d; };
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Writer::Writer(std::shared_ptr<detail::State> state) : s_(std::move(state)) {}

Writer::~Writer() {
  s_->closing = true;
  s_->writeBuffer->Close();
}

errors::Result<std::size_t> Writer::Write(std::string_view p) {
  // A closed line buffer refuses the line: a write racing with Close is either queued before
  // the close or refused after it.
  std::string line(p);
  switch (s_->writeBuffer->Chan()->TrySend(line)) {
    case sync::SendStatus::kOk:
      s_->written.Add();
      break;
    case sync::SendStatus::kClosed:
      s_->closedDropped++;
      s_->stdLogger.Error().Msg("log buffer is closed, message will be DROPPED");
      return kClosedPipe;
    default:
      s_->writeBuffer->IncDrops();
      s_->bufferDropped.Add();
      break;
  }
  return p.size();
}

errors::Error Writer::Close() {
  if (s_->closing.exchange(true)) return {};
  s_->writeBuffer->Close();
  if (s_->opts.closeTimeout <= std::chrono::milliseconds::zero()) {
    s_->batchQueueWg.Wait();
    return {};
  }
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), s_->opts.closeTimeout);
  const bool done = s_->batchQueueWg.Wait(ctx);
  cancel();
  return done ? errors::Error() : errors::kDeadlineExceeded;
}

Stats Writer::GetStats() const {
  const State& s = *s_;
  return Stats{s.written.Load(), s.bufferDropped.Load(),
               s.batchDropped,   s.closedDropped,
               s.delivered,      s.failed,
               s.requests,       s.failedRequests};
}

std::size_t Writer::BufferLen() const { return s_->writeBuffer->Len(); }
std::size_t Writer::BatchQueueLen() const { return s_->batchQueue->Len(); }

monitor::AnnotationMap Writer::Annotations() const { return s_->group->Annotations(); }
std::vector<monitor::ComponentPtr> Writer::Children(monitor::ChildrenFilter filter) const {
  return s_->group->Children(filter);
}
std::string Writer::Description() const { return s_->group->Description(); }
bool Writer::Enabled() const { return s_->group->Enabled(); }
monitor::LabelMap Writer::Labels() const { return s_->group->Labels(); }
monitor::LifecyclePhase Writer::Lifecycle() const { return s_->group->Lifecycle(); }
std::vector<monitor::Link> Writer::Links() const { return s_->group->Links(); }
std::vector<std::shared_ptr<monitor::Metric>> Writer::Metrics(
    monitor::MetricPurpose purpose) const {
  return s_->group->Metrics(purpose);
}
std::string Writer::Name() const { return s_->group->Name(); }
std::string Writer::Pattern() const { return s_->group->Pattern(); }
monitor::ComponentStatus Writer::Status(monitor::TimePoint t) const { return s_->group->Status(t); }
monitor::ComponentType Writer::Type() const { return s_->group->Type(); }

std::shared_ptr<Writer> NewWriter(std::span<const Option> opts) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  options o;
  for (const Option& apply : opts) apply(o);
  if (o.hostName.empty()) o.hostName = SystemHostName();
  if (!o.dispatchFailedCb) o.dispatchFailedCb = [](std::size_t, const errors::Error&) {};
  o.headers[CanonicalHeaderKey("Content-Type")] = "application/json";
  if (!o.hostName.empty()) o.headers[CanonicalHeaderKey("X-HV-Agent-Hostname")] = o.hostName;
  if (!o.procName.empty()) o.headers[CanonicalHeaderKey("X-HV-Agent-Procname")] = o.procName;

  auto s = std::make_shared<State>(std::move(o));
  s->stdLogger = NewStdLogger(s->opts);
  s->shownEndpoint = redact::URL(s->opts.endpoint);
  std::string scheme;
  s->buildErr = CheckEndpoint(s->opts.endpoint, &scheme);
  // The standard proxy variables, upper case first; curl alone would ignore HTTP_PROXY.
  s->proxy = scheme == "https" ? FirstSet("HTTPS_PROXY", "https_proxy")
                               : FirstSet("HTTP_PROXY", "http_proxy");
  s->noProxy = FirstSet("NO_PROXY", "no_proxy");
  for (const auto& [name, value] : s->opts.headers) {
    // A line break in a value would end the header early and start another one.
    if (!IsHeaderValue(value)) {
      s->stdLogger.Error().Str("header", name).Msg("invalid header value, header not sent");
      continue;
    }
    s->headerLines.push_back(name + ": " + value);
  }

  // Close waits for all of them: the batching task, then the dispatchers it feeds. Each task
  // holds the state until after it has counted itself out, so the last one may free it.
  auto start = [&s](std::string name, void (*run)(const std::shared_ptr<State>&)) {
    s->batchQueueWg.Add(1);
    sync::Go(std::move(name), [s, run] {
      run(s);
      s->batchQueueWg.Done();
    }).Detach();
  };
  start("logstash-batch", &RunBatching);
  s->runningDispatchers = s->opts.dispatchers;
  for (int i = 0; i < s->opts.dispatchers; i++) start("logstash-send", &RunDispatcher);
  return std::make_shared<Writer>(std::move(s));
}

}  // namespace gear::logger::adapter::logstash
