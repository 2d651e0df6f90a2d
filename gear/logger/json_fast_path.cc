#include "gear/logger/json_fast_path.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/json_writer.h"

namespace gear::logger {
namespace {

namespace dom = simdjson::dom;

constexpr int kMaxDepth = 512;

bool IsFixedKey(std::string_view k) { return k == "l" || k == "t" || k == "caller" || k == "stack"; }
bool IsSkippedInKvs(std::string_view k) {
  return k == "l" || k == "t" || k == "m" || k == "caller" || k == "stack";
}

// Inputs whose reading by simdjson could differ from the codec's: "-0" (simdjson reads the
// integer 0, the codec the double -0) and \u escapes of surrogates (the codec forgives lone ones).
bool NeedsGeneralPath(std::string_view p) {
  for (std::size_t i = p.find('-'); i != std::string_view::npos; i = p.find('-', i + 1)) {
    if (i + 1 < p.size() && p[i + 1] == '0') {
      const char next = i + 2 < p.size() ? p[i + 2] : '\0';
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  for (std::size_t i = p.find("\\u"); i != std::string_view::npos; i = p.find("\\u", i + 1)) {
    if (i + 2 < p.size() && (p[i + 2] == 'd' || p[i + 2] == 'D')) return true;
  }
  return false;
}

bool WouldCut(std::string_view s, int max_len) {
  return max_len > 0 && s.size() > static_cast<std::size_t>(max_len);
}

// True when a cap would cut something (then the general path re-encodes the record), or when
// the record is too deep or holds what this path does not handle.
bool Unsuitable(dom::object obj, int depth, bool caps, int strMaxLen, int msgMaxLen) {
  if (depth > kMaxDepth) return true;
  for (auto field : obj) {
    const std::string_view key = field.key;
    dom::element v = field.value;
    switch (v.type()) {
      case dom::element_type::OBJECT:
        if (Unsuitable(dom::object(v), depth + 1, caps, strMaxLen, msgMaxLen)) return true;
        break;
      case dom::element_type::ARRAY:
        return true;  // rare in records; the general path sums lists up through the codec
      case dom::element_type::STRING:
        if (caps && !IsFixedKey(key)) {
          const std::string_view s = std::string_view(v);
          if (key != "m" && WouldCut(s, strMaxLen)) return true;
          if (WouldCut(s, msgMaxLen)) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// The codec's text of a double, for the magnitudes where the shortest fixed form is the same as
// the codec's; others are asked of the codec.
void AppendNumber(std::string& out, double v, const encoding::json::Codec& codec) {
  const double abs = std::fabs(v);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e15)) {
    char tmp[64];
    auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
    out.append(tmp, r.ptr);
    return;
  }
  auto text = codec.Marshal(encoding::json::Value(v));
  if (text.ok()) out.append(*text);
}

void AddEntry(std::string& out, std::string_view prefix, std::string_view key) {
  if (!out.empty()) out.push_back('\n');
  out.append(prefix);
  out.append(key);
}

void Summary(dom::object obj, std::string& prefix, int kvsMaxLen,
             const encoding::json::Codec& codec, std::string& out) {
  struct Field {
    std::string_view key;
    dom::element value;
  };
  // Records have a handful of fields: a small array and an insertion sort (stable, no heap)
  // unless there are many.
  constexpr std::size_t kInline = 24;
  Field inline_fields[kInline];
  std::vector<Field> heap_fields;
  std::size_t count = 0;
  bool has_kvs = false;
  for (auto field : obj) {
    // A repeated key keeps its last value, as when the record is decoded into a map.
    if (field.key == "kvs") has_kvs = !field.value.is_null();
    if (IsSkippedInKvs(field.key)) continue;
    if (count < kInline) {
      inline_fields[count] = {field.key, field.value};
    } else {
      if (count == kInline) heap_fields.assign(inline_fields, inline_fields + kInline);
      heap_fields.push_back({field.key, field.value});
    }
    ++count;
  }
  if (has_kvs) return;
  Field* const begin = count <= kInline ? inline_fields : heap_fields.data();
  const auto by_key = [](const Field& a, const Field& b) { return a.key < b.key; };
  if (count <= kInline) {
    for (std::size_t i = 1; i < count; ++i) {
      Field f = begin[i];
      std::size_t j = i;
      for (; j > 0 && by_key(f, begin[j - 1]); --j) begin[j] = begin[j - 1];
      begin[j] = f;
    }
  } else {
    std::stable_sort(begin, begin + count, by_key);
  }
  const std::span<const Field> fields(begin, count);
  const auto max_len = static_cast<std::size_t>(std::max(kvsMaxLen, 0));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    const std::string_view key = fields[i].key;
    dom::element v = fields[i].value;
    switch (v.type()) {
      case dom::element_type::OBJECT: {
        const std::size_t len = prefix.size();
        prefix.append(key);
        Summary(dom::object(v), prefix, kvsMaxLen, codec, out);
        prefix.resize(len);
        break;
      }
      case dom::element_type::STRING: {
        AddEntry(out, prefix, key);
        if (kvsMaxLen > 0) {
          const std::string_view s = std::string_view(v);
          out.push_back('=');
          out.append(s.substr(0, std::min(s.size(), max_len)));
        }
        break;
      }
      case dom::element_type::NULL_VALUE:
        break;
      default: {
        AddEntry(out, prefix, key);
        if (kvsMaxLen <= 0) break;
        out.push_back('=');
        const std::size_t start = out.size();
        std::int64_t i = 0;
        if (v.is_bool()) {
          out.append(v.get_bool().value_unsafe() ? "true" : "false");
        } else if (!v.get_int64().get(i) && i > -1000000000000000LL && i < 1000000000000000LL) {
          char tmp[24];
          auto r = std::to_chars(tmp, tmp + sizeof(tmp), i);
          out.append(tmp, r.ptr);
        } else {
          AppendNumber(out, double(v), codec);
        }
        if (out.size() - start > max_len) out.resize(start + max_len);
      }
    }
  }
}

struct ParserCache {
  dom::parser parser;
  std::string input;
};
thread_local ParserCache tl_parser;

}  // namespace

bool FastProcess(std::string_view p, bool appendKvs, int kvsMaxLen, int strMaxLen, int msgMaxLen,
                 const encoding::json::Codec& codec, std::string& out) {
  if (&codec != &encoding::json::StdCodec() && &codec != &encoding::json::FastCodec()) return false;
  if (NeedsGeneralPath(p)) return false;
  auto& cache = tl_parser;
  cache.input.assign(p);
  cache.input.reserve(p.size() + simdjson::SIMDJSON_PADDING);
  dom::element root;
  if (cache.parser.parse(cache.input.data(), cache.input.size(), false).get(root)) return false;
  dom::object obj;
  if (root.get_object().get(obj)) return false;
  if (Unsuitable(obj, 1, strMaxLen > 0 || msgMaxLen > 0, strMaxLen, msgMaxLen)) return false;
  out.assign(p);
  if (!appendKvs) return true;
  std::string summary = jsonBufPool::Shared().Get();
  std::string prefix;
  Summary(obj, prefix, kvsMaxLen, codec, summary);
  if (!summary.empty() && out.size() > 1) InsertKvs(out, summary);
  jsonBufPool::Shared().Put(std::move(summary));
  return true;
}

}  // namespace gear::logger
