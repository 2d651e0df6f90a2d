/*
 * Parses the Prometheus text format into metrics, one per combination of family and labels. Run
 * cuts the text into lines; TYPE comments record a family's type, and sample lines are split into
 * name, labels and value and passed to Add. Add asks Classify which family the sample belongs to,
 * then puts its value as a field into the metric of that series. Types therefore have to be known
 * before their samples arrive. The first error ends the parse and no metrics are returned.
 */
#include "telemetry/forwarder/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace telemetry::forwarder {
namespace {

using gear::errors::Errorf;
using gear::errors::Result;

enum class Type { kCounter, kGauge, kUntyped, kSummary, kHistogram };

std::optional<Type> ParseType(std::string_view s) {
  if (s == "counter") return Type::kCounter;
  if (s == "gauge") return Type::kGauge;
  if (s == "untyped") return Type::kUntyped;
  if (s == "summary") return Type::kSummary;
  if (s == "histogram") return Type::kHistogram;
  return std::nullopt;
}

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Go's float syntax as the format uses it: decimal numbers, "NaN", "+Inf", "-Inf" (any case).
std::optional<double> ParseFloat(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'. It does
  // accept '-', so a second sign has to be refused below, or "+-1" would pass as a number.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Go rounds overflow to infinity and underflow to zero; so do we.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The field name of a quantile or bucket bound: shortest decimal form, "+Inf" for infinity.
std::string BoundName(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// What is known of a metric name so far, created by its TYPE line or its first sample. typed tells
// a declared "untyped" from a name without a TYPE line, which has the same type value.
struct Family {
  Type type = Type::kUntyped;
  bool typed = false;
  bool has_samples = false;
};

// One sample line, split.
struct Sample {
  // A view into the parsed text, whereas the labels are owned strings because their escapes are
  // decoded.
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

class Parser {
 public:
  Parser(std::string_view text, std::int64_t time_ns) : text_(text), time_ns_(time_ns) {}

  Result<std::vector<Metric>> Run() {
    std::size_t pos = 0;
    // The comparison is <= so that the text after the last newline is handled too, even when
    // empty. A final line without a newline is thus parsed like the others.
    while (pos <= text_.size()) {
      std::size_t nl = text_.find('\n', pos);
      if (nl == std::string_view::npos) nl = text_.size();
      ++line_no_;
      std::string_view line = text_.substr(pos, nl - pos);
      pos = nl + 1;
      if (gear::errors::Error e = Line(line)) return e;
      if (nl == text_.size()) break;
    }
    // Summaries and histograms list count and sum first, then their quantiles or buckets.
    for (Metric& m : out_) {
      auto rank = [](const auto& field) {
        return field.first == "count" ? 0 : field.first == "sum" ? 1 : 2;
      };
      // The sort is stable, so quantiles and buckets keep the order they had in the text.
      std::stable_sort(m.fields.begin(), m.fields.end(),
                       [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    }
    // Moves the metrics out, so a Parser is good for one Run.
    return std::move(out_);
  }

 private:
  gear::errors::Error Fail(std::string_view what) const {
    return Errorf("text format parsing error in line {}: {}", line_no_, what);
  }

  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
  }
  // Skips blanks, cuts the next word off the front of s and returns it. An empty result means that
  // nothing was left, which callers use to detect a missing value or timestamp.
  static std::string_view NextToken(std::string_view& s) {
    s = TrimLeft(s);
    std::size_t end = 0;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    std::string_view tok = s.substr(0, end);
    s.remove_prefix(end);
    return tok;
  }
  static bool ValidName(std::string_view s) {
    if (s.empty() || !IsNameStart(s[0])) return false;
    for (char c : s) {
      if (!IsNameChar(c)) return false;
    }
    return true;
  }

  gear::errors::Error Line(std::string_view line) {
    // Lets text with CRLF line ends parse like text with plain newlines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimLeft(line);
    if (line.empty()) return {};
    if (line[0] == '#') return Comment(line.substr(1));
    return SampleLine(line);
  }

  gear::errors::Error Comment(std::string_view rest) {
    std::string_view keyword = NextToken(rest);
    if (keyword != "TYPE" && keyword != "HELP") return {};  // a plain comment
    std::string_view name = NextToken(rest);
    if (!ValidName(name)) return Fail(fmt::format("invalid metric name in comment"));
    // For HELP only the metric name is checked; the help text itself is ignored.
    if (keyword == "HELP") return {};
    std::string_view type_text = NextToken(rest);
    std::optional<Type> type = ParseType(type_text);
    if (!type) return Fail(fmt::format("unknown metric type \"{}\"", type_text));
    if (!TrimLeft(rest).empty()) return Fail("unexpected text after the metric type");
    Family& f = families_[std::string(name)];
    if (f.typed) return Fail(fmt::format("second TYPE line for metric name \"{}\"", name));
    // Add has already chosen field names by the earlier type. A counter declared late would have
    // "value" in some metrics and "counter" in others.
    if (f.has_samples) return Fail(fmt::format("TYPE line for \"{}\" after its samples", name));
    f.typed = true;
    f.type = *type;
    return {};
  }

  // Expects s to start at '{' and leaves it just behind the matching '}'. Since the closing brace
  // is looked for at the top of the loop, both {} and a trailing comma as in {a="b",} are
  // accepted.
  gear::errors::Error ParseLabels(std::string_view& s, Sample& sample) {
    s.remove_prefix(1);  // '{'
    while (true) {
      s = TrimLeft(s);
      if (s.empty()) return Fail("unterminated label set");
      if (s[0] == '}') {
        s.remove_prefix(1);
        return {};
      }
      std::size_t end = 0;
      while (end < s.size() && IsNameChar(s[end]) && s[end] != ':') ++end;
      std::string_view key = s.substr(0, end);
      if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return Fail("invalid label name");
      s.remove_prefix(end);
      s = TrimLeft(s);
      if (s.empty() || s[0] != '=')
        return Fail(fmt::format("expected '=' after label \"{}\"", key));
      s = TrimLeft(s.substr(1));
      if (s.empty() || s[0] != '"') return Fail("expected '\"' to open a label value");
      s.remove_prefix(1);
      std::string value;
      bool closed = false;
      while (!s.empty()) {
        char c = s[0];
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          // Copy the run up to the next quote or backslash at once.
          std::size_t run = s.find_first_of("\"\\");
          if (run == std::string_view::npos) run = s.size();
          value += c;
          value.append(s.substr(0, run));
          s.remove_prefix(run);
          continue;
        }
        // A backslash that ends the line has nothing to escape; leaving the loop with closed still
        // false reports an unterminated value.
        if (s.empty()) break;
        char e = s[0];
        s.remove_prefix(1);
        if (e == '\\')
          value += '\\';
        else if (e == '"')
          value += '"';
        else if (e == 'n')
          value += '\n';
        else
          return Fail(fmt::format("invalid escape sequence '\\{}' in a label value", e));
      }
      if (!closed) return Fail("unterminated label value");
      for (const auto& [k, v] : sample.labels) {
        if (k == key) return Fail(fmt::format("duplicate label name \"{}\"", key));
      }
      sample.labels.emplace_back(std::string(key), std::move(value));
      s = TrimLeft(s);
      if (!s.empty() && s[0] == ',') {
        s.remove_prefix(1);
      } else if (s.empty() || s[0] != '}') {
        return Fail("expected ',' or '}' after a label value");
      }
    }
  }

  // Splits a line of the form name{labels} value timestamp, where labels and timestamp are
  // optional. The name ends at the first character not allowed in it, so "a-b 1" fails on the
  // value "-b" and not on the name.
  gear::errors::Error SampleLine(std::string_view s) {
    Sample sample;
    std::size_t end = 0;
    while (end < s.size() && IsNameChar(s[end])) ++end;
    sample.name = s.substr(0, end);
    if (!ValidName(sample.name)) return Fail("invalid metric name");
    s.remove_prefix(end);
    s = TrimLeft(s);
    if (!s.empty() && s[0] == '{') {
      if (gear::errors::Error e = ParseLabels(s, sample)) return e;
    }
    std::string_view value_text = NextToken(s);
    if (value_text.empty()) return Fail("missing sample value");
    std::optional<double> value = ParseFloat(value_text);
    if (!value) return Fail(fmt::format("invalid sample value \"{}\"", value_text));
    sample.value = *value;
    std::string_view ts = NextToken(s);
    // The timestamp must be a whole number but is otherwise dropped: the metrics carry the time
    // given to the parser.
    if (!ts.empty()) {
      std::int64_t ms = 0;
      auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), ms);
      if (ec != std::errc() || p != ts.data() + ts.size()) {
        return Fail(fmt::format("invalid timestamp \"{}\"", ts));
      }
    }
    if (!TrimLeft(s).empty()) return Fail("unexpected text after the timestamp");
    return Add(std::move(sample));
  }

  // The family a sample belongs to, and which of its series the sample is.
  enum class Part { kValue, kCount, kSum, kQuantile, kBucket };

  // Maps a sample name to its family. With "# TYPE rpc summary" seen, rpc_count belongs to rpc as
  // its count and plain rpc is a quantile. Without that line, rpc_count is a family of its own
  // with a plain value.
  std::pair<std::string, Part> Classify(std::string_view name) {
    auto typed_as = [this](std::string_view base, Type t) {
      auto it = families_.find(std::string(base));
      return it != families_.end() && it->second.typed && it->second.type == t;
    };
    // Writes base only on success, and requires a name longer than the suffix so that base is
    // never empty. The conditions below rely on && calling strip before typed_as reads base.
    auto strip = [&](std::string_view suffix, std::string_view* base) {
      if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return false;
      }
      *base = name.substr(0, name.size() - suffix.size());
      return true;
    };
    std::string_view base;
    if (strip("_bucket", &base) && typed_as(base, Type::kHistogram)) {
      return {std::string(base), Part::kBucket};
    }
    if (strip("_count", &base) &&
        (typed_as(base, Type::kHistogram) || typed_as(base, Type::kSummary))) {
      return {std::string(base), Part::kCount};
    }
    if (strip("_sum", &base) &&
        (typed_as(base, Type::kHistogram) || typed_as(base, Type::kSummary))) {
      return {std::string(base), Part::kSum};
    }
    auto it = families_.find(std::string(name));
    if (it != families_.end() && it->second.typed && it->second.type == Type::kSummary) {
      return {std::string(name), Part::kQuantile};
    }
    return {std::string(name), Part::kValue};
  }

  // Merges a sample into the metric of its series. For a summary rpc, the lines
  // rpc{quantile="0.5"} 3, rpc_sum 12 and rpc_count 4 end up as one metric rpc with the fields
  // 0.5=3, sum=12 and count=4, which Run then reorders.
  gear::errors::Error Add(Sample sample) {
    auto [family_name, part] = Classify(sample.name);
    Family& family = families_[family_name];
    family.has_samples = true;
    // A histogram consists of buckets, count and sum only, so a sample with the bare family name
    // has no field to go to.
    if (family.type == Type::kHistogram && part == Part::kValue) {
      return Fail(fmt::format("unexpected sample \"{}\" of histogram", sample.name));
    }

    std::string field;
    bool skip_field = false;
    // Turns the value of the given label into the field name and removes the label. If it stayed,
    // each quantile or bucket would form a series of its own and not join the others. The erase
    // invalidates the iterator, so the lambda returns right after it.
    auto take_bound = [&](std::string_view label) -> gear::errors::Error {
      for (auto it = sample.labels.begin(); it != sample.labels.end(); ++it) {
        if (it->first != label) continue;
        std::optional<double> bound = ParseFloat(it->second);
        if (!bound || std::isnan(*bound)) {
          return Fail(fmt::format("invalid {} label value \"{}\"", label, it->second));
        }
        field = BoundName(*bound);
        sample.labels.erase(it);
        return {};
      }
      return Fail(fmt::format("sample \"{}\" has no \"{}\" label", sample.name, label));
    };
    switch (part) {
      case Part::kValue:
        field = family.type == Type::kCounter ? "counter"
                : family.type == Type::kGauge ? "gauge"
                                              : "value";
        break;
      case Part::kCount:
        field = "count";
        break;
      case Part::kSum:
        field = "sum";
        break;
      case Part::kQuantile:
        if (gear::errors::Error e = take_bound("quantile")) return e;
        // A quantile that is NaN adds no field, but its series is still created below, so a metric
        // may end up without fields.
        skip_field = std::isnan(sample.value);
        break;
      case Part::kBucket:
        if (gear::errors::Error e = take_bound("le")) return e;
        break;
    }

    // Sorting makes the order of labels irrelevant: {a="1",b="2"} and {b="2",a="1"} are the same
    // series.
    std::sort(sample.labels.begin(), sample.labels.end());
    key_.assign(family_name);
    for (const auto& [k, v] : sample.labels) {
      // The bytes 0xff and 0xfe do not occur in valid UTF-8, so in such text they cannot be
      // mistaken for part of a label value. Without separators, a="bc" and ab="c" would give the
      // same key.
      key_ += '\xff';
      key_ += k;
      key_ += '\xfe';
      key_ += v;
    }
    // out_.size() is the index a new metric will get, and it is ignored when the key exists. An
    // index stays valid when out_ grows, which a pointer would not.
    auto [it, fresh] = series_.try_emplace(key_, out_.size());
    if (fresh) {
      Metric m;
      m.name = family_name;
      m.tags = std::move(sample.labels);
      m.time_ns = time_ns_;
      out_.push_back(std::move(m));
    }
    Metric& m = out_[it->second];
    if (skip_field) return {};
    // Two samples may share a series only if their fields differ. A repeated line fails here, and
    // so do two buckets with the bounds "0.5" and "0.50", which have the same field name.
    for (auto& [k, v] : m.fields) {
      if (k == field) return Fail(fmt::format("duplicate sample for \"{}\"", sample.name));
    }
    m.AddField(std::move(field), sample.value);
    return {};
  }

  // Not owned: the text must stay alive until Run returns.
  std::string_view text_;
  std::int64_t time_ns_;
  int line_no_ = 0;
  std::unordered_map<std::string, Family> families_;
  std::unordered_map<std::string, std::size_t> series_;  // family and labels -> index in out_
  std::string key_;  // scratch: the series key of the sample being added
  std::vector<Metric> out_;
};

}  // namespace

// Makes a new Parser for each call, so types and series from one text do not carry over to the
// next.
Result<std::vector<Metric>> ParseExposition(std::string_view text, std::int64_t time_ns) {
  return Parser(text, time_ns).Run();
}

}  // namespace telemetry::forwarder
