/*
 * Builds log records as JSON text and delivers them to a writer. A Logger is a level plus a
 * shared, unchanging LoggerState; deriving a logger with new fields, hooks, sampler or output
 * copies that state, so loggers already in use are not affected. An Event takes a buffer from a
 * per-thread list, starts it with the level and the fixed fields, collects further fields, and on
 * Msg runs the hooks, closes the record and writes it once. The global logger, the object
 * settings, the clock and the caller format are process-wide and held in atomics, so they can be
 * replaced while other threads log.
 */
#include "gear/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gear/encoding/json/codec.h"
#include "gear/errors/panic.h"
#include "gear/logger/escape.h"
#include "gear/logger/internal.h"

namespace gear::logger {
namespace {

// ---- record buffers ----

// Per-thread free list of record buffers, so that an enabled record allocates nothing once the
// thread has logged before. A list (not one buffer) because a record may be logged while another
// is being built on the same thread (an object field whose encoding logs, a writer that logs).
struct BufferCache {
  // Owns the strings it lists; a buffer handed out is off the list and belongs to its event until
  // released.
  std::vector<std::string*> free;
  ~BufferCache() {
    for (auto* b : free) delete b;
  }
};
// One list per thread, so taking and returning buffers needs no lock.
thread_local BufferCache tl_buffers;

constexpr std::size_t kInitialBufferCapacity = 500;
constexpr std::size_t kMaxKeptBufferCapacity = 64 * 1024;  // bigger buffers go back to the heap
// With the capacity limit above, a thread keeps at most 8 buffers of 64 KiB each, 512 KiB in all.
constexpr std::size_t kMaxKeptBuffers = 8;

// The result is always empty: a kept buffer was cleared when it was released.
std::string* AcquireBuffer() {
  auto& cache = tl_buffers;
  if (!cache.free.empty()) {
    std::string* b = cache.free.back();
    cache.free.pop_back();
    return b;
  }
  auto* b = new std::string;
  b->reserve(kInitialBufferCapacity);
  return b;
}

// The buffer joins the list of the thread that releases it, which need not be the one that
// acquired it. The caller must not use b afterwards, as it may have been deleted.
void ReleaseBuffer(std::string* b) {
  auto& cache = tl_buffers;
  if (b->capacity() > kMaxKeptBufferCapacity || cache.free.size() >= kMaxKeptBuffers) {
    delete b;
    return;
  }
  // Clearing drops the text but keeps the capacity, which is what saves the next record an
  // allocation.
  b->clear();
  cache.free.push_back(b);
}

// The last byte decides on the comma: none after the opening '{' or in an empty buffer, as when
// Context encodes a field on its own; otherwise one separates this field from the one before.
void AppendKeyTo(std::string& buf, std::string_view key) {
  if (!buf.empty() && buf.back() != '{') buf.push_back(',');
  AppendJSONString(buf, key);
  buf.push_back(':');
}

void AppendDurTo(std::string& buf, std::int64_t ns) {
  // Nanoseconds are written as fractional milliseconds: 1500000 becomes 1.5.
  AppendFloat(buf, static_cast<double>(ns) / 1e6);
}

void AppendStrsTo(std::string& buf, std::span<const std::string> values) {
  buf.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf.push_back(',');
    AppendJSONString(buf, values[i]);
  }
  buf.push_back(']');
}

// Object fields go through the process-wide settings: nested JSON, or a string holding the JSON
// text when flattened (cut to its cap with "..."), or "marshaling error: ..." when encoding fails.
void AppendObjectTo(std::string& buf, std::string_view key, const nlohmann::ordered_json& value) {
  // Holding the pointer for the whole call keeps these settings alive and consistent even if
  // another thread replaces them meanwhile.
  auto settings = detail::LoadObjectSettings();
  const encoding::json::Codec& codec =
      settings->codec != nullptr ? *settings->codec : encoding::json::DefaultCodec();
  errors::Result<std::string> text = errors::Error();
  // An exception from encoding becomes the field's text, so a bad object does not throw out of a
  // logging call or lose the record.
  try {
    text = settings->indent ? codec.MarshalIndent(value, "", "  ") : codec.Marshal(value);
  } catch (const std::exception& e) {
    text = errors::New(e);
  }
  // The key goes in only once the outcome is known, and each way out below appends exactly one
  // value after it, so the record stays well formed.
  AppendKeyTo(buf, key);
  if (!text.ok()) {
    AppendJSONString(buf, "marshaling error: " + text.err().Message());
    return;
  }
  if (!settings->flattened) {
    buf.append(*text);
    return;
  }
  // The cap counts bytes of the JSON text before it is escaped as a string, and the dots come on
  // top. With a cap of 5, {"a":1} is cut to {"a": and then gets "...". A cap of 0 or less means no
  // limit.
  std::string_view s = *text;
  if (settings->flattened_max_len > 0 &&
      s.size() > static_cast<std::size_t>(settings->flattened_max_len)) {
    std::string cut(s.substr(0, settings->flattened_max_len));
    cut.append("...");
    AppendJSONString(buf, cut);
    return;
  }
  AppendJSONString(buf, s);
}

// ---- clock and caller format ----

std::int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Held as an atomic function pointer so that SetClockForTest can swap it while other threads log.
std::atomic<std::int64_t (*)()> g_now_ms{&RealNowMs};
// Full paths leak build directories into records: base names are the default from the start.
std::atomic<bool> g_caller_base{true};

// Being a hook, it runs inside Msg, so "t" is the time the record was finished and stands after
// the event's own fields.
class timestampHook final : public Hook {
 public:
  void Run(Event& e, Level, std::string_view) override { e.Int("t", g_now_ms.load()()); }
};

// Relies on Msg storing the source location before it runs the hooks.
class callerHook final : public Hook {
 public:
  void Run(Event& e, Level, std::string_view) override { e.Str("caller", CallerText(e)); }
  static std::string CallerText(const Event& e);
};

// ---- samplers ----

class basicSampler final : public Sampler {
 public:
  explicit basicSampler(std::uint32_t n) : n_(n) {}
  bool Sample(Level) override {
    // 0 drops every record and 1 keeps every record; neither touches the counter, and 0 must not
    // reach the modulo below.
    if (n_ == 0) return false;
    if (n_ == 1) return true;
    // The count before the increment is tested, so the first record passes: with n = 3, counts 0,
    // 1, 2, 3 give keep, drop, drop, keep. Relaxed order is enough because the counter guards no
    // other data.
    return counter_.fetch_add(1, std::memory_order_relaxed) % n_ == 0;
  }

 private:
  const std::uint32_t n_;
  std::atomic<std::uint32_t> counter_{0};
};

// Lets the first `burst` records of each period through and asks the next sampler about the rest;
// without a next sampler the rest are dropped.
class burstSampler final : public Sampler {
 public:
  burstSampler(std::uint32_t burst, std::chrono::nanoseconds period, SamplerPtr next)
      : burst_(burst), period_(period.count()), next_(std::move(next)) {}

  bool Sample(Level level) override {
    // A burst of 0 or a period of 0 or less turns the window off, and the decision is left to the
    // next sampler.
    if (burst_ > 0 && period_ > 0 && Inc() <= burst_) return true;
    return next_ != nullptr && next_->Sample(level);
  }

 private:
  // Returns the record's place in the current period, counted from 1. With a burst of 2, places 1
  // and 2 pass and 3 goes to the next sampler. The steady clock keeps periods unaffected by
  // changes to the system time.
  std::uint32_t Inc() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t reset_at = reset_at_.load();
    // No timer ends a period: the first record after the deadline opens a new one, which then
    // lasts a full period from that moment.
    if (now > reset_at) {
      // A new period: the thread that wins the reset counts as its first record.
      if (reset_at_.compare_exchange_strong(reset_at, now + period_)) {
        counter_.store(1);
        return 1;
      }
    }
    return counter_.fetch_add(1) + 1;
  }

  const std::uint32_t burst_;
  const std::int64_t period_;
  const SamplerPtr next_;
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<std::int64_t> reset_at_{0};
};

// Picks a sampler by level. An empty slot keeps the record, unlike a missing next sampler in
// burstSampler, which drops it.
class levelSampler final : public Sampler {
 public:
  explicit levelSampler(LevelSamplers s) : s_(std::move(s)) {}
  bool Sample(Level level) override {
    // Points at the slot instead of copying it, which avoids changing the shared pointer's
    // reference count for each record.
    const SamplerPtr* s = nullptr;
    switch (level) {
      case Level::kTrace:
        s = &s_.trace;
        break;
      case Level::kDebug:
        s = &s_.debug;
        break;
      case Level::kInfo:
        s = &s_.info;
        break;
      case Level::kWarn:
        s = &s_.warn;
        break;
      case Level::kError:
        s = &s_.error;
        break;
      default:
        // Levels without a slot, fatal and panic among them, are never sampled away.
        return true;
    }
    return *s == nullptr || (*s)->Sample(level);
  }

 private:
  const LevelSamplers s_;
};

// ---- process-wide state ----

std::shared_ptr<const Logger> MakeDefaultGlobal() {
  return std::make_shared<const Logger>(Logger(Stderr()).Hook(TimestampHook()));
}

// Allocated on first use and never freed, so code that logs while static objects are being
// destroyed still finds a logger.
std::atomic<std::shared_ptr<const Logger>>& GlobalSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Logger>>(MakeDefaultGlobal());
  return *slot;
}

// Starts with the defaults: objects nested, not indented, encoded by the process-wide codec.
std::atomic<std::shared_ptr<const detail::ObjectSettings>>& ObjectSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const detail::ObjectSettings>>(
      std::make_shared<const detail::ObjectSettings>());
  return *slot;
}

// Turns each write into a record of a logger fixed at construction; plainLogWriter below looks up
// the global logger on each write instead, so a replaced global takes effect there at once.
class loggerWriter final : public Writer {
 public:
  explicit loggerWriter(Logger log) : log_(std::move(log)) {}
  errors::Result<std::size_t> Write(std::string_view p) override { return log_.Write(p); }

 private:
  const Logger log_;
};

class plainLogWriter final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view p) override { return Global().Write(p); }
};

}  // namespace

namespace detail {

std::shared_ptr<const ObjectSettings> LoadObjectSettings() { return ObjectSlot().load(); }
void StoreObjectSettings(std::shared_ptr<const ObjectSettings> s) { ObjectSlot().store(std::move(s)); }
// Loggers already copied out by Global() keep their old state; only later lookups see the new one.
void StoreGlobal(Logger log) { GlobalSlot().store(std::make_shared<const Logger>(std::move(log))); }
// CallerText reads the flag for each record, so the change also reaches loggers that already carry
// the caller hook.
void SetCallerBaseName(bool on) { g_caller_base.store(on); }

}  // namespace detail

// ---- levels ----

std::string LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kNoLevel:
      return "";
    case Level::kDisabled:
      return "disabled";
  }
  // A value with no name is written as its number, a form ParseLevel reads back.
  return std::to_string(static_cast<int>(level));
}

std::optional<Level> ParseLevel(std::string_view text) {
  // Names come from LevelName, so the two functions cannot drift apart. They are compared without
  // regard to letter case and tried before the text is read as a number.
  for (int n = -1; n <= 7; ++n) {
    const std::string name = LevelName(static_cast<Level>(n));
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return static_cast<Level>(n);
    }
  }
  std::string_view digits = text;
  // std::from_chars does not accept a leading '+', so it is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const char* end = digits.data() + digits.size();
  auto r = std::from_chars(digits.data(), end, value);
  // The whole text must be a number: "5x" fails because parsing stops before the end, and 128
  // fails because it is out of range.
  if (digits.empty() || r.ec != std::errc() || r.ptr != end || value < -128 || value > 127) {
    return std::nullopt;
  }
  return static_cast<Level>(value);
}

// ---- samplers and hooks ----

SamplerPtr NewBasicSampler(std::uint32_t n) { return std::make_shared<basicSampler>(n); }
SamplerPtr NewBurstSampler(std::uint32_t burst, std::chrono::nanoseconds period, SamplerPtr next) {
  return std::make_shared<burstSampler>(burst, period, std::move(next));
}
SamplerPtr NewLevelSampler(LevelSamplers samplers) {
  return std::make_shared<levelSampler>(std::move(samplers));
}

// The hook holds no state of its own, so one instance serves all loggers.
HookPtr TimestampHook() {
  static const HookPtr hook = std::make_shared<timestampHook>();
  return hook;
}
HookPtr CallerHook() {
  static const HookPtr hook = std::make_shared<callerHook>();
  return hook;
}

void SetClockForTest(std::int64_t (*now_ms)()) {
  // Null restores the real clock. The change applies to the whole process, not to one logger.
  g_now_ms.store(now_ms != nullptr ? now_ms : &RealNowMs);
}

// ---- Event ----

Event::Event(Level level, std::shared_ptr<const detail::LoggerState> state)
    : buf_(AcquireBuffer()), state_(std::move(state)), level_(level) {
  buf_->push_back('{');
  // A record without a level gets no "l" field at all, not an empty one.
  if (level != Level::kNoLevel) {
    AppendKeyTo(*buf_, "l");
    AppendJSONString(*buf_, LevelName(level));
  }
  if (!state_->context.empty()) {
    // The fixed fields are pasted in already encoded, without going through AppendKeyTo, so the
    // comma has to be handled here: needed after "l", wrong straight after '{'.
    if (buf_->back() != '{') buf_->push_back(',');
    buf_->append(state_->context);
  }
}

// Taking the buffer pointer out of the other event leaves exactly one owner, so the buffer is
// released once and the emptied event writes no record.
Event::Event(Event&& other) noexcept
    : buf_(std::exchange(other.buf_, nullptr)),
      state_(std::move(other.state_)),
      level_(other.level_),
      where_set_(other.where_set_),
      where_(other.where_) {}

// Drops an unfinished record without writing it. The buffer must still be there: ReleaseBuffer
// uses the pointer unchecked.
void Event::Release() {
  ReleaseBuffer(buf_);
  buf_ = nullptr;
  state_.reset();
}

// Like the other Append functions, this uses buf_ without a check, so it may run only while the
// event holds a buffer.
void Event::AppendKey(std::string_view key) { AppendKeyTo(*buf_, key); }

void Event::AppendStr(std::string_view key, std::string_view value) {
  AppendKeyTo(*buf_, key);
  AppendJSONString(*buf_, value);
}

void Event::AppendStrs(std::string_view key, std::span<const std::string> values) {
  AppendKeyTo(*buf_, key);
  AppendStrsTo(*buf_, values);
}

void Event::AppendInt(std::string_view key, std::int64_t value) {
  AppendKeyTo(*buf_, key);
  // The namespace must be named, because the member function of the same name hides the free one;
  // the same goes for AppendUint and AppendFloat.
  logger::AppendInt(*buf_, value);
}

void Event::AppendUint(std::string_view key, std::uint64_t value) {
  AppendKeyTo(*buf_, key);
  logger::AppendUint(*buf_, value);
}

void Event::AppendFloat(std::string_view key, double value) {
  AppendKeyTo(*buf_, key);
  logger::AppendFloat(*buf_, value);
}

void Event::AppendBool(std::string_view key, bool value) {
  AppendKeyTo(*buf_, key);
  buf_->append(value ? "true" : "false");
}

void Event::AppendDurNs(std::string_view key, std::int64_t ns) {
  AppendKeyTo(*buf_, key);
  AppendDurTo(*buf_, ns);
}

void Event::AppendObject(std::string_view key, const nlohmann::ordered_json& value) {
  AppendObjectTo(*buf_, key, value);
}

void Event::AppendRaw(std::string_view key, std::string_view json) {
  AppendKeyTo(*buf_, key);
  // The text is copied unchecked, so it must be one complete JSON value or the whole record
  // becomes unreadable.
  buf_->append(json);
}

std::string callerHook::CallerText(const Event& e) {
  const char* file = e.Where().file_name();
  std::string_view path = file != nullptr ? file : "";
  if (g_caller_base.load(std::memory_order_relaxed)) {
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  std::string out(path);
  out.push_back(':');
  out.append(std::to_string(e.Where().line_number()));
  return out;
}

void Event::Msg(std::string_view msg, SourceLocation where) {
  // Saved up front because level_ is reset before the fatal and panic checks at the end.
  const Level level = level_;
  // Without a buffer only the writing is skipped: the fatal and panic handling below still follows
  // the level.
  if (buf_ != nullptr) {
    // A location set earlier wins over the one passed here. It must be in place before the hooks
    // run, since the caller hook reads it.
    if (!where_set_) {
      where_ = where;
      where_set_ = true;
    }
    // Hooks run in the order they were added, while the record is still open, so their fields come
    // after the event's own and before "m".
    for (const auto& hook : state_->hooks) hook->Run(*this, level, msg);
    if (!msg.empty()) AppendStr("m", msg);
    buf_->append("}\n");
    // The local pointer keeps the writer alive through Write and the Sync below, after the event
    // has given up its share.
    auto state = std::move(state_);
    errors::Result<std::size_t> r = errors::Error();
    try {
      r = state->w->Write(*buf_);
    } catch (const std::exception& e) {
      r = errors::New(e);
    }
    // A count other than the full size is a failure too, so a writer that changes the text must
    // still report the length it was given, as jsonWriter does.
    if (!r.ok() || *r != buf_->size()) {
      // The record could not be delivered: say so where an operator will see it.
      const std::string text =
          "logger: could not write event: " + (r.ok() ? std::string("short write") : r.err().Message()) +
          "\n";
      // Goes straight to the file descriptor, not through a logger, so a failing writer cannot set
      // off another failing record. The result is ignored, as there is nowhere left to report it.
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    }
    ReleaseBuffer(buf_);
    buf_ = nullptr;
    // Exiting below runs no destructors, so this is the writer's last chance to push out what it
    // holds.
    if (level == Level::kFatal) state->w->Sync();
  }
  level_ = Level::kNoLevel;  // finished: a second Msg does nothing
  if (level == Level::kFatal) {
    // _Exit does not flush C streams, so they are flushed here first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Thrown last, when the buffer is back on the list and the event is marked finished, so
  // unwinding finds nothing left to write.
  if (level == Level::kPanic) throw gear::Panic(std::string(msg));
}

// ---- Context ----

Context::Context(std::shared_ptr<const detail::LoggerState> state, logger::Level level)
    : state_(std::make_shared<detail::LoggerState>(state ? *state : detail::LoggerState{})),
      level_(level) {}

// Each field is encoded on its own as `"k":v` and then set by key.
Context& Context::Set(std::string_view key, std::string field) {
  auto& fields = state_->fields;
  // A known key keeps its place: after a, b, setting a again gives the new a, then b. That way the
  // fixed fields never hold a key twice.
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
  if (it != fields.end()) {
    it->second = std::move(field);
  } else {
    fields.emplace_back(std::string(key), std::move(field));
  }
  std::string& context = state_->context;
  // Rebuilt from all fields, since a replaced one may differ in length. The joined text is made
  // here once so that each event only has to copy it.
  context.clear();
  for (const auto& f : fields) {
    if (!context.empty()) context.push_back(',');
    context.append(f.second);
  }
  return *this;
}

Context& Context::Str(std::string_view key, std::string_view value) {
  // Starting from an empty string makes AppendKeyTo leave out the comma; Set adds the commas when
  // it joins the fields. The other setters work the same way.
  std::string f;
  AppendKeyTo(f, key);
  AppendJSONString(f, value);
  return Set(key, std::move(f));
}
Context& Context::Strs(std::string_view key, std::span<const std::string> values) {
  std::string f;
  AppendKeyTo(f, key);
  AppendStrsTo(f, values);
  return Set(key, std::move(f));
}
Context& Context::Int(std::string_view key, std::int64_t value) {
  std::string f;
  AppendKeyTo(f, key);
  logger::AppendInt(f, value);
  return Set(key, std::move(f));
}
Context& Context::Uint64(std::string_view key, std::uint64_t value) {
  std::string f;
  AppendKeyTo(f, key);
  logger::AppendUint(f, value);
  return Set(key, std::move(f));
}
Context& Context::Float64(std::string_view key, double value) {
  std::string f;
  AppendKeyTo(f, key);
  logger::AppendFloat(f, value);
  return Set(key, std::move(f));
}
Context& Context::Bool(std::string_view key, bool value) {
  std::string f;
  AppendKeyTo(f, key);
  f.append(value ? "true" : "false");
  return Set(key, std::move(f));
}
Context& Context::DurNs(std::string_view key, std::int64_t ns) {
  std::string f;
  AppendKeyTo(f, key);
  AppendDurTo(f, ns);
  return Set(key, std::move(f));
}
Context& Context::AnErr(std::string_view key, const errors::Error& err) {
  // Without an error nothing is set, and a field stored earlier under the same key stays.
  if (err) Str(key, err.Message());
  return *this;
}
Context& Context::Object(std::string_view key, const nlohmann::ordered_json& value) {
  std::string f;
  // Encoded now, with the object settings in force at this moment; later changes to them do not
  // alter the stored text.
  AppendObjectTo(f, key, value);
  return Set(key, std::move(f));
}
Context& Context::RawJSON(std::string_view key, std::string_view json) {
  std::string f;
  AppendKeyTo(f, key);
  f.append(json);
  return Set(key, std::move(f));
}
Context& Context::Caller() { return Hook(CallerHook()); }
Context& Context::Hook(HookPtr hook) {
  // Hooks are added, not replaced by kind: adding the caller hook twice writes "caller" twice.
  state_->hooks.push_back(std::move(hook));
  return *this;
}

logger::Logger Context::Logger() const {
  // Copies the state, so the context can be changed further without touching loggers already made
  // from it.
  return logger::Logger(std::make_shared<const detail::LoggerState>(*state_), level_);
}

// ---- Logger ----

Logger::Logger(WriterPtr w)
    : state_(std::make_shared<const detail::LoggerState>(detail::LoggerState{std::move(w), {}, {}, {}})) {}

// Needs a non-null state_. A record that is not wanted gets an event without state, which carries
// only its level.
Event Logger::NewEventSlow(logger::Level level) const {
  if (state_->w == nullptr) return Event(level);
  // Asked after the writer check, so a logger with no output does not use up the sampler's count.
  if (state_->sampler != nullptr && !state_->sampler->Sample(level)) return Event(level);
  return Event(level, state_);
}

Context Logger::With() const { return Context(state_, level_); }

// Only the level differs, so the state is shared instead of copied.
Logger Logger::Level(logger::Level level) const { return logger::Logger(state_, level); }

// Replaces an inherited sampler. The state is copied but the sampler object is not, so loggers
// derived from the result draw on the same counters.
Logger Logger::Sample(SamplerPtr sampler) const {
  auto s = std::make_shared<detail::LoggerState>(state_ ? *state_ : detail::LoggerState{});
  s->sampler = std::move(sampler);
  return logger::Logger(std::move(s), level_);
}

Logger Logger::Hook(HookPtr hook) const {
  auto s = std::make_shared<detail::LoggerState>(state_ ? *state_ : detail::LoggerState{});
  // The new hook runs after those inherited from this logger.
  s->hooks.push_back(std::move(hook));
  return logger::Logger(std::move(s), level_);
}

Logger Logger::Output(WriterPtr w) const {
  auto s = std::make_shared<detail::LoggerState>(state_ ? *state_ : detail::LoggerState{});
  s->w = std::move(w);
  return logger::Logger(std::move(s), level_);
}

errors::Result<std::size_t> Logger::Write(std::string_view p) const {
  const std::size_t n = p.size();
  // One trailing newline is removed because the record brings its own: "hi\n" logs the message
  // "hi" and returns 3. The full length is returned even if delivery fails, which Msg reports on
  // stderr.
  if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
  Log().Msg(p);
  return n;
}

WriterPtr Logger::AsWriter() const { return std::make_shared<loggerWriter>(*this); }

// ---- process-wide ----

Logger Global() { return *GlobalSlot().load(); }

// One writer is shared by all callers and can be kept for good, since it finds the current global
// logger on each write.
WriterPtr PlainLog() {
  static const WriterPtr w = std::make_shared<plainLogWriter>();
  return w;
}

}  // namespace gear::logger
