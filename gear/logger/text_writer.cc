// The human-readable writer: each JSON record becomes one line
//
//   2024-05-06 07:08:09.12 INF Connected component=proxy/client try=3
//
// time (local, up to two digits of fractions of a second), a three-letter level, "caller >" where
// there is one, the message, then the other fields sorted by key. Lines that are not JSON objects
// are written as they came.

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gear/encoding/json/codec.h"
#include "gear/logger/escape.h"
#include "gear/logger/logger.h"

namespace gear::logger {
namespace {

using encoding::json::Value;

// ANSI terminal sequences. kReset ends whatever style was started before it.
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kDarkGray = "\x1b[90m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kMagenta = "\x1b[35m";
constexpr const char* kCyan = "\x1b[36m";

// A variable that is set but empty counts as not set.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// NO_COLOR wins, then FORCE_COLOR, then whether standard error is a terminal.
bool ColorWanted() {
  if (EnvSet("NO_COLOR")) return false;
  if (EnvSet("FORCE_COLOR")) return true;
  return ::isatty(STDERR_FILENO) == 1;
}

// Seconds are rounded down, not towards zero, so that the fraction stays positive before 1970: -1
// ms gives second -1 and fraction 99. A trailing zero is dropped and a zero fraction is left out:
// 123 ms prints .12, 100 ms .1, 50 ms .05 and 5 ms nothing.
std::string FormatTime(std::int64_t ms) {
  const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000) / 10;  // truncated
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac > 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + frac / 10));
    if (frac % 10 != 0) out.push_back(static_cast<char>('0' + frac % 10));
  }
  return out;
}

struct LevelStyle {
  const char* text;
  const char* color;
};

LevelStyle StyleOf(std::string_view level) {
  if (level == "trace") return {"TRC", kMagenta};
  if (level == "debug") return {"DBG", kYellow};
  if (level == "info") return {"INF", kGreen};
  if (level == "warn") return {"WRN", kRed};
  if (level == "error") return {"ERR", kRed};
  if (level == "fatal") return {"FTL", kRed};
  if (level == "panic") return {"PNC", kRed};
  return {"???", kBold};
}

// Builds each line in a local string and hands it on in a single Write. Both members are const, so
// the writer itself needs no lock.
class textWriter final : public Writer {
 public:
  textWriter(WriterPtr out, bool color) : out_(std::move(out)), color_(color) {}

  errors::Result<std::size_t> Write(std::string_view p) override {
    Value rec;
    // Unmarshal's result is true on an error, so this branch takes both malformed text and valid
    // JSON that is not an object.
    if (encoding::json::DefaultCodec().Unmarshal(p, &rec) || !rec.is_object()) {
      auto r = out_->Write(p);
      if (!r.ok()) return r.err();
      // Reports the input's length, not the number of bytes written, because callers such as the
      // fan-out compare it with what they passed in.
      return p.size();
    }
    std::string line;
    if (auto t = rec.find("t"); t != rec.end() && t->is_number()) {
      Paint(line, kDarkGray, FormatTime(static_cast<std::int64_t>(t->get<double>())));
      line.push_back(' ');
    }
    if (auto l = rec.find("l"); l != rec.end() && l->is_string()) {
      const LevelStyle style = StyleOf(l->get_ref<const std::string&>());
      Paint(line, style.color, style.text);
      line.push_back(' ');
    }
    if (auto c = rec.find("caller"); c != rec.end() && c->is_string()) {
      Paint(line, kBold, c->get_ref<const std::string&>());
      Paint(line, kCyan, " >");
      line.push_back(' ');
    }
    if (auto m = rec.find("m"); m != rec.end() && m->is_string()) {
      line.append(m->get_ref<const std::string&>());
    }
    for (const auto& [key, v] : rec.items()) {
      if (key == "t" || key == "l" || key == "caller" || key == "m") continue;
      // Time, level and caller leave a space behind them but the message does not, so one is added
      // only where it is missing. A record without a message thus gets no double space.
      if (line.empty() || line.back() != ' ') line.push_back(' ');
      const bool is_error = key == "error";
      Paint(line, is_error ? kRed : kCyan, key + "=");
      std::string value = ValueText(v);
      // A null color means unpainted: only the value of an error field is colored, while the other
      // fields have just their key painted.
      Paint(line, is_error ? kRed : nullptr, value);
    }
    line.push_back('\n');
    auto r = out_->Write(line);
    if (!r.ok()) return r.err();
    return p.size();
  }
  void Sync() override { out_->Sync(); }

 private:
  // Resets after every piece, so no color runs into the text that follows.
  void Paint(std::string& line, const char* color, std::string_view text) const {
    if (!color_ || color == nullptr) {
      line.append(text);
      return;
    }
    line.append(color);
    line.append(text);
    line.append(kReset);
  }

  // Strings are shown bare where possible: x stays x, while two words and the empty string get
  // quotes. Other values are printed as JSON, with a question mark if that fails.
  static std::string ValueText(const Value& v) {
    std::string out;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Quoted only where the bare text would be ambiguous on the line.
      if (s.empty() || s.find_first_of(" \t\r\n\"=\\") != std::string::npos) {
        AppendJSONString(out, s);
      } else {
        out = s;
      }
      return out;
    }
    auto text = encoding::json::DefaultCodec().Marshal(v);
    return text.ok() ? *text : std::string("?");
  }

  const WriterPtr out_;
  const bool color_;
};

}  // namespace

WriterPtr NewTextWriter(std::span<const TextWriterOption> opts) {
  textOptions o;
  for (const auto& opt : opts) opt.Apply(o);
  // Color is settled once, here, so later changes to the environment do not affect an existing
  // writer. Without a writer option the lines go to standard error.
  return std::make_shared<textWriter>(o.Writer != nullptr ? o.Writer : Stderr(), ColorWanted());
}

}  // namespace gear::logger
