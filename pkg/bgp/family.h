#pragma once

// BGP address families. The terminator tags every listener, accepted connection and knock with
// an `AFI`; its name appears in log records, metric labels and the JSON form of knocks. `SAFI`
// carries only its name table. Both are plain 8-bit values, safe to copy and share.

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "pkg/bgp/ip.h"

namespace peerway::bgp {

class AFI {
 public:
  constexpr AFI() = default;
  constexpr explicit AFI(std::uint8_t value) : value_(value) {}
  constexpr std::uint8_t value() const { return value_; }

  // The name, or "AFI(n)" for a value without one.
  std::string String() const;
  // True for the defined values, AFI_UNKNOWN included.
  constexpr bool IsAAFI() const { return value_ <= 2; }
  // A JSON string holding String(); never fails.
  std::string MarshalJSON() const;
  // Decodes a JSON string and parses it as a name. A non-string input leaves the value unchanged;
  // an unknown name sets AFI_UNKNOWN; both return an error.
  gear::errors::Error UnmarshalJSON(std::string_view data);
  std::string MarshalText() const { return String(); }
  gear::errors::Error UnmarshalText(std::string_view text);
  // The socket address family: AF_INET, AF_INET6, or AF_UNSPEC for anything else.
  constexpr std::uint16_t AsUnixAF() const { return value_ == 1 ? 2 : value_ == 2 ? 10 : 0; }

  friend constexpr bool operator==(AFI a, AFI b) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr AFI AFI_UNKNOWN{0};
inline constexpr AFI AFI_IP4{1};
inline constexpr AFI AFI_IP6{2};

// The AFI whose name is exactly `name` (case-sensitive), or "<name> does not belong to AFI values".
gear::errors::Result<AFI> AFIString(std::string_view name);

// AFI_IP4 for IPv4 and IPv4-mapped addresses, AFI_IP6 for other IPv6 addresses (zoned or not),
// AFI_UNKNOWN for the absent address.
AFI AFIFromIP(const IP& ip);

class SAFI {
 public:
  constexpr SAFI() = default;
  constexpr explicit SAFI(std::uint8_t value) : value_(value) {}
  constexpr std::uint8_t value() const { return value_; }

  // The name, or "SAFI(n)" for a value without one.
  std::string String() const;
  constexpr bool IsASAFI() const {
    return value_ == 0 || value_ == 1 || value_ == 4 || value_ == 128;
  }
  std::string MarshalJSON() const;
  gear::errors::Error UnmarshalJSON(std::string_view data);
  std::string MarshalText() const { return String(); }
  gear::errors::Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(SAFI a, SAFI b) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr SAFI SAFI_UNKNOWN{0};
inline constexpr SAFI SAFI_UNICAST{1};
inline constexpr SAFI SAFI_MPLS{4};
inline constexpr SAFI SAFI_L3VPN{128};

// The SAFI whose name is exactly `name`, or "<name> does not belong to SAFI values".
gear::errors::Result<SAFI> SAFIString(std::string_view name);

// JSON values carry the names, as MarshalJSON writes them.
void to_json(nlohmann::json& j, const AFI& afi);
void to_json(nlohmann::ordered_json& j, const AFI& afi);
void to_json(nlohmann::json& j, const SAFI& safi);
void to_json(nlohmann::ordered_json& j, const SAFI& safi);

}  // namespace peerway::bgp

template <>
struct fmt::formatter<peerway::bgp::AFI> : fmt::formatter<std::string_view> {
  auto format(const peerway::bgp::AFI& afi, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(afi.String(), ctx);
  }
};

template <>
struct fmt::formatter<peerway::bgp::SAFI> : fmt::formatter<std::string_view> {
  auto format(const peerway::bgp::SAFI& safi, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(safi.String(), ctx);
  }
};
