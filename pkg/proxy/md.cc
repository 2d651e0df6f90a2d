/*
 * Builds the metadata maps for the control and data streams, checking each pair on its way in. md
 * and sessionMD fill a fresh map through the same identity and site helpers, which hand their
 * pairs to mdAppend. mdJoin and mdRedact work on copies of finished maps and don't check them
 * again.
 */
#include "pkg/proxy/md.h"

#include <fmt/format.h>

namespace peerway::proxy {

bool ValidMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // Binary keys would carry raw bytes; nothing we send is binary, so none may slip in.
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return false;
  return true;
}

bool ValidMetadataValue(std::string_view value) {
  for (char c : value) {
    // The cast keeps bytes from 0x80 up positive whatever the sign of char: 0xC3 becomes 195 and
    // fails the upper bound.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

bool mdAppend(MD& md, std::string_view key, std::string_view value,
              const gear::logger::Logger& log) {
  if (!ValidMetadataKey(key)) {
    log.Warn().Str("key", key).Msg("Skipping metadata with a key gRPC cannot carry");
    return false;
  }
  if (!ValidMetadataValue(value)) {
    // Names the key alone, because the refused value may be the API token.
    log.Warn().Str("key", key).Msg("Skipping metadata with a value gRPC cannot carry");
    return false;
  }
  md[std::string(key)].emplace_back(value);
  return true;
}

namespace {

void appendIdentity(MD& m, const Identity& id, const gear::logger::Logger& log) {
  mdAppend(m, "x-hv-auth-email", id.Email, log);
  mdAppend(m, kTokenKey, id.Token, log);
  mdAppend(m, "version", id.Version, log);
  mdAppend(m, "instance", id.Instance, log);
}

void appendSiteCompany(MD& m, const Identity& id, const gear::logger::Logger& log) {
  // An ID of zero or less counts as unset, and its key is left out rather than sent as "0".
  if (id.SiteID > 0) mdAppend(m, "x-hx-sid", fmt::format("{}", id.SiteID), log);
  if (id.CompanyID > 0) mdAppend(m, "x-hx-cid", fmt::format("{}", id.CompanyID), log);
}

}  // namespace

MD md(const Identity& id, const gear::logger::Logger& log) {
  MD m;
  appendIdentity(m, id, log);
  appendSiteCompany(m, id, log);
  return m;
}

MD sessionMD(const Identity& id, std::string_view sessid, std::string_view proto,
             const bgp::AddrPort& device, const bgp::AddrPort& proxy,
             const gear::logger::Logger& log) {
  MD m;
  appendIdentity(m, id, log);
  mdAppend(m, "session-id", sessid, log);
  mdAppend(m, "proto", proto, log);
  mdAppend(m, "device-ip", device.ip.String(), log);
  mdAppend(m, "device-port", fmt::format("{}", device.port), log);
  mdAppend(m, "proxy-ip", proxy.ip.String(), log);
  mdAppend(m, "proxy-port", fmt::format("{}", proxy.port), log);
  appendSiteCompany(m, id, log);
  return m;
}

MD mdJoin(const MD& first, const MD& second) {
  MD out = first;
  for (const auto& [k, vals] : second) {
    // Creates an empty list for a key that only second has, so one insert serves both cases.
    auto& dst = out[k];
    dst.insert(dst.end(), vals.begin(), vals.end());
  }
  return out;
}

MD mdRedact(const MD& md) {
  MD out = md;
  auto it = out.find(std::string(kTokenKey));
  if (it != out.end()) {
    // Replaces values one by one, so the copy still shows how many there were.
    for (auto& v : it->second) v = std::string(kRedacted);
  }
  return out;
}

}  // namespace peerway::proxy
