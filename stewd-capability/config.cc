/*
 * Turns environment variables into the host map's settings by starting from the struct's defaults
 * and overwriting a field only when its variable is set and parses. Rules that bound or span
 * fields run after the reads, because the timeout can only be fitted once the interval is final.
 * The auto-register switch is read apart from the struct, through the same bool helper.
 */
#include "stewd-capability/config.h"

#include <algorithm>

#include "gear/duration/duration.h"

namespace stewd {

namespace {

void ReadBool(const Getenv& getenv, std::string_view name, bool& field) {
  if (auto text = getenv(name)) field = ParseBool(*text).value_or(field);
}

void ReadPositiveDuration(const Getenv& getenv, std::string_view name,
                          std::chrono::nanoseconds& field) {
  if (auto text = getenv(name)) {
    if (auto d = gear::duration::Parse(*text); d && d->count() > 0) field = *d;
  }
}

}  // namespace

ReliableHostmapConfig ReadReliableHostmapConfig(const Getenv& getenv) {
  ReliableHostmapConfig c;
  ReadBool(getenv, "HALVEX_RELIABLE_DNS_ENABLED", c.Enabled);
  ReadPositiveDuration(getenv, "HALVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT",
                       c.InitialRefreshTimeout);
  ReadPositiveDuration(getenv, "HALVEX_RELIABLE_DNS_REFRESH_INTERVAL", c.RefreshInterval);
  ReadPositiveDuration(getenv, "HALVEX_RELIABLE_DNS_REFRESH_TIMEOUT", c.RefreshTimeout);
  // Multiplying first keeps whole nanoseconds: an interval of 7ns gives 28 / 5 = 5ns, where
  // dividing first would give 4ns.
  if (c.RefreshTimeout >= c.RefreshInterval) c.RefreshTimeout = c.RefreshInterval * 4 / 5;
  if (auto text = getenv("HALVEX_RELIABLE_DNS_RESOLVE_WORKERS")) {
    c.ResolveWorkers = ParseInt(*text).value_or(c.ResolveWorkers);
  }
  c.ResolveWorkers = std::max<std::int64_t>(c.ResolveWorkers, 1);
  if (auto text = getenv("HALVEX_RELIABLE_DNS_EXTRA_HOSTS")) c.ExtraHosts = *text;
  return c;
}

bool ReadReliableDnsAutoRegister(const Getenv& getenv) {
  bool on = false;
  ReadBool(getenv, "HALVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER", on);
  return on;
}

}  // namespace stewd
