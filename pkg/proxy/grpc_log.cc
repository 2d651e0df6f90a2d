/*
 * Hooks into the log output of gRPC and protobuf and turns each line into a record of the agent's
 * logger. Both hooks load the current logger from one shared atomic slot, translate the library's
 * severity and add the source position. RouteGrpcLogs fills the slot before it installs them, so
 * they find a logger from their first line on.
 */
#include "pkg/proxy/grpc_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <memory>
#include <string>

namespace peerway::proxy {

namespace {

using gear::logger::Level;

std::atomic<std::shared_ptr<const gear::logger::Logger>>& grpcLogger() {
  // Allocated once and never freed, so a line logged while static objects are being destroyed
  // still finds the slot.
  static auto* slot = new std::atomic<std::shared_ptr<const gear::logger::Logger>>();
  return *slot;
}

Level levelOf(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG:
      return Level::kDebug;
    case GPR_LOG_SEVERITY_INFO:
      return Level::kInfo;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return Level::kError;
}

void logLine(gpr_log_func_args* args) {
  // The loaded reference keeps this logger alive until the record is written, even if
  // RouteGrpcLogs replaces it meanwhile.
  auto log = grpcLogger().load();
  if (log == nullptr) return;
  std::string source = args->file != nullptr ? args->file : "";
  source += ':' + std::to_string(args->line);
  log->AtLevel(levelOf(args->severity))
      .Str("library", "grpc")
      .Str("source", source)
      .Msg(args->message != nullptr ? args->message : "");
}

Level levelOf(google::protobuf::LogLevel l) {
  switch (l) {
    case google::protobuf::LOGLEVEL_INFO:
      return Level::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return Level::kWarn;
    // Takes fatal lines as well as errors.
    default:
      return Level::kError;
  }
}

void protobufLine(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  auto log = grpcLogger().load();
  if (log == nullptr) return;
  std::string source = file != nullptr ? file : "";
  source += ':' + std::to_string(line);
  log->AtLevel(levelOf(level)).Str("library", "protobuf").Str("source", source).Msg(message);
}

}  // namespace

void RouteGrpcLogs(const gear::logger::Logger& log) {
  grpcLogger().store(std::make_shared<const gear::logger::Logger>(log));
  gpr_set_log_function(&logLine);
  google::protobuf::SetLogHandler(&protobufLine);
  // gRPC skips formatting lines below its verbosity.
  const Level level = log.GetLevel();
  gpr_set_log_verbosity(level <= Level::kDebug  ? GPR_LOG_SEVERITY_DEBUG
                        : level <= Level::kInfo ? GPR_LOG_SEVERITY_INFO
                                                : GPR_LOG_SEVERITY_ERROR);
}

}  // namespace peerway::proxy
