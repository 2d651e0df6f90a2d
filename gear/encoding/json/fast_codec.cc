/*
 * Reads documents with simdjson and leaves writing and streaming to the standard codec. Unmarshal
 * scans the raw bytes with NeedsStdCodec, parses them, and lets Convert build the generic value. A
 * hit in the scan, a parse error or too deep a nesting sends the original bytes to the standard
 * codec instead. The caller's value is set only once a whole conversion has worked.
 */
#include "gear/encoding/json/fast_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace gear::encoding::json {
namespace {

namespace dom = simdjson::dom;

constexpr int kMaxDepth = 512;

// See the header: what simdjson reads differently from the standard codec.
bool NeedsStdCodec(std::string_view p) {
  // The scan does not tell strings from numbers, so the text "2024-05" inside a string also counts
  // as a hit; that costs time but changes no result.
  for (std::size_t i = p.find('-'); i != std::string_view::npos; i = p.find('-', i + 1)) {
    if (i + 1 < p.size() && p[i + 1] == '0') {
      const char next = i + 2 < p.size() ? p[i + 2] : '\0';
      // "-0.5" and "-0e1" are parsed as doubles and keep their sign, but a bare "-0" is parsed as
      // an integer, which has no negative zero.
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  for (std::size_t i = p.find("\\u"); i != std::string_view::npos; i = p.find("\\u", i + 1)) {
    if (i + 2 < p.size() && (p[i + 2] == 'd' || p[i + 2] == 'D')) return true;
  }
  return false;
}

// Builds the generic value; false when the document is beyond what this path handles.
bool Convert(dom::element e, Value* out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> fields;
      for (auto field : dom::object(e)) fields.emplace_back(field.key, field.value);
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      *out = Value::object();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The stable sort keeps equal keys in document order, so skipping all but the last of a
        // run keeps the last value: b:1, a:2, a:3 sorts to a:2, a:3, b:1, and a:2 is dropped.
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        Value v;
        if (!Convert(fields[i].second, &v, depth + 1)) return false;
        out->emplace(std::string(fields[i].first), std::move(v));
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      *out = Value::array();
      for (dom::element item : dom::array(e)) {
        Value v;
        if (!Convert(item, &v, depth + 1)) return false;
        out->push_back(std::move(v));
      }
      return true;
    }
    case dom::element_type::STRING:
      *out = std::string(std::string_view(e));
      return true;
    case dom::element_type::INT64:
      *out = static_cast<double>(int64_t(e));
      return true;
    case dom::element_type::UINT64:
      *out = static_cast<double>(uint64_t(e));
      return true;
    case dom::element_type::DOUBLE:
      *out = double(e);
      return true;
    case dom::element_type::BOOL:
      *out = bool(e);
      return true;
    case dom::element_type::NULL_VALUE:
      *out = nullptr;
      return true;
  }
  return false;
}

struct ParserCache {
  dom::parser parser;
  std::string input;
};
// Parsed elements point into the parser's own buffers and last only until its next parse, so each
// thread has its own parser and Convert copies the strings.
thread_local ParserCache tl_parser;

class fastCodec final : public Codec {
 public:
  errors::Result<std::string> Marshal(const Value& v) const override {
    return StdCodec().Marshal(v);
  }
  errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                            std::string_view indent) const override {
    return StdCodec().MarshalIndent(v, prefix, indent);
  }
  errors::Error Unmarshal(std::string_view data, Value* out) const override {
    if (!NeedsStdCodec(data)) {
      auto& cache = tl_parser;
      cache.input.assign(data);
      // simdjson may read up to SIMDJSON_PADDING bytes past the end, and the false passed to parse
      // means it makes no padded copy itself.
      cache.input.reserve(data.size() + simdjson::SIMDJSON_PADDING);
      dom::element root;
      if (!cache.parser.parse(cache.input.data(), cache.input.size(), false).get(root)) {
        Value v;
        if (Convert(root, &v, 0)) {
          *out = std::move(v);
          return {};
        }
      }
    }
    // Errors (with the standard codec's texts) and the inputs simdjson reads differently.
    return StdCodec().Unmarshal(data, out);
  }
  std::unique_ptr<Encoder> NewEncoder(std::ostream& out) const override {
    return StdCodec().NewEncoder(out);
  }
  std::unique_ptr<Decoder> NewDecoder(std::istream& in) const override {
    return StdCodec().NewDecoder(in);
  }
};

}  // namespace

const Codec& FastCodec() {
  static const fastCodec* codec = new fastCodec;
  return *codec;
}

}  // namespace gear::encoding::json
