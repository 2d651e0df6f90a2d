/*
 * Builds a line from the UTC time, level tag, optional plugin name and message, and hands it whole
 * to the sink, by default standard error.
 */
#include "telemetry/forwarder/diagnostics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace telemetry::forwarder {
namespace {

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line, so the loop sends what is left. A failure ends it and
    // drops the rest.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Diagnostics::Diagnostics() : sink_(WriteStderr) {}

Diagnostics::Diagnostics(bool debug, Sink sink)
    : debug_(debug), sink_(sink ? std::move(sink) : Sink(WriteStderr)) {}

void Diagnostics::Log(Level level, std::string_view plugin, std::string_view msg) const {
  // Indexed by the value of Level, so the order must match the enum.
  static constexpr std::string_view kTags[] = {"D!", "I!", "W!", "E!"};
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} {} ", now, kTags[static_cast<int>(level)]);
  if (!plugin.empty()) fmt::format_to(std::back_inserter(line), "[{}] ", plugin);
  line += msg;
  line += '\n';
  sink_(line);
}

}  // namespace telemetry::forwarder
