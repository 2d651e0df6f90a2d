#pragma once

// IP address values shared by the terminator and the session proxy.
//
// An `IP` is absent (the zero value), an IPv4 address, or an IPv6 address with an optional zone.
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) stay IPv6 until `Unmap` is called, so code that
// compares addresses decides explicitly where mapped forms count as IPv4. Plain value, copied
// freely, safe to share between threads while nobody writes it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peerway::bgp {

class IP {
 public:
  IP() = default;  // the absent address

  static IP From4(const std::array<std::uint8_t, 4>& bytes);
  static IP From16(const std::array<std::uint8_t, 16>& bytes, std::string zone = "");
  // Dotted IPv4 or textual IPv6 with an optional "%zone"; nothing for any other text.
  static std::optional<IP> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (the zone is dropped); any other unchanged.
  IP Unmap() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;

  // The 4 address bytes of an IPv4 address (zeros otherwise).
  std::array<std::uint8_t, 4> As4() const;
  // The 16-byte form; IPv4 addresses come out IPv4-mapped.
  std::array<std::uint8_t, 16> As16() const;
  const std::string& Zone() const { return zone_; }

  // a.b.c.d, or RFC 5952 text for IPv6 (mapped addresses as ::ffff:a.b.c.d) with "%zone";
  // empty for the absent address.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) = default;

 private:
  enum class Kind : std::uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes
  std::string zone_;
};

// An address and a port.
struct AddrPort {
  IP ip;
  std::uint16_t port = 0;

  // a.b.c.d:port or [v6]:port; an absent address gives ":port".
  std::string String() const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
};

}  // namespace peerway::bgp
