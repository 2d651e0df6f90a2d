#pragma once

// Outgoing gRPC metadata of the control and data streams.
//
// gRPC aborts the whole process when asked to send a key or value it cannot carry, and some of
// what we send comes from outside (the cloud's per-device metadata, the configured credentials).
// Every pair therefore goes through mdAppend, which skips what gRPC would refuse and says so in a
// warning record naming the key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gear/logger/logger.h"
#include "pkg/bgp/ip.h"

namespace grpc {
class ClientContext;
}

namespace peerway::proxy {

// Key → values in order. Keys are lower-case.
using MD = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kRedacted = "REDACTED";
inline constexpr std::string_view kTokenKey = "x-hv-auth-api-token";

// The agent's fixed identity, sent on every stream.
struct Identity {
  std::string Email;
  std::string Token;
  std::string Version;
  std::string Instance;  // canonical lower-case UUID
  std::int64_t SiteID = 0;
  std::int64_t CompanyID = 0;
};

// gRPC's rules for metadata it can carry: keys of [0-9a-z_.-] (we never send binary "-bin"
// keys), values of printable ASCII.
bool ValidMetadataKey(std::string_view key);
bool ValidMetadataValue(std::string_view value);

// Appends value under key; skips the pair with a warning naming the key when gRPC could not
// carry it. True when added.
bool mdAppend(MD& md, std::string_view key, std::string_view value,
              const gear::logger::Logger& log);

// Metadata of the control stream.
MD md(const Identity& id, const gear::logger::Logger& log);

// The fixed metadata of one proxied session's data streams.
MD sessionMD(const Identity& id, std::string_view sessid, std::string_view proto,
             const bgp::AddrPort& device, const bgp::AddrPort& proxy,
             const gear::logger::Logger& log);

// first's pairs, then second's (values of a key present in both: first's, then second's).
MD mdJoin(const MD& first, const MD& second);

// A copy fit for logging: the API token's values replaced by "REDACTED".
MD mdRedact(const MD& md);

// Adds every pair to an outgoing call, skipping (silently: mdAppend already warned) anything
// gRPC could not carry, so that no map built elsewhere can abort the process.
void ApplyMetadata(const MD& md, grpc::ClientContext& ctx);

}  // namespace peerway::proxy
