#include "telemetry/log.h"

#include <atomic>
#include <memory>
#include <vector>

#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/adapter/logstash/logstash.h"

namespace telemetry {

namespace logstash = gear::logger::adapter::logstash;

namespace {

// The log export writer as a member of the service logger's output. Once the logger is flushed
// the export is over: later records go to standard error only, without a complaint each.
class exportMember final : public gear::logger::Writer {
 public:
  explicit exportMember(std::shared_ptr<logstash::Writer> w) : w(std::move(w)) {}
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    if (closed.load(std::memory_order_acquire)) return p.size();
    return w->Write(p);
  }
  // Delivers what is buffered, waiting at most kLogExportFlushBound.
  void Close() {
    closed.store(true, std::memory_order_release);
    (void)w->Close();
  }

 private:
  const std::shared_ptr<logstash::Writer> w;
  std::atomic<bool> closed{false};
};

}  // namespace

Logger Logger::SubLogger(std::string_view key, std::string_view value) const {
  return Logger(cfg, log.With().Str(key, value).Logger(), flusher);
}

Logger Logger::ModuleLogger(std::string_view name) const { return SubLogger("component", name); }

Logger Logger::PoliteLogger() const {
  auto sampler = gear::logger::NewBurstSampler(50, std::chrono::seconds(1),
                                               gear::logger::NewBasicSampler(100));
  return Logger(cfg, log.Sample(std::move(sampler)), flusher);
}

void Logger::Version(const gear::version::BuildInfo& info) const {
  log.Info()
      .Str("version", info.Version)
      .Str("commit", info.Commit)
      .Str("date", info.Date)
      .Str("platform", info.Platform)
      .Str("toolchain", info.Toolchain)
      .Str("distro", info.Distro)
      .Msg("Build Information");
}

class LegacyLogger Logger::LegacyLogger() const {
  return telemetry::LegacyLogger(*this);
}

Logger NewLogger(std::string_view serviceName, const LoggerConfig& cfg,
                 gear::logger::WriterPtr stderrWriter) {
  gear::logger::WriterPtr output = stderrWriter;
  std::shared_ptr<exportMember> exportWriter;
  if (!cfg.Logstash.Endpoint.empty()) {
    std::vector<logstash::Option> opts = {logstash::WithEndpoint(cfg.Logstash.Endpoint),
                                          logstash::WithProcName(std::string(serviceName)),
                                          logstash::WithStdOutputLevel(cfg.LogLevel),
                                          logstash::WithCloseTimeout(kLogExportFlushBound)};
    if (!cfg.Logstash.AuthEmail.empty()) {
      opts.push_back(logstash::WithAuth(cfg.Logstash.AuthEmail, cfg.Logstash.AuthToken));
    }
    exportWriter = std::make_shared<exportMember>(logstash::NewWriter(opts));
    // Both members get the same finished records (JSON, or the text rendering when humanized).
    output = gear::logger::NewFanOutWriter({stderrWriter, exportWriter});
  }

  // Debug, warn and error records count against one budget; trace and info are never dropped.
  auto burst = gear::logger::NewBurstSampler(1000, std::chrono::seconds(1),
                                             gear::logger::NewBasicSampler(100));
  auto sampler = gear::logger::NewLevelSampler({.debug = burst, .warn = burst, .error = burst});

  namespace lg = gear::logger;
  auto built = lg::NewLogger(
      lg::WithLevel(cfg.LogLevel), lg::WithGlobals(!cfg.SkipGlobals),
      lg::WithJsonFlattened(!cfg.SkipGlobals), lg::WithFormat(cfg.Humanize ? "text" : "json"),
      lg::WithJsonKvs(true), lg::WithSampler(sampler), lg::WithDiode(false),
      lg::WithJsonCodec(gear::encoding::json::FastCodec()), lg::WithJsonFlattenedMaxLen(2000),
      lg::WithStrFieldMaxLen(2000), lg::WithStrMsgFieldMaxLen(2000), lg::WithWriter(output));
  gear::logger::FlushFunc flush = built.flush;
  if (exportWriter) {
    // The export writer keeps records for up to a second before sending them: without this the
    // last records before an exit would be lost.
    flush = [flush, exportWriter] {
      flush();
      exportWriter->Close();
    };
  }
  return Logger(cfg, built.log, flush);
}

}  // namespace telemetry
