/*
 * Converts AFI and SAFI values to names and back, as text and as JSON. Printing goes through
 * String(), a switch on the number; parsing runs from UnmarshalJSON to UnmarshalText to AFIString
 * or SAFIString, which look the name up in a table. The switch and the table hold the same pairs
 * and must change together, or a printed name no longer parses back to its value.
 */
#include "pkg/bgp/family.h"

#include <map>

namespace peerway::bgp {

namespace {

using gear::errors::Error;
using gear::errors::Errorf;

// The name tables, built once and read-only afterwards.
const std::map<std::string, AFI, std::less<>>& afiNames() {
  // Allocated once and not deleted, so the returned reference stays good while other statics are
  // destroyed at exit. std::less<> lets find take a string_view without building a std::string.
  static const auto* names = new std::map<std::string, AFI, std::less<>>{
      {"unknown", AFI_UNKNOWN}, {"ipv4", AFI_IP4}, {"ipv6", AFI_IP6}};
  return *names;
}

const std::map<std::string, SAFI, std::less<>>& safiNames() {
  static const auto* names = new std::map<std::string, SAFI, std::less<>>{{"unknown", SAFI_UNKNOWN},
                                                                          {"unicast", SAFI_UNICAST},
                                                                          {"mpls", SAFI_MPLS},
                                                                          {"l3vpn", SAFI_L3VPN}};
  return *names;
}

// Decodes data as one JSON string. A JSON null decodes to the empty text, as it leaves a string
// target untouched in the cloud's encoders.
bool decodeJSONString(std::string_view data, std::string* out) {
  // Malformed text, such as an unclosed quote, gives a discarded value, which is neither null nor
  // a string and so ends in false below.
  auto v = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (v.is_null() && !v.is_discarded()) {
    out->clear();
    return true;
  }
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

std::string quote(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string AFI::String() const {
  switch (value_) {
    case 0:
      return "unknown";
    case 1:
      return "ipv4";
    case 2:
      return "ipv6";
    default:
      // fmt prints an 8-bit unsigned value as a number: 7 gives "AFI(7)", which does not parse
      // back.
      return fmt::format("AFI({})", value_);
  }
}

std::string AFI::MarshalJSON() const { return quote(String()); }

Error AFI::UnmarshalJSON(std::string_view data) {
  std::string name;
  // Returns before *this is touched. A JSON null gets past this check and fails in the lookup,
  // which sets AFI_UNKNOWN.
  if (!decodeJSONString(data, &name)) return Errorf("AFI should be a string, got {}", data);
  return UnmarshalText(name);
}

Error AFI::UnmarshalText(std::string_view text) {
  auto r = AFIString(text);
  *this = r.ok() ? r.value() : AFI_UNKNOWN;
  return r.err();
}

gear::errors::Result<AFI> AFIString(std::string_view name) {
  const auto& names = afiNames();
  if (auto it = names.find(name); it != names.end()) return it->second;
  return Errorf("{} does not belong to AFI values", name);
}

AFI AFIFromIP(const IP& ip) {
  IP u = ip.Unmap();
  if (u.Is4()) return AFI_IP4;
  if (u.Is6()) return AFI_IP6;
  return AFI_UNKNOWN;
}

std::string SAFI::String() const {
  switch (value_) {
    case 0:
      return "unknown";
    case 1:
      return "unicast";
    case 4:
      return "mpls";
    case 128:
      return "l3vpn";
    default:
      return fmt::format("SAFI({})", value_);
  }
}

std::string SAFI::MarshalJSON() const { return quote(String()); }

Error SAFI::UnmarshalJSON(std::string_view data) {
  std::string name;
  if (!decodeJSONString(data, &name)) return Errorf("SAFI should be a string, got {}", data);
  return UnmarshalText(name);
}

Error SAFI::UnmarshalText(std::string_view text) {
  auto r = SAFIString(text);
  *this = r.ok() ? r.value() : SAFI_UNKNOWN;
  return r.err();
}

gear::errors::Result<SAFI> SAFIString(std::string_view name) {
  const auto& names = safiNames();
  if (auto it = names.find(name); it != names.end()) return it->second;
  return Errorf("{} does not belong to SAFI values", name);
}

// json and ordered_json are distinct types, so each family needs an overload for both.
void to_json(nlohmann::json& j, const AFI& afi) { j = afi.String(); }
void to_json(nlohmann::ordered_json& j, const AFI& afi) { j = afi.String(); }
void to_json(nlohmann::json& j, const SAFI& safi) { j = safi.String(); }
void to_json(nlohmann::ordered_json& j, const SAFI& safi) { j = safi.String(); }

}  // namespace peerway::bgp
