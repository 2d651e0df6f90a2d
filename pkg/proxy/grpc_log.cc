#include "pkg/proxy/grpc_log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <memory>
#include <string>

namespace peerway::proxy {

namespace {

using gear::logger::Level;

std::atomic<std::shared_ptr<const gear::logger::Logger>>& grpcLogger() {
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
  auto log = grpcLogger().load();
  if (log == nullptr) return;
  std::string source = args->file != nullptr ? args->file : "";
  source += ':' + std::to_string(args->line);
  log->AtLevel(levelOf(args->severity))
      .Str("library", "grpc")
      .Str("source", source)
      .Msg(args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteGrpcLogs(const gear::logger::Logger& log) {
  grpcLogger().store(std::make_shared<const gear::logger::Logger>(log));
  gpr_set_log_function(&logLine);
  // gRPC skips formatting lines below its verbosity.
  const Level level = log.GetLevel();
  gpr_set_log_verbosity(level <= Level::kDebug  ? GPR_LOG_SEVERITY_DEBUG
                        : level <= Level::kInfo ? GPR_LOG_SEVERITY_INFO
                                                : GPR_LOG_SEVERITY_ERROR);
}

}  // namespace peerway::proxy
