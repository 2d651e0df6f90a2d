#pragma once

// The engine's own diagnostic lines, on standard error by default, in the form
//   2026-01-02T03:04:05Z E! [outputs.http] when writing to [...] received status code: 500
// with the levels D! (debug), I! (info), W! (warn) and E! (error). Quiet diagnostics write errors
// only. Thread-safe; each line is written in one call of the sink.

#include <functional>
#include <string_view>

namespace telemetry::forwarder {

class Diagnostics {
 public:
  enum class Level { kDebug, kInfo, kWarn, kError };
  using Sink = std::function<void(std::string_view line)>;

  // Errors only, on standard error.
  Diagnostics();
  Diagnostics(bool debug, Sink sink);

  bool Debugging() const { return debug_; }
  void Log(Level level, std::string_view plugin, std::string_view msg) const;
  void Debug(std::string_view plugin, std::string_view msg) const {
    if (debug_) Log(Level::kDebug, plugin, msg);
  }
  void Info(std::string_view plugin, std::string_view msg) const {
    if (debug_) Log(Level::kInfo, plugin, msg);
  }
  void Warn(std::string_view plugin, std::string_view msg) const {
    if (debug_) Log(Level::kWarn, plugin, msg);
  }
  void Error(std::string_view plugin, std::string_view msg) const {
    Log(Level::kError, plugin, msg);
  }

 private:
  bool debug_ = false;
  Sink sink_;
};

}  // namespace telemetry::forwarder
