/*
 * Converts span contexts and baggage to and from text headers. On extraction a propagator fetches
 * its headers from the carrier, passes them to a parser and overwrites its part of the context
 * only if parsing succeeded; on injection it writes nothing when it has nothing valid to send. The
 * composite hands one context through its list, so a later propagator that finds a valid span
 * replaces the span of an earlier one. The process-wide propagator is the one piece of shared
 * mutable state, and a mutex guards it.
 */
#include "gear/otel/propagation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "gear/otel/text.h"

namespace gear::otel {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True for an empty view, so callers have to check the length themselves.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- tracecontext ----

constexpr std::size_t kMaxTraceStateMembers = 32;

// A tracestate list is kept only when every member is "key=value" with a key of lower-case
// letters, digits and "_-*/@" and a value of printable characters other than ',' and '='.
bool ValidTraceState(std::string_view value) {
  std::size_t members = 0;
  for (std::string_view m : Split(value, ',')) {
    m = TrimSpace(m);
    // Empty members are tolerated and not counted: "a=1,,b=2" has two.
    if (m.empty()) continue;
    if (++members > kMaxTraceStateMembers) return false;
    std::size_t eq = m.find('=');
    // Covers an empty key, a missing '=' and a key longer than 256 characters. One bad member
    // rejects the whole list.
    if (eq == 0 || eq == std::string_view::npos || eq > 256) return false;
    for (char c : m.substr(0, eq)) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
            c == '/' || c == '@')) {
        return false;
      }
    }
    std::string_view v = m.substr(eq + 1);
    if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
    for (char c : v) {
      // Bytes above 0x7f are refused whether char is signed or not: they are either negative, thus
      // below 0x20, or greater than 0x7e.
      if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
    }
  }
  return true;
}

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const PropagationContext& ctx, TextMapCarrier& carrier) const override {
    if (!ctx.span.IsValid()) return;
    // Of the flags only the sampled bit is sent on; ParseTraceparent keeps no other.
    carrier.Set("traceparent", fmt::format("00-{}-{}-{}", ctx.span.trace_id.Hex(),
                                           ctx.span.span_id.Hex(), ctx.span.sampled ? "01" : "00"));
    if (!ctx.span.trace_state.empty()) carrier.Set("tracestate", ctx.span.trace_state);
  }
  PropagationContext Extract(const TextMapCarrier& carrier, PropagationContext ctx) const override {
    auto header = carrier.Get("traceparent");
    if (!header) return ctx;
    auto sc = ParseTraceparent(*header);
    // Returning here means that a tracestate is never used without a valid traceparent.
    if (!sc) return ctx;
    // An invalid tracestate costs only the state; the span context from traceparent is still used.
    if (auto state = carrier.Get("tracestate"); state && ValidTraceState(*state)) {
      sc->trace_state = std::string(TrimSpace(*state));
    }
    ctx.span = *sc;
    return ctx;
  }
};

// ---- b3 ----

std::optional<TraceId> B3TraceId(std::string_view hex) {
  // 64-bit trace IDs are widened with leading zeroes.
  if (hex.size() == 16) return TraceId::FromHex(std::string(16, '0') + std::string(hex));
  return TraceId::FromHex(hex);
}

// `single_` affects injection only. Extraction accepts both header forms either way.
class B3Propagator final : public TextMapPropagator {
 public:
  explicit B3Propagator(bool single) : single_(single) {}

  void Inject(const PropagationContext& ctx, TextMapCarrier& carrier) const override {
    if (!ctx.span.IsValid()) return;
    if (single_) {
      carrier.Set("b3", fmt::format("{}-{}-{}", ctx.span.trace_id.Hex(), ctx.span.span_id.Hex(),
                                    ctx.span.sampled ? "1" : "0"));
      return;
    }
    carrier.Set("x-b3-traceid", ctx.span.trace_id.Hex());
    carrier.Set("x-b3-spanid", ctx.span.span_id.Hex());
    carrier.Set("x-b3-sampled", ctx.span.sampled ? "1" : "0");
  }

  PropagationContext Extract(const TextMapCarrier& carrier, PropagationContext ctx) const override {
    // A malformed "b3" header does not end the search: the X-B3-* headers are tried next.
    if (auto single = carrier.Get("b3")) {
      if (auto sc = ParseB3Single(*single)) {
        ctx.span = *sc;
        return ctx;
      }
    }
    auto trace = carrier.Get("x-b3-traceid");
    auto span = carrier.Get("x-b3-spanid");
    if (!trace || !span) return ctx;
    auto tid = B3TraceId(*trace);
    auto sid = SpanId::FromHex(*span);
    if (!tid || !sid) return ctx;
    SpanContext sc{*tid, *sid};
    sc.remote = true;
    // The debug flag outranks x-b3-sampled, so flags "1" with sampled "0" still yields a sampled
    // context.
    if (auto flags = carrier.Get("x-b3-flags"); flags && *flags == "1") {
      sc.sampled = true;  // debug
    } else if (auto sampled = carrier.Get("x-b3-sampled")) {
      if (*sampled == "1" || *sampled == "true") {
        sc.sampled = true;
      } else if (*sampled != "0" && *sampled != "false") {
        // An unknown value, such as "yes", discards the IDs too, and the caller's span stays as it
        // was.
        return ctx;
      }
    }
    ctx.span = sc;
    return ctx;
  }

 private:
  bool single_;
};

// ---- baggage ----

constexpr std::size_t kMaxBaggageMembers = 180;
// Applies to the whole header, before it is split.
constexpr std::size_t kMaxBaggageBytes = 8192;
// Applies to one member including its properties.
constexpr std::size_t kMaxBaggageMemberBytes = 4096;

// Leaves out control characters, space, '"', ',', ';', backslash and non-ASCII bytes. '%' (0x25)
// is inside the second range, so the encoder has to treat it separately.
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// The raw text is checked before decoding, so "a b" is refused while "a%20b" gives "a b".
std::optional<std::string> DecodeBaggageValue(std::string_view in) {
  bool octets = std::all_of(in.begin(), in.end(), [](char c) {
    return c == '%' || IsBaggageOctet(static_cast<unsigned char>(c));
  });
  if (!octets) return std::nullopt;
  return PercentDecode(in);
}

// Escaping '%' itself keeps decoding unambiguous: "50% off" becomes "50%25%20off".
std::string EncodeBaggageValue(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const PropagationContext& ctx, TextMapCarrier& carrier) const override {
    if (ctx.baggage.empty()) return;
    carrier.Set("baggage", FormatBaggage(ctx.baggage));
  }
  PropagationContext Extract(const TextMapCarrier& carrier, PropagationContext ctx) const override {
    auto header = carrier.Get("baggage");
    if (!header) return ctx;
    // A header that parses replaces the known baggage as a whole, with no merging; a header of
    // just "," therefore empties it.
    if (auto b = ParseBaggage(*header)) ctx.baggage = std::move(*b);
    return ctx;
  }
};

// Serves as the unset state of the process-wide propagator, so users of GetTextMapPropagator need
// no null check.
class NonePropagator final : public TextMapPropagator {
 public:
  void Inject(const PropagationContext&, TextMapCarrier&) const override {}
  PropagationContext Extract(const TextMapCarrier&, PropagationContext ctx) const override {
    return ctx;
  }
};

// The list must not contain null pointers, as its elements are called unchecked; NewPropagator
// returns null for unknown names, so those have to be filtered out first.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<PropagatorPtr> list) : list_(std::move(list)) {}
  void Inject(const PropagationContext& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : list_) p->Inject(ctx, carrier);
  }
  PropagationContext Extract(const TextMapCarrier& carrier, PropagationContext ctx) const override {
    for (const auto& p : list_) ctx = p->Extract(carrier, std::move(ctx));
    return ctx;
  }

 private:
  std::vector<PropagatorPtr> list_;
};

}  // namespace

MapCarrier::MapCarrier(const std::map<std::string, std::string>& headers) {
  // Names that differ only in case collapse into one entry. The source map is sorted by byte, so
  // "b3" comes after "B3" and its value wins.
  for (const auto& [k, v] : headers) headers_[Lower(k)] = v;
}

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = headers_.find(Lower(key));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) {
  headers_[Lower(key)] = std::move(value);
}

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  v = TrimSpace(v);
  // The fixed layout is 2 version digits, 32 trace ID digits, 16 span ID digits and 2 flag digits
  // joined by three dashes: 2+1+32+1+16+1+2 = 55. The length is tested first to keep the indexing
  // in range.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::string_view version = v.substr(0, 2), flags = v.substr(53, 2);
  // Checking the flags here also keeps std::stoi below from throwing.
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(flags)) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append fields after a '-'.
  if (version == "00" ? v.size() != 55 : (v.size() > 55 && v[55] != '-')) return std::nullopt;
  auto tid = TraceId::FromHex(v.substr(3, 32));
  auto sid = SpanId::FromHex(v.substr(36, 16));
  if (!tid || !sid) return std::nullopt;
  SpanContext sc{*tid, *sid};
  // Only bit 0 counts: "03" is sampled, "02" is not.
  sc.sampled = (std::stoi(std::string(flags), nullptr, 16) & 1) != 0;
  sc.remote = true;
  return sc;
}

std::optional<SpanContext> ParseB3Single(std::string_view v) {
  std::vector<std::string_view> parts = Split(TrimSpace(v), '-');
  // trace-span[-sampling[-parent]]; a sampling state alone carries no context to continue.
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  auto tid = B3TraceId(parts[0]);
  auto sid = SpanId::FromHex(parts[1]);
  if (!tid || !sid) return std::nullopt;
  SpanContext sc{*tid, *sid};
  sc.remote = true;
  if (parts.size() >= 3) {
    // "d" asks for debugging and implies sampling.
    if (parts[2] == "1" || parts[2] == "d") {
      sc.sampled = true;
    } else if (parts[2] != "0") {
      return std::nullopt;
    }
  }
  // The parent ID must be well formed but is then dropped, since SpanContext is built from the
  // trace and span IDs alone.
  if (parts.size() == 4 && !SpanId::FromHex(parts[3])) return std::nullopt;
  return sc;
}

std::optional<Baggage> ParseBaggage(std::string_view value) {
  if (value.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage out;
  for (std::string_view member : Split(value, ',')) {
    member = TrimSpace(member);
    if (member.empty()) continue;
    // The count is tested before looking for duplicates, so once 180 members are held even a
    // repeated key rejects the header.
    if (member.size() > kMaxBaggageMemberBytes || out.size() >= kMaxBaggageMembers) {
      return std::nullopt;
    }
    // Properties are cut off first because they may contain '=' themselves: "k=v;ttl=5" gives key
    // "k", value "v" and properties "ttl=5".
    std::size_t semi = member.find(';');
    std::string_view pair = member.substr(0, semi);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimSpace(pair.substr(0, eq));
    if (!IsToken(key)) return std::nullopt;
    auto decoded = DecodeBaggageValue(TrimSpace(pair.substr(eq + 1)));
    if (!decoded) return std::nullopt;
    BaggageMember m{std::string(key), std::move(*decoded), ""};
    if (semi != std::string_view::npos)
      m.properties = std::string(TrimSpace(member.substr(semi + 1)));
    // A later member with the same key replaces the earlier one.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.key == m.key; });
    // The replacement keeps the earlier position: "a=1,b=2,a=3" becomes a=3, b=2.
    if (same != out.end()) {
      *same = std::move(m);
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Only the value is encoded, mirroring ParseBaggage, which decodes the value and keeps key and
// properties as received.
std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const auto& m : baggage) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    out += EncodeBaggageValue(m.value);
    if (!m.properties.empty()) {
      out += ';';
      out += m.properties;
    }
  }
  return out;
}

// Names are matched exactly, so "B3" yields null.
PropagatorPtr NewPropagator(std::string_view name) {
  if (name == "tracecontext") return std::make_shared<TraceContextPropagator>();
  if (name == "baggage") return std::make_shared<BaggagePropagator>();
  if (name == "b3") return std::make_shared<B3Propagator>(true);
  if (name == "b3multi") return std::make_shared<B3Propagator>(false);
  if (name == "none") return std::make_shared<NonePropagator>();
  return nullptr;
}

PropagatorPtr NewCompositePropagator(std::vector<PropagatorPtr> propagators) {
  return std::make_shared<CompositePropagator>(std::move(propagators));
}

namespace {
// Guards the global pointer, not the propagator it points to, whose methods run without the lock.
std::mutex g_propagator_mu;
// Call with g_propagator_mu held. The pointer is never deleted, so it stays usable while other
// static objects are destroyed at exit.
PropagatorPtr& GlobalPropagator() {
  static PropagatorPtr* p = new PropagatorPtr(std::make_shared<NonePropagator>());
  return *p;
}
}  // namespace

void SetTextMapPropagator(PropagatorPtr propagator) {
  if (propagator == nullptr) propagator = std::make_shared<NonePropagator>();
  std::lock_guard<std::mutex> lock(g_propagator_mu);
  GlobalPropagator() = std::move(propagator);
}

// The copy shares ownership, so a caller can go on using its propagator after another thread has
// set a new one.
PropagatorPtr GetTextMapPropagator() {
  std::lock_guard<std::mutex> lock(g_propagator_mu);
  return GlobalPropagator();
}

}  // namespace gear::otel
