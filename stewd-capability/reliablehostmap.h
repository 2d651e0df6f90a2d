#pragma once

// A table of addresses for the cloud's well-known host names that keeps working when DNS does
// not. It starts from built-in values plus extra hosts from the environment and is refreshed from
// DNS in the background; a name that fails to resolve keeps the addresses it had.
//
// gRPC C++ has no public resolver registry, so "hlvx:" targets are turned into gRPC's own static
// address-list targets ("ipv4:a:p,b:p" or "ipv6:[a]:p") through the table before a channel is
// created (ToGrpcTarget); the caller keeps the original host and port as the channel's authority
// (and so as the TLS name) and creates channels anew to pick up later refreshes.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"
#include "stewd-capability/config.h"

namespace stewd {

// The addresses of one host name, as canonical texts. IPv4-mapped IPv6 addresses count as IPv4.
struct HostMapEntry {
  std::string Host;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  bool operator==(const HostMapEntry&) const = default;
};

using HostMap = std::map<std::string, HostMapEntry, std::less<>>;

// Parses "hostA:192.0.2.1,2001:db8::1;hostB:192.0.2.2". Parts without ":" or with an empty host
// are skipped, so are addresses that do not parse; a host left without any address is dropped.
HostMap ParseHostMap(std::string_view text);

// Resolves one host name to its addresses (texts of IPv4 and IPv6 addresses, in any order) within
// ctx. The system resolver is getaddrinfo; tests pass their own.
using HostResolver = std::function<gear::errors::Result<std::vector<std::string>>(
    const gear::sync::Context& ctx, const std::string& host)>;
gear::errors::Result<std::vector<std::string>> SystemResolve(const gear::sync::Context& ctx,
                                                             const std::string& host);

// The table and its refresh loop. Lookup may be called from any thread; the first Lookup (when
// refreshing is on) starts the loop's thread and waits for one refresh. Destruction stops the
// loop; resolutions still running in the system resolver finish on their own threads and are
// dropped.
class ReliableHostMap {
 public:
  ReliableHostMap(gear::logger::Logger log, std::string name, ReliableHostmapConfig config,
                  HostResolver resolver, HostMap table, bool runRefresh);
  ReliableHostMap(const ReliableHostMap&) = delete;
  ReliableHostMap& operator=(const ReliableHostMap&) = delete;
  ~ReliableHostMap();

  // The addresses of the target's host ("host" or "host:port"), IPv4 first unless `network` ends
  // in "6"; each family shuffled. Written "a.b.c.d:port" / "[addr]:port" when the target has a
  // port, bare otherwise. found is false when the host is not in the table.
  struct LookupResult {
    std::vector<std::string> Addresses;
    bool Found = false;
  };
  LookupResult Lookup(const gear::sync::Context& ctx, std::string_view network,
                      std::string_view target);

  const ReliableHostmapConfig& Config() const { return config_; }
  HostMap SnapshotForTest() const;

 private:
  void StartIfNeeded(const gear::sync::Context& ctx);
  void Refresh(const gear::sync::Context& ctx, std::chrono::nanoseconds timeout);

  gear::logger::Logger log_;
  const std::string name_;
  const ReliableHostmapConfig config_;
  const HostResolver resolver_;
  const bool runRefresh_;
  std::atomic<bool> started_{false};
  mutable std::shared_mutex mu_;
  HostMap table_;                // guarded by mu_
  gear::sync::Context loopCtx_;  // ends at destruction
  gear::sync::CancelFunc stopLoop_;
  gear::sync::Thread loop_;  // the periodic refresh, started once by StartIfNeeded
};

// The process-wide table, named "halvex": the built-in table (empty) plus
// HALVEX_RELIABLE_DNS_EXTRA_HOSTS, refreshed through the system resolver. Created on first use.
ReliableHostMap& GetGlobalReliableHostMap();

// Makes ToGrpcTarget(target) resolve "hlvx:" targets through the process-wide table.
void RegisterGlobalReliableHostMapResolver();
// Registers when HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER is true; call once at start, before any
// channel is created. Returns whether it registered.
bool AutoRegisterReliableHostMapResolver(const Getenv& getenv = ProcessGetenv);

// The target a gRPC channel is created with, and the "host:port" its :authority header carries,
// which is also the name TLS checks the server's certificate against (empty: gRPC's default for
// the target).
struct GrpcTarget {
  std::string Target;
  std::string Authority;
};

// For "hlvx:host:port" or "hlvx:///host:port" whose host is in the table (and the table is
// enabled): gRPC's address-list target over the table's addresses, IPv4 first (gRPC takes only
// one family per list); other "hlvx:" hosts go to gRPC's DNS resolver as "dns:///host:port".
// Any other target is returned unchanged. The port defaults to 443. Fails on an unparsable
// endpoint with "failed to parse target: ...".
gear::errors::Result<GrpcTarget> ToGrpcTarget(ReliableHostMap& map, const gear::sync::Context& ctx,
                                              std::string_view target);
// The same through the process-wide table; "hlvx:" targets are left unchanged when it is not
// registered.
gear::errors::Result<GrpcTarget> ToGrpcTarget(const gear::sync::Context& ctx,
                                              std::string_view target);

}  // namespace stewd
