// The proxy's read-only views on the admin server: configuration and control stream health, the
// list of live sessions, and one session by its router's address.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "gear/http/handler.h"
#include "gear/precond/precond.h"
#include "pkg/admin/server.h"
#include "pkg/bgp/ip.h"
#include "pkg/proxy/client.h"
#include "pkg/proxy/client_control.h"

namespace peerway::proxy {

using Json = nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// The same constants add and remove the views, so both sides name the same endpoints.
constexpr const char* kStatusPath = "/admin/status";
constexpr const char* kSessionsPath = "/admin/sessions";
constexpr const char* kSessionPath = "/admin/sessions/:peerip";

// RFC 3339 in local time with the zone offset ("Z" for UTC) and fractional seconds without
// trailing zeros; a time never set reads as the first instant of year 1.
std::string rfc3339(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  // floor keeps the remainder at zero or above for times before 1970 too: -0.25 s splits into -1 s
  // and 0.75 s.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm lt {};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm_year + 1900,
                                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (ns > 0) {
    // Nine digits keep the leading zeros: 5 ms is 5000000 ns, padded to 005000000 and trimmed to
    // .005. As ns is above zero, some digit is not 0 and the trim stops there.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -12600 becomes
    // 12600, then 3 and 30, which gives -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Whole milliseconds from t to now. The time since one never set saturates at the largest
// duration (2^63 - 1 ns), as it would if computed from year 1.
std::int64_t msSince(SysTime t) {
  // Comes to 9223372036854 ms. An unset time is the clock's zero point, so plain subtraction would
  // give the time since 1970 instead.
  if (t == SysTime{}) return std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t)
      .count();
}

Json metadataJSON(const MD& md) {
  // Starts as an object so that metadata without entries shows as {} and not as null, which
  // SessionView uses when there is no metadata.
  Json out = Json::object();
  for (const auto& [k, vals] : md) out[k] = vals;
  return out;
}

}  // namespace

Json Client::StatusView() const {
  std::lock_guard lock(mu);
  ControlStatus st;
  // Code that holds the channel's lock must therefore not wait for mu, or the two threads can
  // deadlock. Without a channel the view shows a default ControlStatus.
  if (cc) st = cc->Status();  // the control channel's lock, after ours
  Json body = Json::object();
  body["InstanceID"] = inst;
  body["ControlStream"] = {{"Connected", st.connected},
                           {"Since", rfc3339(st.since)},
                           {"DurationMs", msSince(st.since)},
                           {"MessagesRx", st.cnt}};
  body["Heartbeats"] = {{"LastTx", rfc3339(st.sinceKeepaliveTx)},
                        {"MsSinceLastTx", msSince(st.sinceKeepaliveTx)},
                        {"LastTxRTTMs", st.lastKeepaliveLatency.count()},
                        {"LastRx", rfc3339(st.sinceKeepaliveRx)},
                        {"MsSinceLastRx", msSince(st.sinceKeepaliveRx)}};
  body["ActiveSessions"] = conns.size();
  body["Config"] = {{"Listeners", cfg.Listen},
                    {"MD5Enabled", !cfg.DisableMD5Support},
                    {"MD5Interface", cfg.KnockInterface},
                    {"ProxyTarget", cfg.Target},
                    {"APIEmail", cfg.Email},
                    {"SiteID", cfg.SiteID}};
  return body;
}

Json Client::SessionsView() const {
  std::lock_guard lock(mu);
  // push_back turns the null into an array at the first session, so with no sessions the reply
  // carries null here and not [].
  Json sessions = nullptr;
  for (const auto& [p, s] : conns) {
    sessions.push_back(Json{{"Peer", s->Peer().String()},
                            {"Time", rfc3339(s->Since())},
                            {"DurationMs", msSince(s->Since())},
                            {"Connected", s->StreamConnected()}});
  }
  Json body = Json::object();
  // Read under the same lock as the loop, so the number matches the list.
  body["NumSessions"] = conns.size();
  body["Sessions"] = std::move(sessions);
  return body;
}

gear::http::HTTPError Client::SessionView(gear::http::RequestContext& c) const {
  const std::string param = c.Param("peerip");
  if (param.empty()) return {400, "missing peer IP parameter"};
  auto ip = bgp::IP::Parse(param);
  if (!ip) return {400, fmt::format("invalid peer IP: {}", param)};

  // Stays null until a session matches, which is how the code below tells 404 from 200.
  Json body;
  {
    std::lock_guard lock(mu);
    for (const auto& [p, s] : conns) {
      if (!(s->Peer().ip == *ip)) continue;
      auto smd = s->ServerMetadata();
      body = Json{{"Peer", s->Peer().String()},
                  {"ConnectedSince", rfc3339(s->Since())},
                  {"ConnectedDurationMs", msSince(s->Since())},
                  {"SessionID", s->SessionID()},
                  {"ServerMetadata", smd ? metadataJSON(*smd) : Json(nullptr)}};
      // The first match wins. conns is keyed by session pointer, so if one address has several
      // sessions, the choice does not follow their age or port.
      break;
    }
  }
  if (body.is_null()) return {404, fmt::format("unknown peer IP: {}", param)};
  // The reply is made after mu is released, so it does not hold up sessions that come or go.
  return c.JSON(200, body);
}

void Client::registerViews() {
  auto add = [this](const char* path, const char* help, gear::http::HandlerFunc h) {
    admin::Endpoint e;
    e.Path = path;
    e.Help = help;
    e.HandleFunc = std::move(h);
    // A failed registration goes to the precondition check; it is not returned to Start as an
    // error.
    gear::precond::CheckNoErr(adminSrv->RegisterEndpoint(std::move(e)), "could not register {}",
                              path);
  };
  add(kStatusPath, "Show information about proxy configuration and status",
      [this](gear::http::RequestContext& c) { return c.JSON(200, StatusView()); });
  add(kSessionsPath, "Show information about established BGP sessions",
      [this](gear::http::RequestContext& c) { return c.JSON(200, SessionsView()); });
  add(kSessionPath, "Show information about the given BGP session",
      [this](gear::http::RequestContext& c) { return SessionView(c); });
  viewsRegistered = true;
}

// The views read this client: they leave the admin server, which may outlive it, with the client.
void Client::unregisterViews() {
  // Stop calls this in any case, so it must do nothing when there is no admin server or when the
  // views were not added or are already gone.
  if (!viewsRegistered || adminSrv == nullptr) return;
  adminSrv->UnregisterEndpoint(kStatusPath);
  adminSrv->UnregisterEndpoint(kSessionsPath);
  adminSrv->UnregisterEndpoint(kSessionPath);
  viewsRegistered = false;
}

}  // namespace peerway::proxy
