#pragma once

// The structured, levelled logger every component writes through.
//
// A record is one JSON object per line: "l" (level name), the child logger's fixed fields in the
// order they were added, the record's own fields in order, the hook fields ("t" in epoch
// milliseconds, "caller" where caller reporting is on) and "m" (the message, absent when empty).
//
//   log.Info().Str("target", t).Int("try", n).Err(err).Dur("took", d).Msg("Re-connecting...");
//   auto child = log.With().Str("component", "proxy/client").Logger();
//
// A `Logger` is an immutable value: copies are cheap (one shared pointer), any thread may log
// through any copy at any time. Each record is assembled in a buffer owned by the logging call
// and handed to the writer in one Write call, so lines never interleave inside one writer. A
// record whose level is disabled costs a comparison: no allocation, no formatting.
//
// Object fields take a nlohmann::ordered_json (gear::encoding::json::Value) or, when the caller
// includes gear/encoding/json/codec.h, anything convertible to one.

#include <fmt/format.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gear/errors/errors.h"

namespace gear::encoding::json {
class Codec;
}

namespace gear::logger {

// Level numbers are part of the record contract (and of level texts such as "-1").
enum class Level : std::int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,    // the process exits with status 1 after the record is written
  kPanic = 5,    // gear::Panic(message) is raised after the record is written
  kNoLevel = 6,  // records without a level (no "l" key)
  kDisabled = 7,
};

// "trace" ... "panic", "" for kNoLevel, "disabled"; other numbers in decimal.
std::string LevelName(Level level);
// Case-insensitive level names, "" (no level), or a decimal number from -128 to 127. Nothing on
// anything else (WithLevel reports that and falls back; see there).
std::optional<Level> ParseLevel(std::string_view text);

// A byte sink. Each call carries exactly one record (or, for plain writers, any bytes). Returns
// the number of bytes accepted (fewer than offered counts as a failure) or an error. Writers
// handed to loggers must be safe for concurrent calls.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Result<std::size_t> Write(std::string_view p) = 0;
  // Delivers whatever the writer holds back (a ring buffer's pending records) to the writer
  // behind it. Called before a fatal record ends the process; most writers hold nothing back.
  virtual void Sync() {}
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard error and standard output as writers (one write(2) per record, retried when short).
WriterPtr Stderr();
WriterPtr Stdout();

// Writes each record to every member in order; the first member that fails (or takes fewer
// bytes) stops the record there. A member that is itself a fan-out is replaced by its members.
// Sync reaches the last member only (the others are flushed and closed by their owners).
WriterPtr NewFanOutWriter(const std::vector<WriterPtr>& members);

// Decides whether a record is written after the level check (may drop some). Thread-safe.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool Sample(Level level) = 0;
};
using SamplerPtr = std::shared_ptr<Sampler>;

// Lets one record in every n through: the first, the (n+1)-th, ... n <= 0 lets nothing through.
SamplerPtr NewBasicSampler(std::uint32_t n);
// Lets `burst` records through per period; after that, asks `next` (none: drop). The period
// starts with the first record after the previous one ended.
SamplerPtr NewBurstSampler(std::uint32_t burst, std::chrono::nanoseconds period, SamplerPtr next);
// Per-level samplers; levels without one (and fatal, panic, no level) are not sampled.
struct LevelSamplers {
  SamplerPtr trace, debug, info, warn, error;
};
SamplerPtr NewLevelSampler(LevelSamplers samplers);

class Event;

// Runs when a record is finished, before the message is added: may add fields.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Run(Event& e, Level level, std::string_view msg) = 0;
};
using HookPtr = std::shared_ptr<Hook>;

// The hooks NewLogger adds: "t" (epoch milliseconds) and "caller" (base name:line).
HookPtr TimestampHook();
HookPtr CallerHook();

namespace detail {
struct LoggerState;
struct BufferLease;
}  // namespace detail

// Where a logging call was written. Our own small type rather than std::source_location, which
// clang before 15 cannot build with this standard library.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file; }
  constexpr int line_number() const { return line; }
  const char* file = "";
  int line = 0;
};

// A format string that also records where it was written (for Msgf's caller reporting).
template <typename... Args>
struct LocatedFormat {
  template <typename S>
  consteval LocatedFormat(const S& s,  // NOLINT(google-explicit-constructor)
                          SourceLocation where = SourceLocation::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  SourceLocation location;
};

// One record being built. Obtained from a Logger, filled with fields, finished by Msg, Msgf or
// Send (exactly once; an event dropped without finishing writes nothing). Field methods on a
// disabled event do nothing. Not thread-safe; must not outlive the full expression or scope
// that made it.
class Event {
 public:
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  ~Event() {
    if (buf_ != nullptr) Release();
  }

  bool Enabled() const { return buf_ != nullptr; }
  // Where the record comes from (set by At, else by Msg): what the caller hook reports.
  const SourceLocation& Where() const { return where_; }

  Event& Str(std::string_view key, std::string_view value) {
    if (buf_ != nullptr) AppendStr(key, value);
    return *this;
  }
  Event& Strs(std::string_view key, std::span<const std::string> values) {
    if (buf_ != nullptr) AppendStrs(key, values);
    return *this;
  }
  Event& Int(std::string_view key, std::int64_t value) {
    if (buf_ != nullptr) AppendInt(key, value);
    return *this;
  }
  Event& Uint64(std::string_view key, std::uint64_t value) {
    if (buf_ != nullptr) AppendUint(key, value);
    return *this;
  }
  Event& Float64(std::string_view key, double value) {
    if (buf_ != nullptr) AppendFloat(key, value);
    return *this;
  }
  Event& Bool(std::string_view key, bool value) {
    if (buf_ != nullptr) AppendBool(key, value);
    return *this;
  }
  // Milliseconds with a fraction: 1500us -> 1.5.
  template <typename Rep, typename Period>
  Event& Dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
    if (buf_ != nullptr) {
      AppendDurNs(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    return *this;
  }
  // "error": the error's text. An absent error adds nothing.
  Event& Err(const errors::Error& err) { return AnErr("error", err); }
  Event& AnErr(std::string_view key, const errors::Error& err) {
    if (buf_ != nullptr && err) AppendStr(key, err.Message());
    return *this;
  }
  // An object: embedded as JSON, or as a string holding its JSON text when the process-wide
  // settings flatten objects; "marshaling error: ..." when it cannot be encoded.
  Event& Object(std::string_view key, const nlohmann::ordered_json& value) {
    if (buf_ != nullptr) AppendObject(key, value);
    return *this;
  }
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>)
  Event& Object(std::string_view key, const T& value) {
    if (buf_ != nullptr) AppendObject(key, nlohmann::ordered_json(value));
    return *this;
  }
  // Pre-encoded JSON embedded as it is (the caller vouches for it).
  Event& RawJSON(std::string_view key, std::string_view json) {
    if (buf_ != nullptr) AppendRaw(key, json);
    return *this;
  }
  // Where the record comes from, for the caller hook (default: where Msg was called).
  Event& At(const SourceLocation& where) {
    where_ = where;
    where_set_ = true;
    return *this;
  }
  // Also takes std::source_location (or any type of that shape).
  template <typename Loc>
    requires requires(const Loc& l) {
      l.file_name();
      l.line();
    }
  Event& At(const Loc& where) {
    return At(SourceLocation{where.file_name(), static_cast<int>(where.line())});
  }

  // Finishes the record with a message ("" leaves "m" out) and writes it. Fatal then exits the
  // process with status 1; panic raises gear::Panic(msg). Both do so also when disabled.
  void Msg(std::string_view msg, SourceLocation where = SourceLocation::current());
  template <typename... Args>
  void Msgf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    if (buf_ == nullptr && !Aborts()) return;
    if (!where_set_) At(format.location);
    Msg(fmt::format(format.format, std::forward<Args>(args)...), where_);
  }
  void Send(SourceLocation where = SourceLocation::current()) { Msg("", where); }

 private:
  friend class Logger;
  explicit Event(Level level) : level_(level) {}
  Event(Level level, std::shared_ptr<const detail::LoggerState> state);

  bool Aborts() const { return level_ == Level::kFatal || level_ == Level::kPanic; }
  void Release();
  void AppendKey(std::string_view key);
  void AppendStr(std::string_view key, std::string_view value);
  void AppendStrs(std::string_view key, std::span<const std::string> values);
  void AppendInt(std::string_view key, std::int64_t value);
  void AppendUint(std::string_view key, std::uint64_t value);
  void AppendFloat(std::string_view key, double value);
  void AppendBool(std::string_view key, bool value);
  void AppendDurNs(std::string_view key, std::int64_t ns);
  void AppendObject(std::string_view key, const nlohmann::ordered_json& value);
  void AppendRaw(std::string_view key, std::string_view json);

  std::string* buf_ = nullptr;  // pooled; null when the record is not written
  std::shared_ptr<const detail::LoggerState> state_;
  Level level_;
  bool where_set_ = false;
  SourceLocation where_;
};

class Logger;

// Builds a child logger with fixed fields: log.With().Str("component", "x").Logger(). A field
// whose key the parent (or this builder) already has replaces that one in place.
class Context {
 public:
  Context& Str(std::string_view key, std::string_view value);
  Context& Strs(std::string_view key, std::span<const std::string> values);
  Context& Int(std::string_view key, std::int64_t value);
  Context& Uint64(std::string_view key, std::uint64_t value);
  Context& Float64(std::string_view key, double value);
  Context& Bool(std::string_view key, bool value);
  template <typename Rep, typename Period>
  Context& Dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
    return DurNs(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  Context& Err(const errors::Error& err) { return AnErr("error", err); }
  Context& AnErr(std::string_view key, const errors::Error& err);
  Context& Object(std::string_view key, const nlohmann::ordered_json& value);
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>)
  Context& Object(std::string_view key, const T& value) {
    return Object(key, nlohmann::ordered_json(value));
  }
  Context& RawJSON(std::string_view key, std::string_view json);
  // Adds the caller hook: records get "caller" (base name of the source file and line).
  Context& Caller();
  Context& Hook(HookPtr hook);

  logger::Logger Logger() const;

 private:
  friend class logger::Logger;
  Context(std::shared_ptr<const detail::LoggerState> state, logger::Level level);
  Context& DurNs(std::string_view key, std::int64_t ns);
  // Sets the encoded field `"key":value`, in place of the same key given before.
  Context& Set(std::string_view key, std::string field);

  std::shared_ptr<detail::LoggerState> state_;  // a private copy being extended
  logger::Level level_;
};

// The logger value. A default-constructed Logger writes nothing.
class Logger {
 public:
  Logger() = default;
  // Writes JSON records to w at every level, with no hooks (NewLogger adds the usual ones).
  explicit Logger(WriterPtr w);

  Event Trace() const { return NewEvent(logger::Level::kTrace); }
  Event Debug() const { return NewEvent(logger::Level::kDebug); }
  Event Info() const { return NewEvent(logger::Level::kInfo); }
  Event Warn() const { return NewEvent(logger::Level::kWarn); }
  Event Error() const { return NewEvent(logger::Level::kError); }
  Event Fatal() const { return NewEvent(logger::Level::kFatal); }
  Event Panic() const { return NewEvent(logger::Level::kPanic); }
  // A record without a level.
  Event Log() const { return NewEvent(logger::Level::kNoLevel); }
  // An error record with "error" attached; an info record when err is absent.
  Event Err(const errors::Error& err) const {
    Event e = NewEvent(err ? logger::Level::kError : logger::Level::kInfo);
    e.Err(err);
    return e;
  }
  Event AtLevel(logger::Level level) const { return NewEvent(level); }

  Context With() const;
  // A copy with another level.
  Logger Level(logger::Level level) const;
  logger::Level GetLevel() const { return level_; }
  Logger Sample(SamplerPtr sampler) const;
  Logger Hook(HookPtr hook) const;
  Logger Output(WriterPtr w) const;
  bool Enabled(logger::Level level) const { return ShouldCheap(level); }

  // Plain byte writer: each write becomes a record without a level whose message is the text
  // minus one trailing "\n". Returns p.size().
  errors::Result<std::size_t> Write(std::string_view p) const;
  WriterPtr AsWriter() const;

 private:
  friend class Context;
  friend class Event;
  Logger(std::shared_ptr<const detail::LoggerState> state, logger::Level level)
      : state_(std::move(state)), level_(level) {}

  bool ShouldCheap(logger::Level level) const {
    return state_ != nullptr && level >= level_ && level_ != logger::Level::kDisabled &&
           level != logger::Level::kDisabled;
  }
  Event NewEvent(logger::Level level) const {
    if (!ShouldCheap(level)) return Event(level);
    return NewEventSlow(level);
  }
  Event NewEventSlow(logger::Level level) const;

  std::shared_ptr<const detail::LoggerState> state_;
  logger::Level level_ = logger::Level::kTrace;
};

// ---- NewLogger and its options ----

using FlushFunc = std::function<void()>;

// The options record NewLogger starts from (defaults as written here) and options write onto.
// A cap of zero or less means "no cap".
struct options {
  logger::Level Level = logger::Level::kInfo;
  WriterPtr Writer;  // none: standard error
  std::vector<WriterPtr> ExtraWriters;
  std::string Format = "auto";  // "auto", "text", "json"; others write records as produced
  bool JsonKvs = true;
  int JsonKvsMaxLen = 1000;
  bool JsonFlattened = true;
  int JsonFlattenedMaxLen = -1;
  bool JsonFlattenedIndent = false;
  int StrFieldMaxLen = -1;
  int MsgFieldMaxLen = -1;
  const encoding::json::Codec* JsonCodec = nullptr;  // none: the process-wide codec
  bool Timestamp = true;
  bool Diode = false;
  int DiodeMaxSize = 1000;
  std::chrono::milliseconds DiodePollInterval{10};
  bool Globals = true;
  SamplerPtr Sampler;
  bool Caller = false;
  bool CallerBasePath = true;
  bool PanicRecover = false;
};

// Settings of the human-readable writer.
struct textOptions {
  WriterPtr Writer;  // none: standard error
};

// An option of NewLogger: applies itself to the options record.
class Option {
 public:
  explicit Option(std::function<void(options&)> apply) : apply_(std::move(apply)) {}
  void Apply(options& o) const { apply_(o); }

 private:
  std::function<void(options&)> apply_;
};

// An option of NewTextWriter.
class TextWriterOption {
 public:
  explicit TextWriterOption(std::function<void(textOptions&)> apply) : apply_(std::move(apply)) {}
  void Apply(textOptions& o) const { apply_(o); }

 private:
  std::function<void(textOptions&)> apply_;
};

// WithWriter serves both NewLogger and NewTextWriter.
class writerOpt {
 public:
  explicit writerOpt(WriterPtr w) : w_(std::move(w)) {}
  operator Option() const;            // NOLINT(google-explicit-constructor)
  operator TextWriterOption() const;  // NOLINT(google-explicit-constructor)

 private:
  WriterPtr w_;
};

// Level text as ParseLevel reads it; an unparsable text is reported at error level through the
// process-wide logger and selects trace.
Option WithLevel(std::string_view level);
Option WithFormat(std::string_view format);
Option WithJsonKvs(bool on);
Option WithJsonFlattened(bool on);
Option WithJsonFlattenedMaxLen(int max_len);
Option WithStrFieldMaxLen(int max_len);
Option WithStrMsgFieldMaxLen(int max_len);
Option WithJsonCodec(const encoding::json::Codec& codec);
Option WithDiode(bool on);
Option WithGlobals(bool on);
Option WithSampler(SamplerPtr sampler);
Option WithExtraWriters(std::vector<WriterPtr> writers);
writerOpt WithWriter(WriterPtr w);

struct LoggerAndFlush {
  Logger log;
  FlushFunc flush;  // call once at shutdown; does not flush extra writers
};

// Builds a logger and its writer chain. With Globals on (the default) it also becomes the
// process-wide logger and installs the object-field settings; the last such call wins.
LoggerAndFlush NewLogger(std::span<const Option> opts);
template <typename... Opts>
  requires(std::is_convertible_v<const Opts&, Option> && ...)
LoggerAndFlush NewLogger(const Opts&... opts) {
  std::vector<Option> list{Option(opts)...};
  return NewLogger(std::span<const Option>(list));
}

// The human-readable writer: renders each JSON record as one line.
WriterPtr NewTextWriter(std::span<const TextWriterOption> opts);
template <typename... Opts>
  requires(std::is_convertible_v<const Opts&, TextWriterOption> && ...)
WriterPtr NewTextWriter(const Opts&... opts) {
  std::vector<TextWriterOption> list{TextWriterOption(opts)...};
  return NewTextWriter(std::span<const TextWriterOption>(list));
}

// ---- process-wide settings ----

// The process-wide logger (a copy). Until a NewLogger call with Globals on replaces it, it writes
// JSON records with timestamps to standard error at every level.
Logger Global();

// The plain text logging facility for libraries' own diagnostics: each line written becomes a
// record without a level on the process-wide logger current at the time of the write.
WriterPtr PlainLog();

// Replaces the clock of the "t" field (epoch milliseconds); nullptr restores the real clock.
void SetClockForTest(std::int64_t (*now_ms)());

}  // namespace gear::logger
