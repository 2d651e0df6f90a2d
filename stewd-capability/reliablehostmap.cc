/*
 * Resolves service names from a table of host addresses that is refreshed through a resolver, and
 * turns "hlvx:" targets into ones gRPC understands. Lookup starts the refresh on first use, then
 * copies the host's addresses out of the table under a shared lock. Refresh resolves the table's
 * own names on detached workers and merges what arrived in time, so a name that fails keeps its
 * earlier addresses. ToGrpcTarget parses the endpoint, asks Lookup and falls back to a dns:
 * target. The process-wide map is built once on first use and consulted for targets only after
 * registration.
 */
#include "stewd-capability/reliablehostmap.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "gear/sync/wait_group.h"

namespace stewd {

namespace errors = gear::errors;
namespace sync = gear::sync;

namespace {

constexpr std::string_view kScheme = "hlvx:";
constexpr std::string_view kDefaultPort = "443";

// Blank or empty text returns an empty view before substr could be given npos, which would throw.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The canonical text of an IP address and whether it is IPv4 (IPv4-mapped IPv6 included).
std::optional<std::pair<std::string, bool>> CanonicalAddress(std::string_view text) {
  std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof(out));
    return std::pair{std::string(out), true};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  // The last four bytes of a mapped address are the IPv4 address, so both spellings end up as one
  // text in the IPv4 list.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy_n(&v6.s6_addr[12], 4, reinterpret_cast<unsigned char*>(&v4));
    inet_ntop(AF_INET, &v4, out, sizeof(out));
    return std::pair{std::string(out), true};
  }
  inet_ntop(AF_INET6, &v6, out, sizeof(out));
  return std::pair{std::string(out), false};
}

// Adds the address to the entry's list of its family; false when it does not parse.
bool AddAddress(HostMapEntry& entry, std::string_view text) {
  auto addr = CanonicalAddress(text);
  if (!addr) return false;
  (addr->second ? entry.IPv4 : entry.IPv6).push_back(std::move(addr->first));
  return true;
}

// Both fields are views into text owned elsewhere, which must outlive them.
struct hostPort {
  std::string_view host;
  std::string_view port;
};

errors::Error AddressError(std::string_view address, std::string_view why) {
  return errors::Errorf("address {}: {}", address, why);
}

// "host:port", "[v6]:port" or "host:" (empty port); a host without a port is an error.
errors::Result<hostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddressError(hostport, kMissingPort);
  std::string_view host;
  std::size_t hostEnd = 0;
  std::size_t afterHost = 0;
  if (hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddressError(hostport, kMissingPort);
    // The last colon must follow the bracket directly. "[v6]:80:90" has a colon there but not the
    // last one, giving too many colons; "[v6]x:80" has other text there, giving a missing port.
    if (end + 1 != colon) {
      return AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    hostEnd = 1;
    afterHost = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(hostport, kTooManyColons);
  }
  // The searches start past the brackets already consumed: at 1 for '[' and after the closing one
  // for ']'. For an unbracketed host both start at 0, so any bracket is refused.
  if (hostport.find('[', hostEnd) != std::string_view::npos) {
    return AddressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', afterHost) != std::string_view::npos) {
    return AddressError(hostport, "unexpected ']' in address");
  }
  return hostPort{host, hostport.substr(colon + 1)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The endpoint of a gRPC target as gRPC's DNS resolver reads it, with a default port.
errors::Result<hostPort> ParseEndpoint(std::string_view endpoint, std::string_view defaultPort) {
  if (endpoint.empty()) return errors::New("missing address");
  // Bare addresses are tried first, because the colons of an IPv6 address would make the split
  // below fail.
  if (CanonicalAddress(endpoint)) return hostPort{endpoint, defaultPort};
  // "db:80" gives db and 80, ":80" gives localhost and 80, "db:" is an error, and "db" fails the
  // split for want of a port and goes on to the retry.
  if (auto split = SplitHostPort(endpoint); split.ok()) {
    if (split->port.empty()) return errors::New("address ends with ':'");
    if (split->host.empty()) return hostPort{"localhost", split->port};
    return *split;
  }
  // Retrying with the default port appended: it splits only where the endpoint is a bare host.
  std::string withPort = fmt::format("{}:{}", endpoint, defaultPort);
  auto split = SplitHostPort(withPort);
  if (!split.ok()) {
    return errors::Errorf("invalid target address {}, error info: {}", endpoint, split.err());
  }
  return hostPort{endpoint, defaultPort};
}

std::string FormatHostMap(const HostMap& table) {
  std::string out;
  for (const auto& [host, entry] : table) {
    fmt::format_to(std::back_inserter(out), "{}{}:{}", out.empty() ? "" : " ", host,
                   fmt::join(entry.IPv4, ","));
    if (!entry.IPv6.empty()) {
      fmt::format_to(std::back_inserter(out), "{}{}", entry.IPv4.empty() ? "" : ",",
                     fmt::join(entry.IPv6, ","));
    }
  }
  return out;
}

std::vector<std::string> Shuffled(std::vector<std::string> list) {
  // One generator per thread needs no lock between concurrent lookups.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

// One refresh's names and results, shared with its workers: a refresh that runs out of time stops
// waiting, and workers still inside the system resolver finish on their own and drop their result.
struct refreshWork {
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
  std::size_t next = 0;            // guarded by mu: the first name no worker has taken
  bool closed = false;             // guarded by mu: the refresh stopped collecting
  HostMap results;                 // guarded by mu
  sync::WaitGroup workers;
};

}  // namespace

// Parses leniently: a part without a colon, without a host or without one valid address is
// skipped, and the rest still counts. For "a:x;b:v4", where x is no address and v4 is one, only b
// enters the map.
HostMap ParseHostMap(std::string_view text) {
  HostMap map;
  while (!text.empty()) {
    std::size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view host = Trim(part.substr(0, colon));
    if (host.empty()) continue;
    HostMapEntry entry{.Host = std::string(host)};
    std::string_view addresses = part.substr(colon + 1);
    while (true) {
      std::size_t comma = addresses.find(',');
      AddAddress(entry, Trim(addresses.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      addresses.remove_prefix(comma + 1);
    }
    if (entry.IPv4.empty() && entry.IPv6.empty()) continue;
    // A host given twice keeps its last part; the address lists are not merged.
    map.insert_or_assign(entry.Host, std::move(entry));
  }
  return map;
}

errors::Result<std::vector<std::string>> SystemResolve(const sync::Context& ctx,
                                                       const std::string& host) {
  // getaddrinfo cannot be interrupted: the refresh stops waiting at its deadline instead.
  if (ctx.Done()) return ctx.Err();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return errors::Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // The family test guards the use of addr, whose cast fits these two families only; the search
    // drops repeats and keeps the resolver's order.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        inet_ntop(ai->ai_family, addr, text, sizeof(text)) != nullptr &&
        std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  freeaddrinfo(res);
  return out;
}

ReliableHostMap::ReliableHostMap(gear::logger::Logger log, std::string name,
                                 ReliableHostmapConfig config, HostResolver resolver, HostMap table,
                                 bool runRefresh)
    : log_(std::move(log)),
      name_(std::move(name)),
      config_(std::move(config)),
      resolver_(std::move(resolver)),
      runRefresh_(runRefresh),
      table_(std::move(table)) {
  // Made here rather than with the loop, so the destructor can call stopLoop_ even if no lookup
  // ever started a refresh.
  std::tie(loopCtx_, stopLoop_) = sync::WithCancel(sync::Context::Background());
}

ReliableHostMap::~ReliableHostMap() {
  // The stop must precede the join, since the loop ends only when loopCtx_ does. The join is
  // needed because the loop's thread uses this map.
  stopLoop_();
  if (loop_.Joinable()) loop_.Join();
}

HostMap ReliableHostMap::SnapshotForTest() const {
  std::shared_lock lock(mu_);
  return table_;
}

// Starts the loop and runs the first refresh on the calling thread, which waits up to
// InitialRefreshTimeout or until ctx ends. Callers arriving meanwhile skip both and use the table
// as it stands.
void ReliableHostMap::StartIfNeeded(const sync::Context& ctx) {
  // The exchange is tested last, so a disabled map never marks itself started, and of several
  // concurrent callers exactly one gets past it.
  if (!config_.Enabled || !runRefresh_ || started_.exchange(true)) return;
  log_.Info().Msgf("ReliableHostMap({}) starting refresh loop", name_);
  // The wait comes before the refresh because the caller does the first one; the loop's own begins
  // one RefreshInterval later.
  loop_ = sync::Go("hostmap-refresh", [this] {
    while (!loopCtx_.WaitFor(config_.RefreshInterval)) Refresh(loopCtx_, config_.RefreshTimeout);
  });
  Refresh(ctx, config_.InitialRefreshTimeout);
}

void ReliableHostMap::Refresh(const sync::Context& parent, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  log_.Debug().Msgf("ReliableHostMap({}) refreshing", name_);
  auto work = std::make_shared<refreshWork>();
  {
    std::shared_lock lock(mu_);
    for (const auto& [host, entry] : table_) work->names.push_back(host);
  }
  auto [ctx, cancel] =
      sync::WithTimeout(parent, std::chrono::duration_cast<sync::Duration>(timeout));
  const auto workers =
      std::min<std::size_t>(static_cast<std::size_t>(config_.ResolveWorkers), work->names.size());
  for (std::size_t i = 0; i < workers; ++i) {
    // Counted before the thread starts, so Wait cannot see zero while a worker is still on its
    // way.
    work->workers.Add(1);
    // The worker holds copies of what it uses: it may outlive this map (see refreshWork).
    sync::Go("hostmap-resolve", [work, ctx, log = log_, name = name_, resolver = resolver_] {
      while (true) {
        std::string host;
        {
          // The lock covers only taking a name. Each index is handed out once, and the slow
          // resolver call below runs unlocked so that workers proceed in parallel.
          std::lock_guard lock(work->mu);
          if (work->closed || work->next == work->names.size()) break;
          host = work->names[work->next++];
        }
        auto addresses = resolver(ctx, host);
        if (!addresses.ok()) {
          log.Debug().Msgf("ReliableHostMap({}) resolveOne {} -> {}", name, host, addresses.err());
          continue;
        }
        log.Debug().Msgf("ReliableHostMap({}) resolveOne {} -> [{}]", name, host,
                         fmt::join(*addresses, " "));
        HostMapEntry entry{.Host = host};
        for (const std::string& a : *addresses) AddAddress(entry, a);
        // Without this, an answer with no usable address would replace good earlier ones with an
        // empty entry.
        if (entry.IPv4.empty() && entry.IPv6.empty()) continue;
        std::lock_guard lock(work->mu);
        if (!work->closed) work->results.insert_or_assign(host, std::move(entry));
      }
      work->workers.Done();
    }).Detach();
  }
  work->workers.Wait(ctx);
  HostMap results;
  {
    std::lock_guard lock(work->mu);
    // Closing and taking the results under one lock means a late worker sees closed and drops its
    // entry instead of writing to a moved-from map.
    work->closed = true;
    results = std::move(work->results);
  }
  cancel();
  std::string live;
  {
    std::unique_lock lock(mu_);
    // Only names that resolved are replaced, each with its whole new entry; nothing is removed, so
    // a failing resolver leaves the last known addresses in use.
    for (auto& [host, entry] : results) table_.insert_or_assign(host, std::move(entry));
    if (log_.Debug().Enabled()) live = FormatHostMap(table_);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  log_.Info()
      .Int("elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
      .Msgf("ReliableHostMap({}) refreshed", name_);
  log_.Debug().Msgf("ReliableHostMap({}) liveMap: {}", name_, live);
}

// Accepts a target with or without a port and returns the host's addresses with the same port, the
// preferred family first. Each family is shuffled by itself, which spreads callers over the
// addresses without mixing families.
ReliableHostMap::LookupResult ReliableHostMap::Lookup(const sync::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view target) {
  StartIfNeeded(ctx);
  std::string_view host = target;
  std::string_view port;
  if (auto split = SplitHostPort(target); split.ok()) {
    host = split->host;
    port = split->port;
  }
  std::vector<std::string> preferred;
  std::vector<std::string> fallback;
  {
    std::shared_lock lock(mu_);
    auto it = table_.find(host);
    if (it == table_.end()) {
      log_.Debug().Msgf("ReliableHostMap({}) lookup {} -> not in map", name_, target);
      return {};
    }
    preferred = it->second.IPv4;
    fallback = it->second.IPv6;
  }
  // "tcp" prefers IPv4 and "tcp6" IPv6; the other family still follows as the fallback.
  if (network.ends_with('6')) std::swap(preferred, fallback);
  LookupResult result{.Found = true};
  for (auto* list : {&preferred, &fallback}) {
    for (std::string& a : Shuffled(std::move(*list))) {
      result.Addresses.push_back(port.empty() ? std::move(a) : JoinHostPort(a, port));
    }
  }
  return result;
}

namespace {

std::unique_ptr<ReliableHostMap> NewGlobalReliableHostMap() {
  gear::logger::Logger log = gear::logger::Global();
  log.Warn().Msg("Global ReliableHostMap is not initialized, using default logger");
  ReliableHostmapConfig config = ReadReliableHostmapConfig();
  // The built-in table ships empty: the cloud's addresses are site data, given as extra hosts.
  HostMap table;
  if (!config.ExtraHosts.empty()) {
    HostMap extra = ParseHostMap(config.ExtraHosts);
    log.Info().Msgf("Added {} extra hosts from config", extra.size());
    for (auto& [host, entry] : extra) {
      log.Debug()
          .Str("host", host)
          .Strs("ipv4", entry.IPv4)
          .Strs("ipv6", entry.IPv6)
          .Msg("Added extra host");
      table.insert_or_assign(host, std::move(entry));
    }
  }
  return std::make_unique<ReliableHostMap>(log, "halvex", std::move(config), SystemResolve,
                                           std::move(table),
                                           /*runRefresh=*/true);
}

std::atomic<bool> gResolverRegistered{false};

}  // namespace

ReliableHostMap& GetGlobalReliableHostMap() {
  // A function-local static is initialised once even when threads race here; its destruction at
  // exit stops and joins the refresh loop.
  static const std::unique_ptr<ReliableHostMap> map = NewGlobalReliableHostMap();
  return *map;
}

void RegisterGlobalReliableHostMapResolver() {
  // Built before the flag is raised, so a thread that sees the flag finds the map ready.
  GetGlobalReliableHostMap();
  gResolverRegistered.store(true);
}

// getenv decides only whether to register; the map itself is configured from the process
// environment.
bool AutoRegisterReliableHostMapResolver(const Getenv& getenv) {
  if (!ReadReliableDnsAutoRegister(getenv)) return false;
  RegisterGlobalReliableHostMapResolver();
  return true;
}

errors::Result<GrpcTarget> ToGrpcTarget(ReliableHostMap& map, const sync::Context& ctx,
                                        std::string_view target) {
  if (!target.starts_with(kScheme)) return GrpcTarget{.Target = std::string(target)};
  // "hlvx:host:port" carries the endpoint as its opaque part; "hlvx://authority/host:port" as its
  // path, without the leading "/".
  std::string_view endpoint = target.substr(kScheme.size());
  if (endpoint.starts_with("//")) {
    // The search starts at 2 to pass over the leading "//". Without a path the endpoint is empty,
    // which ParseEndpoint refuses.
    std::size_t slash = endpoint.find('/', 2);
    endpoint = slash == std::string_view::npos ? std::string_view() : endpoint.substr(slash + 1);
  }
  auto parsed = ParseEndpoint(endpoint, kDefaultPort);
  if (!parsed.ok()) return errors::Wrapf(parsed.err(), "failed to parse target");
  const std::string host(parsed->host);
  const std::string port(parsed->port);
  // The authority keeps the host name, because the target may be replaced by plain addresses
  // below.
  GrpcTarget out{.Target = fmt::format("dns:///{}", JoinHostPort(host, port)),
                 .Authority = JoinHostPort(host, port)};
  if (!map.Config().Enabled) return out;
  // The host is passed without its port, so the addresses come back bare and a colon in one marks
  // it as IPv6.
  auto found = map.Lookup(ctx, "tcp", host);
  if (!found.Found || found.Addresses.empty()) return out;
  // gRPC's address lists take one family: the preferred one, which Lookup puts first.
  const bool v6 = found.Addresses.front().find(':') != std::string::npos;
  std::vector<std::string> list;
  for (const std::string& a : found.Addresses) {
    if ((a.find(':') != std::string::npos) == v6) list.push_back(JoinHostPort(a, port));
  }
  out.Target = fmt::format("{}:{}", v6 ? "ipv6" : "ipv4", fmt::join(list, ","));
  return out;
}

errors::Result<GrpcTarget> ToGrpcTarget(const sync::Context& ctx, std::string_view target) {
  // Until registration, even an "hlvx:" target passes through unchanged and the process-wide map
  // is not built by this call.
  if (!gResolverRegistered.load()) return GrpcTarget{.Target = std::string(target)};
  return ToGrpcTarget(GetGlobalReliableHostMap(), ctx, target);
}

}  // namespace stewd
