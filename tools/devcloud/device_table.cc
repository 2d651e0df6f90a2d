/*
 * Decides how the development cloud answers for a router address, from a JSON table backed by a
 * default entry. Load reads the document and hands it to Parse, which lays each object over a copy
 * of the default, turns its match text into a Prefix and checks the values before storing the
 * pair. Lookup then scans those pairs for the address. Parsing stops at the first bad value and
 * passes the error up, with the entry number or path added, so a table is either built whole or
 * not at all.
 */
#include "tools/devcloud/device_table.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace peerway::devcloud {

namespace errors = gear::errors;
using json = nlohmann::json;

namespace {

// The kernel refuses longer TCP-MD5 keys (EINVAL), so a longer one could never be installed.
constexpr std::size_t kMaxMD5Key = 80;

bool ValidMetadataKey(std::string_view k) {
  if (k.empty() || k.ends_with("-bin")) return false;
  for (char c : k) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned they fail the second. An empty value passes.
bool PrintableASCII(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Reading into a wider type lets "65536" be refused by range instead of wrapping to 0. The end
// pointer must reach the end of the text, so "179x" fails, and from_chars takes no sign here.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Refuses instead of narrowing: 4294967296 is an error, not 0. An unsigned value above the int64
// range converts to a negative one and is caught by the first bound.
errors::Result<std::uint32_t> U32(const json& v, std::string_view key) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
      v.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return errors::Errorf("{}: want an integer from 0 to 4294967295", key);
  }
  return static_cast<std::uint32_t>(v.get<std::int64_t>());
}

errors::Result<std::string> Str(const json& v, std::string_view key) {
  if (!v.is_string()) return errors::Errorf("{}: want a string", key);
  return v.get<std::string>();
}

// Applies the keys of one JSON object onto an entry that starts as a copy of the default.
errors::Error ApplyEntry(const json& obj, DeviceEntry& e) {
  // Changes made before an error stay in e, so a caller must drop the entry when this fails, as
  // DeviceTable::Parse does.
  if (!obj.is_object()) return errors::Errorf("want an object");
  for (const auto& [key, v] : obj.items()) {
    if (key == "match") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      e.match = *s;
    } else if (key == "action") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      if (*s == "accept") {
        e.block = false;
      } else if (*s == "block") {
        e.block = true;
      } else {
        return errors::Errorf("action: want \"accept\" or \"block\", got {:?}", *s);
      }
    } else if (key == "md5") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      e.md5 = *s;
    } else if (key == "ttl_seconds" || key == "ttl_counter" || key == "company_id" ||
               key == "device_id") {
      // The conditional chain below yields the member itself, not a copy, because all four have
      // the same type, so the assignment lands in the entry.
      auto n = U32(v, key);
      if (!n.ok()) return n.err();
      (key == "ttl_seconds"   ? e.ttl_seconds
       : key == "ttl_counter" ? e.ttl_counter
       : key == "company_id"  ? e.company_id
                              : e.device_id) = *n;
    } else if (key == "device_name") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      e.device_name = *s;
    } else if (key == "mode") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      auto m = JoinMode::Parse(*s);
      if (!m.ok()) return m.err();
      e.mode = *m;
    } else if (key == "bridge_source") {
      auto s = Str(v, key);
      if (!s.ok()) return s.err();
      e.bridge_source = *s;
    } else if (key == "metadata") {
      if (!v.is_object()) return errors::Errorf("metadata: want an object of string lists");
      // A metadata object replaces the inherited list instead of merging with it, so {} leaves the
      // entry with none.
      e.metadata.clear();
      for (const auto& [mk, mv] : v.items()) {
        std::vector<std::string> vals;
        if (mv.is_string()) {
          vals.push_back(mv.get<std::string>());
        } else if (mv.is_array()) {
          for (const auto& x : mv) {
            if (!x.is_string()) return errors::Errorf("metadata {:?}: want strings", mk);
            vals.push_back(x.get<std::string>());
          }
        } else {
          return errors::Errorf("metadata {:?}: want a string or a list of strings", mk);
        }
        e.metadata.emplace_back(mk, std::move(vals));
      }
    } else {
      return errors::Errorf("unknown key {:?}", key);
    }
  }
  return {};
}

}  // namespace

errors::Result<JoinMode> JoinMode::Parse(std::string_view text) {
  JoinMode m;
  if (text == "echo") return m;
  if (text == "sink") {
    m.kind = Kind::kSink;
    return m;
  }
  constexpr std::string_view kSource = "source:";
  if (text.starts_with(kSource)) {
    std::string_view rest = text.substr(kSource.size());
    auto number = [](std::string_view n) -> std::optional<std::uint64_t> {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
      return v;
    };
    // Without a second colon, substr(0, npos) takes the rest as BYTES and the message keeps its
    // default. "1000:4193280" splits at 4 into 1000 bytes and messages of 4193280, the largest
    // allowed; "1000:" leaves an empty MESSAGE and fails. BYTES may be 0, MESSAGE may not.
    const std::size_t colon = rest.find(':');
    auto bytes = number(rest.substr(0, colon));
    auto message = colon == std::string_view::npos ? std::optional(m.message)
                                                   : number(rest.substr(colon + 1));
    if (!bytes || !message || *message == 0 || *message > kMaxSourceMessage) {
      return errors::Errorf("mode {:?}: want source:BYTES or source:BYTES:MESSAGE (1 to {})", text,
                            kMaxSourceMessage);
    }
    m.kind = Kind::kSource;
    m.bytes = *bytes;
    m.message = *message;
    return m;
  }
  constexpr std::string_view kBridge = "bridge:";
  if (!text.starts_with(kBridge)) {
    return errors::Errorf("mode {:?}: want echo, sink, source:BYTES or bridge:HOST:PORT", text);
  }
  std::string_view hp = text.substr(kBridge.size());
  std::string_view host, port;
  if (hp.starts_with('[')) {
    // For "[::1]:179" the "]:" is at 4, so the host is the three characters from 1, "::1", and the
    // port starts at 6.
    auto close = hp.find("]:");
    if (close == std::string_view::npos) return errors::Errorf("mode {:?}: bad [HOST]:PORT", text);
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    // The last colon splits off the port. "::1:179" leaves the host "::1", whose own colons make
    // the split ambiguous, so the check below refuses it.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return errors::Errorf("mode {:?}: missing :PORT", text);
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return errors::Errorf("mode {:?}: write an IPv6 host in brackets", text);
    }
  }
  auto p = ParsePort(port);
  if (host.empty() || !p) return errors::Errorf("mode {:?}: bad host or port", text);
  m.kind = Kind::kBridge;
  m.host = std::string(host);
  m.port = *p;
  return m;
}

// Writes the form Parse reads, so the two must change together. A message of the default size is
// left out: "source:1000:1048576" comes back as "source:1000".
std::string JoinMode::String() const {
  switch (kind) {
    case Kind::kEcho:
      return "echo";
    case Kind::kSink:
      return "sink";
    case Kind::kSource:
      return "source:" + std::to_string(bytes) +
             (message == kDefaultSourceMessage ? "" : ":" + std::to_string(message));
    case Kind::kBridge:
      break;
  }
  if (host.find(':') != std::string::npos) {
    return "bridge:[" + host + "]:" + std::to_string(port);
  }
  return "bridge:" + host + ":" + std::to_string(port);
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  Prefix p;
  std::string addr(text);
  // -1 stands for no slash and becomes the full length, 32 or 128, so a bare address matches
  // itself alone. A written negative length is refused below and cannot be taken for this mark.
  int len = -1;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    std::string_view l = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(l.data(), l.data() + l.size(), len);
    if (ec != std::errc() || ptr != l.data() + l.size() || len < 0) return std::nullopt;
  }
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET;
    p.len = len < 0 ? 32 : len;
    if (p.len > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr) == 1) {
    p.family = AF_INET6;
    p.len = len < 0 ? 128 : len;
    if (p.len > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return p;
}

bool Prefix::Contains(const Prefix& host) const {
  if (family != host.family) return false;
  int full = len / 8, rest = len % 8;
  if (std::memcmp(addr, host.addr, full) != 0) return false;
  // Needed for /128 as well, where full is 16 and addr[full] would read past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (addr[full] & mask) == (host.addr[full] & mask);
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  }
  return std::nullopt;
}

// Runs on table entries and on the default built from the flags, so a limit placed here covers
// both. An empty bridge_source is allowed.
errors::Error ValidateEntry(const DeviceEntry& e) {
  if (e.md5.size() > kMaxMD5Key) {
    return errors::Errorf("md5: the key has {} bytes, at most {} are allowed", e.md5.size(),
                          kMaxMD5Key);
  }
  for (const auto& [k, vals] : e.metadata) {
    if (!ValidMetadataKey(k)) {
      return errors::Errorf("metadata key {:?}: want lower-case letters, digits, '_', '.', '-'", k);
    }
    for (const auto& v : vals) {
      if (!PrintableASCII(v)) return errors::Errorf("metadata {:?}: value is not printable", k);
    }
  }
  if (!PrintableASCII(e.device_name)) return errors::Errorf("device_name: not printable");
  if (!e.bridge_source.empty() && !CanonicalIP(e.bridge_source)) {
    return errors::Errorf("bridge_source {:?}: not an address", e.bridge_source);
  }
  return {};
}

DeviceTable::DeviceTable(DeviceEntry fallback) : fallback_(std::move(fallback)) {}

errors::Result<DeviceTable> DeviceTable::Parse(std::string_view text, DeviceEntry fallback) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errors::Errorf("device table: not valid JSON");
  if (!doc.is_object()) return errors::Errorf("device table: want an object with \"devices\"");
  DeviceTable t(fallback);
  for (const auto& [key, v] : doc.items()) {
    if (key != "devices") return errors::Errorf("device table: unknown key {:?}", key);
    if (!v.is_array()) return errors::Errorf("device table: \"devices\" must be a list");
    int i = 0;
    for (const auto& obj : v) {
      DeviceEntry e = fallback;
      // Match is never inherited, so an object without one fails in Prefix::Parse with empty text.
      e.match.clear();
      if (auto err = ApplyEntry(obj, e)) return errors::Wrapf(err, "device table entry {}", i);
      auto p = Prefix::Parse(e.match);
      if (!p) {
        return errors::Errorf("device table entry {}: match {:?}: want an address or prefix", i,
                              e.match);
      }
      if (auto err = ValidateEntry(e)) return errors::Wrapf(err, "device table entry {}", i);
      t.entries_.emplace_back(*p, std::move(e));
      i++;
    }
  }
  return t;
}

errors::Result<DeviceTable> DeviceTable::Load(const std::string& path, DeviceEntry fallback) {
  std::ifstream in(path);
  if (!in) return errors::Errorf("device table {}: cannot open: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  auto t = Parse(ss.str(), std::move(fallback));
  if (!t.ok()) return errors::Wrapf(t.err(), "{}", path);
  return t;
}

// The result refers into the table, so it is good only while the table lives and is not assigned
// to.
const DeviceEntry& DeviceTable::Lookup(std::string_view device_ip) const {
  auto host = Prefix::Parse(device_ip);
  if (!host || host->len != (host->family == AF_INET ? 32 : 128)) return fallback_;
  const DeviceEntry* best = nullptr;
  // Starting at -1 lets a /0 entry win over the default. The strict comparison below keeps the
  // earlier of two equal prefixes.
  int best_len = -1;
  for (const auto& [p, e] : entries_) {
    if (p.len > best_len && p.Contains(*host)) {
      best = &e;
      best_len = p.len;
    }
  }
  return best ? *best : fallback_;
}

}  // namespace peerway::devcloud
