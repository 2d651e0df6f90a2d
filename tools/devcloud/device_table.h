#pragma once

// The development cloud's device table: what the control plane answers for a router address and
// what a session's data stream is joined to.
//
// Entries match a router address exactly or by prefix ("192.0.2.7", "192.0.2.0/24",
// "2001:db8::/32"); the longest matching prefix wins, and among equal prefixes the first entry in
// the file. A router that no entry matches gets the default entry (built from the command line).
// The table is immutable once loaded and may be read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gear/errors/errors.h"

namespace peerway::devcloud {

// What a session's data stream is joined to.
struct JoinMode {
  enum class Kind { kEcho, kSink, kBridge, kSource };
  Kind kind = Kind::kEcho;
  // kBridge: the BGP speaker's address; host is a literal address or a name.
  std::string host;
  std::uint16_t port = 0;
  // kSource: bytes sent to the router once the session's stream opens, in messages of `message`
  // bytes of data (chunks of 128 KiB); what the router sends is discarded as by a sink. For
  // throughput measurements.
  std::uint64_t bytes = 0;
  static constexpr std::uint64_t kDefaultSourceMessage = 1 << 20;
  // The most a message may carry: the agent takes messages of at most 4 MiB, chunk framing
  // included.
  static constexpr std::uint64_t kMaxSourceMessage = (4 << 20) - 1024;
  std::uint64_t message = kDefaultSourceMessage;

  // "echo", "sink", "source:BYTES", "source:BYTES:MESSAGE", "bridge:HOST:PORT"
  // ("bridge:[2001:db8::1]:179" for IPv6).
  static gear::errors::Result<JoinMode> Parse(std::string_view text);
  std::string String() const;
};

struct DeviceEntry {
  std::string match = "default";  // the address or prefix as written; "default" for the default
  bool block = false;
  std::string md5;  // TCP-MD5 key, at most 80 bytes; empty: none
  std::uint32_t ttl_seconds = 60;
  std::uint32_t ttl_counter = 0;
  // Keys in lower case (the agent sends them so); values printable ASCII.
  std::vector<std::pair<std::string, std::vector<std::string>>> metadata;
  std::uint32_t company_id = 0;
  std::uint32_t device_id = 0;
  std::string device_name = "devcloud";
  JoinMode mode;
  // Local address the bridge connects from (the collector may know its peer by it); empty: any.
  std::string bridge_source;
};

// A parsed address with its prefix length; 4 or 16 address bytes.
struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char addr[16] = {};
  int len = 0;

  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(const Prefix& host) const;
};

// The canonical text of an address (IPv6 compressed, IPv4 dotted), nothing when it is not one.
std::optional<std::string> CanonicalIP(std::string_view text);

class DeviceTable {
 public:
  explicit DeviceTable(DeviceEntry fallback = {});

  // Reads a JSON document:
  //   {"devices": [{"match": "192.0.2.0/24", "action": "accept" | "block", "md5": "...",
  //                 "ttl_seconds": 60, "ttl_counter": 0, "metadata": {"key": ["v", ...]},
  //                 "company_id": 1, "device_id": 2, "device_name": "r1",
  //                 "mode": "echo" | "sink" | "bridge:HOST:PORT", "bridge_source": "127.0.0.1"}]}
  // Unknown keys and bad values are errors naming the entry and the key; fields left out take the
  // values of `fallback`.
  static gear::errors::Result<DeviceTable> Parse(std::string_view json, DeviceEntry fallback);
  static gear::errors::Result<DeviceTable> Load(const std::string& path, DeviceEntry fallback);

  // The entry for a router address (text); the default entry when none matches or the text is
  // not an address.
  const DeviceEntry& Lookup(std::string_view device_ip) const;
  const DeviceEntry& Default() const { return fallback_; }
  std::size_t Size() const { return entries_.size(); }

 private:
  DeviceEntry fallback_;
  std::vector<std::pair<Prefix, DeviceEntry>> entries_;
};

// Checks an entry's values (the key length, metadata keys and values, the bridge address).
gear::errors::Error ValidateEntry(const DeviceEntry& e);

}  // namespace peerway::devcloud
