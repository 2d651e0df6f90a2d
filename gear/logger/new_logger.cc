// NewLogger: options, the writer chain and the process-wide settings.

#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/logger/diode.h"
#include "gear/logger/internal.h"
#include "gear/logger/json_writer.h"
#include "gear/logger/logger.h"

namespace gear::logger {
namespace {

// Replaced as a whole by each NewLogger call with Globals on; logging calls read the settings
// without it (they are published atomically).
std::mutex globalsMutex;

// Extra writers first and the main writer last when NewLogger builds it.
class fanOutWriter final : public Writer {
 public:
  explicit fanOutWriter(std::vector<WriterPtr> members) : members(std::move(members)) {}

  errors::Result<std::size_t> Write(std::string_view p) override {
    // The first member that fails ends the write, so those after it, the main writer included, do
    // not get the record. A member must report the full length of its input even when it wrote
    // something else, since any other count is treated as a short write.
    for (const auto& w : members) {
      auto r = w->Write(p);
      if (!r.ok()) return r.err();
      if (*r != p.size()) return errors::Errorf("short write");
    }
    return p.size();
  }
  // Only the main writer: extra writers are flushed and closed by their owners.
  void Sync() override {
    if (!members.empty()) members.back()->Sync();
  }

  // Never changes after construction, so concurrent Write calls can walk it without a lock.
  const std::vector<WriterPtr> members;
};

// Walks depth first and keeps the order: a, fan(b, c), d becomes a, b, c, d. Null writers are
// dropped, so the loops in fanOutWriter need no null check.
void AddFlattened(std::vector<WriterPtr>& out, const WriterPtr& w) {
  if (w == nullptr) return;
  if (auto* fan = dynamic_cast<fanOutWriter*>(w.get())) {
    for (const auto& m : fan->members) AddFlattened(out, m);
    return;
  }
  out.push_back(w);
}

}  // namespace

// With no usable member the result is a writer that accepts every record and discards it.
WriterPtr NewFanOutWriter(const std::vector<WriterPtr>& members) {
  std::vector<WriterPtr> flat;
  for (const auto& w : members) AddFlattened(flat, w);
  return std::make_shared<fanOutWriter>(std::move(flat));
}

// ---- options ----

writerOpt::operator Option() const {
  // WithWriter returns one object that converts to either option type, so the same call works for
  // NewLogger and for NewTextWriter.
  return Option([w = w_](options& o) { o.Writer = w; });
}
writerOpt::operator TextWriterOption() const {
  return TextWriterOption([w = w_](textOptions& o) { o.Writer = w; });
}

Option WithLevel(std::string_view level) {
  // Copies the text, because the view may be gone by the time NewLogger applies the option and
  // parses it.
  return Option([text = std::string(level)](options& o) {
    if (auto l = ParseLevel(text)) {
      o.Level = *l;
      return;
    }
    // The process-wide minimum level is trace for the whole life of the program.
    Global().Error().Msgf("Failed to parse log level '{}', using default ({})", text,
                          LevelName(Level::kTrace));
    o.Level = Level::kTrace;
  });
}
Option WithFormat(std::string_view format) {
  return Option([f = std::string(format)](options& o) { o.Format = f; });
}
Option WithJsonKvs(bool on) {
  return Option([on](options& o) { o.JsonKvs = on; });
}
Option WithJsonFlattened(bool on) {
  return Option([on](options& o) { o.JsonFlattened = on; });
}
Option WithJsonFlattenedMaxLen(int max_len) {
  return Option([max_len](options& o) { o.JsonFlattenedMaxLen = max_len; });
}
Option WithStrFieldMaxLen(int max_len) {
  return Option([max_len](options& o) { o.StrFieldMaxLen = max_len; });
}
Option WithStrMsgFieldMaxLen(int max_len) {
  return Option([max_len](options& o) { o.MsgFieldMaxLen = max_len; });
}
Option WithJsonCodec(const encoding::json::Codec& codec) {
  // Keeps only the address. The codec must outlive the process-wide object settings, which hold on
  // to the same pointer.
  return Option([c = &codec](options& o) { o.JsonCodec = c; });
}
Option WithDiode(bool on) {
  return Option([on](options& o) { o.Diode = on; });
}
Option WithGlobals(bool on) {
  return Option([on](options& o) { o.Globals = on; });
}
Option WithSampler(SamplerPtr sampler) {
  return Option([s = std::move(sampler)](options& o) { o.Sampler = s; });
}
Option WithExtraWriters(std::vector<WriterPtr> writers) {
  return Option([ws = std::move(writers)](options& o) { o.ExtraWriters = ws; });
}
writerOpt WithWriter(WriterPtr w) { return writerOpt(std::move(w)); }

// ---- NewLogger ----

LoggerAndFlush NewLogger(std::span<const Option> opts) {
  options o;
  o.JsonCodec = &encoding::json::DefaultCodec();
  // Applied in the order given, so the last of two options for the same setting wins.
  for (const auto& opt : opts) opt.Apply(o);
  if (o.JsonCodec == nullptr) o.JsonCodec = &encoding::json::DefaultCodec();

  // The writer chain, innermost first.
  WriterPtr main = o.Writer != nullptr ? o.Writer : Stderr();
  FlushFunc flush = [] {};
  // Must be decided before main is wrapped below. The comparison works because Stderr() and
  // Stdout() return the same pointer on each call; a custom writer keeps the empty flush.
  if (main == Stderr()) {
    flush = [] { ::fsync(STDERR_FILENO); };
  } else if (main == Stdout()) {
    flush = [] { ::fsync(STDOUT_FILENO); };
  }
  std::string format = o.Format;
  // Looks at standard error even when another writer is set. A format other than text or json adds
  // no stage, so records pass on as produced.
  if (format == "auto") format = ::isatty(STDERR_FILENO) == 1 ? "text" : "json";
  if (format == "text") main = NewTextWriter(WithWriter(main));
  // The diode wraps the text writer but sits inside the JSON writer. Text is therefore rendered on
  // delivery, while JSON processing is done before a record enters the diode.
  if (o.Diode) {
    auto diode = std::make_shared<diodeWriter>(main, static_cast<std::size_t>(o.DiodeMaxSize),
                                               o.DiodePollInterval);
    main = diode;
    // Closing first delivers the held records, and only then does syncing the descriptor cover
    // them. The captured pointer keeps the diode alive as long as the flush function.
    flush = [diode, previous = std::move(flush)] {
      diode->Close();
      previous();
    };
  }
  if (format == "json") {
    main = std::make_shared<jsonWriter>(main, o.JsonKvs, o.JsonKvsMaxLen, o.StrFieldMaxLen,
                                        o.MsgFieldMaxLen, *o.JsonCodec);
  }
  if (!o.ExtraWriters.empty()) {
    std::vector<WriterPtr> members = o.ExtraWriters;
    // Main goes last because the fan-out's Sync reaches only its last member.
    members.push_back(main);
    main = NewFanOutWriter(members);
  }

  Logger log = Logger(main).Level(o.Level);
  if (o.Sampler != nullptr) log = log.Sample(o.Sampler);
  if (o.Timestamp) log = log.Hook(TimestampHook());
  if (o.Caller) log = log.Hook(CallerHook());

  if (o.Globals) {
    // Held over both stores, so two concurrent calls cannot leave one call's logger paired with
    // the other's object settings.
    std::lock_guard<std::mutex> lock(globalsMutex);
    detail::StoreGlobal(log);
    auto settings = std::make_shared<detail::ObjectSettings>();
    settings->flattened = o.JsonFlattened;
    settings->flattened_max_len = o.JsonFlattenedMaxLen;
    settings->indent = o.JsonFlattenedIndent;
    settings->codec = o.JsonCodec;
    detail::StoreObjectSettings(std::move(settings));
    // Only ever switched on here: a later call without the option leaves an earlier choice in
    // force.
    if (o.CallerBasePath) detail::SetCallerBaseName(true);
    // The plain logging facility (PlainLog) resolves the process-wide logger on every write,
    // so it follows the new one without further steps.
  } else if (o.JsonFlattened) {
    Global().Error().Msg(
        "WithJsonFlattened has no effect without WithGlobals: flattening works through the "
        "process-wide object-field hook");
  }
  // A negative string cap skips the check. With caps of 5 and 10, flattened text allowed to reach
  // 10 would be cut again at 5, hence the warning.
  if (o.JsonFlattened && o.StrFieldMaxLen >= 0 && o.StrFieldMaxLen < o.JsonFlattenedMaxLen) {
    Global().Warn().Msgf(
        "WithStrFieldMaxLen({}) will also cap flattened json fields: WithJsonFlattenedMaxLen({})",
        o.StrFieldMaxLen, o.JsonFlattenedMaxLen);
  }
  return {std::move(log), std::move(flush)};
}

}  // namespace gear::logger
