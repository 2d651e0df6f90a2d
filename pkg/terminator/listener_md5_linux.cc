// TCP-MD5 keys on listening sockets (Linux TCP_MD5SIG).

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pkg/terminator/listener.h"

namespace peerway::terminator {

using gear::errors::Error;
using gear::errors::Errorf;

// The record is built by hand at these offsets; the kernel header agrees.
static_assert(sizeof(struct tcp_md5sig) == kTCPMD5SigLen);
static_assert(offsetof(struct tcp_md5sig, tcpm_flags) == 128);
static_assert(offsetof(struct tcp_md5sig, tcpm_prefixlen) == 129);
static_assert(offsetof(struct tcp_md5sig, tcpm_keylen) == 130);
static_assert(offsetof(struct tcp_md5sig, tcpm_ifindex) == 132);
static_assert(offsetof(struct tcp_md5sig, tcpm_key) == 136);
static_assert(TCP_MD5SIG_MAXKEYLEN == kTCPMD5MaxKeyLen);

namespace {
constexpr std::size_t kFamilyOffset = 0;
constexpr std::size_t kIPv4Offset = 4;
constexpr std::size_t kIPv6Offset = 8;
constexpr std::size_t kKeyLenOffset = 130;
constexpr std::size_t kKeyOffset = 136;
}  // namespace

gear::errors::Result<std::array<std::uint8_t, kTCPMD5SigLen>> buildTCPMD5Sig(
    bgp::AFI afi, const bgp::IP& peer, std::string_view password) {
  std::array<std::uint8_t, kTCPMD5SigLen> sig{};
  std::memcpy(sig.data() + kKeyOffset, password.data(),
              std::min(password.size(), kTCPMD5MaxKeyLen));
  std::uint16_t family = afi.AsUnixAF();
  std::memcpy(sig.data() + kFamilyOffset, &family, sizeof family);
  // Not clamped: a longer key must fail in the kernel instead of being cut silently.
  auto keylen = static_cast<std::uint16_t>(password.size());
  std::memcpy(sig.data() + kKeyLenOffset, &keylen, sizeof keylen);
  if (afi == bgp::AFI_IP4) {
    // A non-IPv4 peer would otherwise become a key for 0.0.0.0.
    if (!peer.Is4()) return Errorf("peer address \"{}\" is not an IPv4 address", peer.String());
    auto b = peer.As4();
    std::memcpy(sig.data() + kIPv4Offset, b.data(), b.size());
  } else if (afi == bgp::AFI_IP6) {
    if (!peer.IsValid()) return Errorf("peer address is missing");
    auto b = peer.As16();
    std::memcpy(sig.data() + kIPv6Offset, b.data(), b.size());
  } else {
    return Errorf("invalid AFI: {}", afi);
  }
  return sig;
}

Error Listener::SetMD5Password(const DoorKnock& knock, std::string_view password) {
  if (knock.AFI != afi_ || (!addr_.IsUnspecified() && addr_ != knock.DstIP)) {
    log_.Debug()
        .Object("knock", knock)
        .Str("listener-afi", afi_.String())
        .Msg("Ignoring md5 config that doesn't match this listener");
    return {};
  }
  Error result;
  Error raw = Control([&](int fd) {
    auto sig = buildTCPMD5Sig(knock.AFI, knock.SrcIP, password);
    if (!sig.ok()) {
      result = sig.err();
      return;
    }
    if (::setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, sig->data(), sig->size()) != 0) {
      result = SysError("setsockopt", errno);
    }
  });
  if (raw) return raw;
  // Removing a key that is not installed is what every connection close does for peers that
  // never had one.
  if (result && password.empty() && gear::errors::Is(result, Errno(ENOENT))) result = {};
  if (!result) {
    log_.Debug()
        .Str("afi", knock.AFI.String())
        .Str("src-ip", knock.SrcIP.String())
        .Msg("Successfully updated listener password");
  }
  return result;
}

}  // namespace peerway::terminator
