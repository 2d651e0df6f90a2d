/*
 * Parses, converts and prints IP values. A value is a kind, 16 bytes and a zone, and the kind
 * decides how many of the bytes count. Parse and Unmap build IPv4 values through From4, which
 * leaves the 12 unused bytes zero, so the defaulted == can compare all 16.
 */
#include "pkg/bgp/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace peerway::bgp {

namespace {
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IP IP::From4(const std::array<std::uint8_t, 4>& bytes) {
  IP ip;
  ip.kind_ = Kind::k4;
  std::memcpy(ip.bytes_.data(), bytes.data(), 4);
  return ip;
}

IP IP::From16(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.kind_ = Kind::k6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string zone;
  std::string addr(text);
  // The zone is cut off first because inet_pton takes the bare address: fe80::1%eth0 becomes
  // fe80::1 and eth0.
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  if (addr.find(':') == std::string::npos) {
    if (!zone.empty()) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    if (inet_pton(AF_INET, addr.c_str(), b.data()) != 1) return std::nullopt;
    return From4(b);
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, addr.c_str(), b.data()) != 1) return std::nullopt;
  return From16(b, std::move(zone));
}

bool IP::Is4In6() const {
  return kind_ == Kind::k6 && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IP::IsUnspecified() const {
  // The absent address has all-zero bytes too, so it must be ruled out before the loop.
  if (kind_ == Kind::kInvalid) return false;
  std::size_t n = kind_ == Kind::k4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::array<std::uint8_t, 4> IP::As4() const {
  // A mapped address gives zeros as well; call Unmap first to get its four bytes.
  if (kind_ != Kind::k4) return {};
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

std::array<std::uint8_t, 16> IP::As16() const {
  // The zone is lost here, and the absent address comes out as the same 16 zeros as ::.
  if (kind_ == Kind::k6) return bytes_;
  std::array<std::uint8_t, 16> out{};
  if (kind_ == Kind::k4) {
    std::memcpy(out.data(), kV4InV6Prefix.data(), 12);
    std::memcpy(out.data() + 12, bytes_.data(), 4);
  }
  return out;
}

std::string IP::String() const {
  switch (kind_) {
    case Kind::kInvalid:
      return "";
    case Kind::k4:
      return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    case Kind::k6:
      break;
  }
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    std::array<std::uint16_t, 8> words{};
    for (int i = 0; i < 8; ++i)
      words[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of at least two zero words is written "::" (the first one on a tie).
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && words[j] == 0) ++j;
      // The strict > keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs at words 2 and
      // 5, so best stays 2 and the text is 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // One less than the run, as the loop's own ++i steps over its last word.
        i += best_len - 1;
        continue;
      }
      // After "::" no further colon is added.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", words[i]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::string AddrPort::String() const {
  // Brackets keep the port apart from the address's own colons; a mapped address is IPv6 and gets
  // them too.
  if (ip.Is6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.String(), port);
}

}  // namespace peerway::bgp
