#include "gear/logger/json_writer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/logger/escape.h"
#include "gear/logger/json_fast_path.h"

namespace gear::logger {

using encoding::json::Value;

// ---- jsonBufPool ----

jsonBufPool& jsonBufPool::Shared() {
  static auto* pool = new jsonBufPool;
  return *pool;
}

std::string jsonBufPool::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::string b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(kInitialCapacity);
  return b;
}

void jsonBufPool::Put(std::string b) {
  // Buffers that grew large on one odd record go back to the heap; the pool stays small.
  if (b.capacity() > kMaxKeptCapacity) return;
  b.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < kMaxKept) free_.push_back(std::move(b));
}

namespace {

constexpr int kMaxDepth = 512;  // deeper records are passed on unchanged

bool IsFixedKey(std::string_view k) { return k == "l" || k == "t" || k == "caller" || k == "stack"; }
bool IsSkippedInKvs(std::string_view k) {
  return k == "l" || k == "t" || k == "m" || k == "caller" || k == "stack";
}

bool CutString(std::string& s, int max_len) {
  if (max_len <= 0 || s.size() <= static_cast<std::size_t>(max_len)) return false;
  s.resize(static_cast<std::size_t>(max_len));
  s.append("...");
  return true;
}

// Applies the string caps in place; true when any value was cut. Depth is checked by the caller.
bool CapObject(Value& obj, int strMaxLen, int msgMaxLen) {
  bool cut = false;
  for (auto& [key, v] : obj.items()) {
    if (v.is_object()) {
      cut |= CapObject(v, strMaxLen, msgMaxLen);
      continue;
    }
    if (IsFixedKey(key)) continue;
    if (v.is_array()) {
      for (auto& item : v) {
        if (item.is_string()) cut |= CutString(item.get_ref<std::string&>(), strMaxLen);
      }
    } else if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      if (key != "m" && strMaxLen > 0 && s.size() > static_cast<std::size_t>(strMaxLen)) {
        cut |= CutString(s, strMaxLen);
      } else {
        cut |= CutString(s, msgMaxLen);
      }
    }
  }
  return cut;
}

int Depth(const Value& v) {
  if (!v.is_structured()) return 0;
  int d = 0;
  for (const auto& item : v) d = std::max(d, Depth(item));
  return d + 1;
}

void AddEntry(std::string& out, std::string_view prefix, std::string_view key) {
  if (!out.empty()) out.push_back('\n');
  out.append(prefix);
  out.append(key);
}

void AppendCut(std::string& out, std::string_view s, int max_len) {
  out.push_back('=');
  out.append(s.substr(0, std::min(s.size(), static_cast<std::size_t>(max_len))));
}

void Summary(const Value& obj, const std::string& prefix, int kvsMaxLen,
             const encoding::json::Codec& codec, std::string& out) {
  auto kvs = obj.find("kvs");
  if (kvs != obj.end() && !kvs->is_null()) return;
  std::vector<std::pair<std::string_view, const Value*>> fields;
  for (const auto& [key, v] : obj.items()) {
    if (!IsSkippedInKvs(key)) fields.emplace_back(key, &v);
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, v] : fields) {
    if (v->is_object()) {
      std::string nested = prefix;
      nested.append(key);
      Summary(*v, nested, kvsMaxLen, codec, out);
    } else if (v->is_string()) {
      AddEntry(out, prefix, key);
      if (kvsMaxLen > 0) AppendCut(out, v->get_ref<const std::string&>(), kvsMaxLen);
    } else if (!v->is_null()) {
      AddEntry(out, prefix, key);
      if (kvsMaxLen > 0) {
        auto text = codec.Marshal(*v);
        AppendCut(out, text.ok() ? std::string_view(*text) : std::string_view(), kvsMaxLen);
      }
    }
  }
}

}  // namespace

// Inserts ,"kvs":"<summary>" before the record's closing brace, keeping whatever follows it.
void InsertKvs(std::string& bytes, std::string_view summary) {
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  std::size_t end = bytes.size();
  while (end > 0 && is_space(bytes[end - 1])) --end;
  if (end == 0 || bytes[end - 1] != '}') return;  // not an object's text: leave it alone
  const std::size_t brace = end - 1;
  // The tail is "}\n" in practice: kept aside without touching the heap.
  char small_tail[16];
  std::string big_tail;
  const std::size_t tail_len = bytes.size() - brace;
  std::string_view tail;
  if (tail_len <= sizeof(small_tail)) {
    std::memcpy(small_tail, bytes.data() + brace, tail_len);
    tail = std::string_view(small_tail, tail_len);
  } else {
    big_tail = bytes.substr(brace);
    tail = big_tail;
  }
  bytes.resize(brace);
  std::size_t last = bytes.size();
  while (last > 0 && is_space(bytes[last - 1])) --last;
  if (last == 0 || bytes[last - 1] != '{') bytes.push_back(',');
  bytes.append("\"kvs\":");
  AppendJSONString(bytes, summary);
  bytes.append(tail);
}

// The general path: decode with the codec into a generic value, cap, re-encode when cut, sum up.
std::string ProcessGeneric(std::string_view p, bool appendKvs, int kvsMaxLen, int strMaxLen,
                           int msgMaxLen, const encoding::json::Codec& codec) {
  std::string bytes(p);
  Value m;
  if (codec.Unmarshal(bytes, &m) || !m.is_object() || Depth(m) > kMaxDepth) return bytes;
  if ((strMaxLen > 0 || msgMaxLen > 0) && CapObject(m, strMaxLen, msgMaxLen)) {
    auto text = codec.Marshal(m);
    if (text.ok()) {
      bytes = std::move(*text);
      bytes.push_back('\n');
    }
  }
  if (appendKvs) {
    std::string summary = jsonBufPool::Shared().Get();
    Summary(m, "", kvsMaxLen, codec, summary);
    if (!summary.empty() && bytes.size() > 1) InsertKvs(bytes, summary);
    jsonBufPool::Shared().Put(std::move(summary));
  }
  return bytes;
}

void jsonWriter::ProcessInto(std::string_view p, std::string& bytes) const {
  if (!appendKvs && strMaxLen <= 0 && msgMaxLen <= 0) {
    bytes.assign(p);
    return;
  }
  if (FastProcess(p, appendKvs, kvsMaxLen, strMaxLen, msgMaxLen, *codec, bytes)) return;
  bytes = ProcessGeneric(p, appendKvs, kvsMaxLen, strMaxLen, msgMaxLen, *codec);
}

std::string jsonWriter::Process(std::string_view p) const {
  std::string bytes;
  ProcessInto(p, bytes);
  return bytes;
}

errors::Result<std::size_t> jsonWriter::Write(std::string_view p) {
  // Nothing to do: the record goes on as it came, and the next writer's answer with it.
  if (!appendKvs && strMaxLen <= 0 && msgMaxLen <= 0) return out->Write(p);
  // A pooled buffer rather than a per-thread one: the next writer may itself log.
  std::string bytes = jsonBufPool::Shared().Get();
  ProcessInto(p, bytes);
  auto r = out->Write(bytes);
  jsonBufPool::Shared().Put(std::move(bytes));
  if (!r.ok()) return r.err();
  return p.size();
}

}  // namespace gear::logger
