#pragma once

// The service logger of the telemetry bundle: the structured logger of a service, optionally
// shipping its records to the log export endpoint, with the few extra calls the bundle's members
// and older code expect of it (sub-loggers, a polite rate-limited copy, the build-information
// record, printf-style calls). A Logger is an immutable value: copies are cheap and independent,
// and any thread may log through any copy.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/version/build_info.h"

namespace telemetry {

struct LogstashConfig {
  std::string Endpoint;  // URL of the log export endpoint; empty: no export
  std::string AuthEmail;
  std::string AuthToken;
};

struct LoggerConfig {
  std::string LogLevel;      // a level name ("info", "debug", ...)
  bool Humanize = false;     // human-readable text instead of JSON
  bool SkipGlobals = false;  // do not install the logger as the process-wide logger
  LogstashConfig Logstash;
};

// How long flushing the logger waits for the records still buffered for log export: a dead
// endpoint must not hold a shutdown.
inline constexpr std::chrono::milliseconds kLogExportFlushBound{3000};

class LegacyLogger;

class Logger {
 public:
  Logger() = default;  // writes nothing
  Logger(LoggerConfig cfg, gear::logger::Logger log, gear::logger::FlushFunc flusher)
      : cfg(std::move(cfg)), log(std::move(log)), flusher(std::move(flusher)) {}

  gear::logger::Event Trace() const { return log.Trace(); }
  gear::logger::Event Debug() const { return log.Debug(); }
  gear::logger::Event Info() const { return log.Info(); }
  gear::logger::Event Warn() const { return log.Warn(); }
  gear::logger::Event Error() const { return log.Error(); }
  gear::logger::Event Fatal() const { return log.Fatal(); }
  gear::logger::Event Panic() const { return log.Panic(); }
  // Each write becomes a record without a level (see gear::logger::Logger::Write).
  gear::errors::Result<std::size_t> Write(std::string_view p) const { return log.Write(p); }

  // The underlying logger, for components that take one.
  const gear::logger::Logger& Base() const { return log; }
  const LoggerConfig& Config() const { return cfg; }

  // A copy whose records carry the text field key=value.
  Logger SubLogger(std::string_view key, std::string_view value) const;
  // SubLogger("component", name).
  Logger ModuleLogger(std::string_view name) const;
  // A copy that lets 50 records through per second and then one in 100, at every level.
  Logger PoliteLogger() const;
  // Writes the info record "Build Information" with the build's version, commit, date,
  // platform, toolchain and distro.
  void Version(const gear::version::BuildInfo& info) const;
  // Flushes standard error and delivers what is buffered for log export (waiting at most
  // kLogExportFlushBound). Export stops with the first call; later records reach standard error
  // only.
  void Flush() const {
    if (flusher) flusher();
  }

  // Debug and fatal records whose message is "otel: " and the formatted text (the tracing
  // set-up's logging interface). Fatalf ends the process with status 1.
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (!log.Enabled(gear::logger::Level::kDebug)) return;
    log.Debug().Msg("otel: " + fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    log.Fatal().Msg("otel: " + fmt::format(format, std::forward<Args>(args)...));
    std::abort();  // not reached: a fatal record ends the process
  }
  // An info record whose message is the arguments' text forms, concatenated.
  template <typename... Args>
  void Println(const Args&... args) const {
    std::string msg;
    (fmt::format_to(std::back_inserter(msg), "{}", args), ...);
    log.Info().Msg(msg);
  }

  // The same logger through the printf-style interface of older code.
  class LegacyLogger LegacyLogger() const;

 private:
  LoggerConfig cfg;
  gear::logger::Logger log;
  gear::logger::FlushFunc flusher;  // may be absent
};

// The service logger through a printf-style interface: each call writes one record whose
// message is the prefix, ": " and the formatted text. Panicf raises gear::Panic after writing.
class LegacyLogger {
 public:
  explicit LegacyLogger(Logger log) : log(std::move(log)) {}

  template <typename... Args>
  void Debugf(std::string_view prefix, fmt::format_string<Args...> format, Args&&... args) const {
    write(gear::logger::Level::kDebug, prefix, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(std::string_view prefix, fmt::format_string<Args...> format, Args&&... args) const {
    write(gear::logger::Level::kInfo, prefix, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(std::string_view prefix, fmt::format_string<Args...> format, Args&&... args) const {
    write(gear::logger::Level::kWarn, prefix, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(std::string_view prefix, fmt::format_string<Args...> format, Args&&... args) const {
    write(gear::logger::Level::kError, prefix, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Panicf(std::string_view prefix, fmt::format_string<Args...> format, Args&&... args) const {
    write(gear::logger::Level::kPanic, prefix, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    log.Fatalf(format, std::forward<Args>(args)...);
  }

 private:
  void write(gear::logger::Level level, std::string_view prefix, const std::string& text) const {
    log.Base().AtLevel(level).Msg(fmt::format("{}: {}", prefix, text));
  }
  Logger log;
};

// The service's logger: standard error (`stderrWriter`; tests pass their own), followed by a log
// export writer when an export endpoint is set, at the configured level, with the bundle's
// record settings (fast codec, 2000-byte field caps, debug, warn and error records sharing one
// budget of 1000 a second and then one in 100). Unless SkipGlobals, it becomes the process-wide
// logger. Never fails.
Logger NewLogger(std::string_view serviceName, const LoggerConfig& cfg,
                 gear::logger::WriterPtr stderrWriter = gear::logger::Stderr());

}  // namespace telemetry
