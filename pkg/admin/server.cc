/*
 * Serves a registry of GET endpoints over HTTP, with a JSON index at the root and the runtime
 * profiles beside it. NewServer installs the profile routes and the index before handing the
 * server out. Registration then changes the router and the endpoint map together under one mutex,
 * which the index handler also takes to read the map. Run listens on the caller's thread, serves
 * on a second one and blocks until serving ends or its context is cancelled, both of which fire
 * the same signal.
 */
#include "pkg/admin/server.h"

#include <nlohmann/json.hpp>

#include "gear/pprof/pprof.h"
#include "gear/precond/precond.h"
#include "gear/sync/thread.h"

namespace peerway::admin {

namespace errors = gear::errors;
namespace http = gear::http;
namespace gsync = gear::sync;

// ordered_json writes members in the order given here; plain json would sort them and put Help
// first.
void to_json(nlohmann::ordered_json& j, const Endpoint& e) {
  j = nlohmann::ordered_json{{"Path", e.Path}, {"Help", e.Help}, {"Url", e.Url}};
}

// An HTTPError returned by h passes through unchanged; only exceptions are turned into the 500
// answer. The empty error returned after that says there is nothing left to report, as the
// response is already written.
http::HandlerFunc safeHandler(http::HandlerFunc h) {
  return [h = std::move(h)](http::RequestContext& c) -> http::HTTPError {
    std::string what;
    try {
      return h(c);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    c.Response().WriteHeader(500);
    c.Response().Write(fmt::format("Handler failed: {}\n", what));
    return {};
  };
}

// Members are initialised in declaration order, so BaseURL reads addr before addr_ moves it away.
// BaseURL keeps the configured address: with port 0 the listed URLs also show port 0, not the one
// bound later.
Server::Server(const gsync::Context& ctx, std::string name, std::string addr,
               const gear::logger::Logger& log)
    : Name(std::move(name)),
      BaseURL("http://" + addr),
      ctx_(ctx),
      addr_(std::move(addr)),
      log_(log.With().Str("component", "admin-server").Logger()) {
  // This callback and error_log below capture this, so the object must stay at one address;
  // NewServer keeps it behind a unique_ptr.
  router_.SetErrorLog([this](const http::Request& r, const errors::Error& err) {
    log_.Error().Str("path", r.path).Err(err).Msg("Admin endpoint failed");
  });
  http::ServerOptions o;
  o.addr = addr_;
  o.handler = router_.AsHandler();
  o.base = ctx_;
  o.error_log = [this](std::string_view m) { log_.Error().Msg(std::string(m)); };
  http_ = std::make_unique<http::Server>(std::move(o));
}

Server::~Server() = default;

errors::Result<std::unique_ptr<Server>> NewServer(const gsync::Context& ctx, std::string name,
                                                  std::string addr,
                                                  const gear::logger::Logger& log) {
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  std::unique_ptr<Server> s(new Server(ctx, std::move(name), std::move(addr), log));
  s->initProfiling();
  // The index handler outlives the local s, which is moved to the caller. Moving a unique_ptr
  // leaves the object where it is, so the raw pointer stays valid.
  Server* raw = s.get();
  auto err = s->RegisterEndpoint(Endpoint{
      "/", "Admin Endpoint List", [raw](http::RequestContext& c) { return raw->indexEndpoint(c); },
      nullptr, ""});
  gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  return s;
}

// The lock covers the check, the routing and the insertion, so two threads cannot both register
// one path. The map changes only after the router has accepted the route, so a refused endpoint
// never shows up in the index.
errors::Error Server::RegisterEndpoint(Endpoint e) {
  std::lock_guard lock(mu_);
  if (endpoints_.count(e.Path) > 0) {
    return errors::Errorf("admin endpoint already registered: {}", e.Path);
  }
  if (!e.HandleFunc && !e.Handler) {
    return errors::Errorf("admin endpoint must provide HandleFunc or Handler: {}", e.Path);
  }
  // HandleFunc wins when both are set. It is copied here, so e is still complete when it is stored
  // below.
  errors::Error err = e.HandleFunc ? router_.GET(e.Path, safeHandler(e.HandleFunc))
                                   : router_.AddHandler("GET", e.Path, e.Handler);
  if (err) return err;
  e.Url = BaseURL + e.Path;
  log_.Info().Str("url", e.Url).Str("endpoint", e.Path).Str("help", e.Help).Msg(
      "Admin endpoint registered");
  // std::move is only a cast; the actual move happens in the assignment, after e.Path has been
  // used as the key.
  endpoints_[e.Path] = std::move(e);
  return {};
}

void Server::UnregisterEndpoint(const std::string& path) {
  std::lock_guard lock(mu_);
  // The router is touched only for paths found in the map, so routes that were never registered as
  // endpoints, such as "/debug/pprof/heap", cannot be removed this way.
  if (endpoints_.erase(path) > 0) router_.Remove("GET", path);
}

http::HTTPError Server::indexEndpoint(http::RequestContext& c) {
  nlohmann::ordered_json doc;
  {
    // The lock ends before the response is written, so a slow client does not hold up
    // registration.
    std::lock_guard lock(mu_);
    doc["Service"] = Name;
    // ordered_json stores its members in a vector, so adding another key to doc while list is in
    // use could leave this reference dangling.
    auto& list = doc["Endpoints"] = nlohmann::ordered_json::array();
    // std::map keeps the paths in ascending byte order.
    for (const auto& [path, e] : endpoints_) list.push_back(e);
  }
  return c.JSON(200, doc);
}

// online_ fires only after Listen has succeeded, so the server's address is known by then.
std::string Server::ListenAddrForTest() const { return online_.Fired() ? http_->Addr() : ""; }

errors::Error Server::Run(const gsync::Context& ctx) {
  // Listening happens before any thread is started, so a taken address is reported directly to the
  // caller.
  if (auto err = http_->Listen()) {
    log_.Info().Str("address", addr_).Msg("Admin server shut down");
    return err;
  }
  // Fired by whichever comes first: the end of serving or the end of ctx.
  auto wake = std::make_shared<gsync::Signal>();
  // Written by the serving thread before it fires wake, and read only after the join.
  auto served = std::make_shared<errors::Error>();
  auto task = gsync::Go("admin-server", [this, wake, served, ctx] {
    auto err = http_->Serve();
    // Being closed or cancelled is a normal end, so served stays empty and Run reports success.
    if (!ctx.Done() && !errors::Is(err, http::kServerClosed)) *served = err;
    wake->Fire();
  });
  log_.Info().Str("address", addr_).Msg("Admin server online");
  // The socket is already listening here, so clients can connect even if the new thread has not
  // reached Serve yet.
  online_.Fire();
  errors::Error result;
  {
    auto reg = ctx.OnCancel([wake] { wake->Fire(); });
    // The background context adds no second way out of this wait: cancellation of ctx arrives
    // through wake.
    wake->Wait(gsync::Context::Background());
  }
  // wake does not tell which side fired it, so ctx is asked again; if both happened, it counts as
  // a cancellation.
  if (ctx.Done()) {
    // No graceful drain: the listener and every connection are closed at once.
    result = http_->Close();
    task.Join();
  } else {
    task.Join();
    result = *served;
  }
  log_.Info().Str("address", addr_).Msg("Admin server shut down");
  return result;
}

namespace {

// The routes beside the named profiles, for the index page.
const std::map<std::string, std::string> kOtherRoutes = {
    {"cmdline", "The command line invocation of the current program"},
    {"profile", "CPU profile; ?seconds=N (default 30)"},
    {"trace", "A trace of per-thread CPU time (Chrome trace-event JSON); ?seconds=N (default 1)"},
};

// Returns the "seconds" parameter, or fallback unless the whole text is a positive number: "0.2"
// gives 0.2, while "5s", "-1" and "nan" give the fallback. The comparison is written as !(v > 0)
// because it also catches NaN. The cap turns "inf" into the maximum; without it the callers would
// cast infinity to an integer, which is undefined.
double SecondsParam(const http::Request& r, double fallback) {
  std::string s = r.Query("seconds");
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(v > 0)) return fallback;
  return std::min(v, static_cast<double>(gear::pprof::kMaxDuration.count()));
}

http::HTTPError Attachment(http::RequestContext& c, std::string_view type, std::string_view name,
                           std::string_view data) {
  // Keeps browsers from guessing another content type than the one given.
  c.Response().Header().emplace("X-Content-Type-Options", "nosniff");
  c.Response().Header().emplace("Content-Disposition",
                                fmt::format("attachment; filename=\"{}\"", name));
  return c.Blob(200, type, data);
}

http::HTTPError ProfileError(http::RequestContext& c, int code, std::string_view msg) {
  c.Response().Header().emplace("X-Content-Type-Options", "nosniff");
  return c.String(code, std::string(msg) + "\n");
}

}  // namespace

void AddProfilingRoutes(http::Router& router) {
  auto add = [&router](const char* method, const std::string& path, http::HandlerFunc h) {
    auto err = router.Add(method, "/debug/pprof" + path, std::move(h));
    gear::precond::CheckNoErr(err, "Unexpected error: {}", err);
  };
  // The profile index answers with and without the trailing slash (the admin index lists it
  // without); its links are absolute so that both read the same.
  auto profiles = [](http::RequestContext& c) {
    // Works on a copy of the fixed routes; the map sorts them and the named profiles into one list
    // by name.
    std::map<std::string, std::string> index = kOtherRoutes;
    for (const auto& p : gear::pprof::NamedProfiles()) index[p.name] = p.help;
    std::string body = "<html><head><title>/debug/pprof/</title></head><body>\n"
                       "<p>Profiles:</p><table>\n";
    for (const auto& [name, help] : index) {
      body += fmt::format("<tr><td><a href=\"/debug/pprof/{0}\">{0}</a></td><td>{1}</td></tr>\n",
                          name, help);
    }
    body += "</table></body></html>\n";
    return c.Blob(200, "text/html; charset=utf-8", body);
  };
  add("GET", "", profiles);
  add("GET", "/", profiles);
  add("GET", "/cmdline", [](http::RequestContext& c) {
    c.Response().Header().emplace("X-Content-Type-Options", "nosniff");
    return c.Blob(200, "text/plain; charset=utf-8", gear::pprof::Cmdline());
  });
  add("GET", "/profile", [](http::RequestContext& c) {
    auto secs = SecondsParam(c.Req(), 30);
    // The cast drops anything below a millisecond: 1.5 becomes 1500.
    auto prof = gear::pprof::CpuProfile(c.Ctx(),
                                        std::chrono::milliseconds(static_cast<long>(secs * 1000)));
    if (!prof.ok()) {
      return ProfileError(c, 500, "Could not enable CPU profiling: " + prof.err().Message());
    }
    return Attachment(c, "application/octet-stream", "profile", *prof);
  });
  auto symbol = [](http::RequestContext& c) {
    c.Response().Header().emplace("X-Content-Type-Options", "nosniff");
    // The pprof tool only looks at whether this number is zero; any other value tells it that
    // symbols can be looked up.
    if (c.Req().method != "POST") return c.String(200, "num_symbols: 1\n");
    std::string addrs = c.Req().body;
    // Addresses may also come as the bare query string when the body is empty.
    if (addrs.empty()) addrs = c.Req().raw_query;
    return c.String(200, gear::pprof::Symbolize(addrs));
  };
  add("GET", "/symbol", symbol);
  add("POST", "/symbol", symbol);
  add("GET", "/trace", [](http::RequestContext& c) {
    auto secs = SecondsParam(c.Req(), 1);
    auto trace =
        gear::pprof::Trace(c.Ctx(), std::chrono::milliseconds(static_cast<long>(secs * 1000)));
    if (!trace.ok()) {
      return ProfileError(c, 500, "Could not enable tracing: " + trace.err().Message());
    }
    return Attachment(c, "application/json", "trace.json", *trace);
  });
  for (const auto& p : gear::pprof::NamedProfiles()) {
    // The handler keeps a reference to the list element, so the list behind NamedProfiles must
    // live as long as the router.
    add("GET", "/" + p.name, [&p](http::RequestContext& c) {
      auto data = p.write(0);
      // The only profiles that can fail are the heap samples, when sampling is off.
      if (!data.ok()) return ProfileError(c, 501, data.err().Message());
      if (!p.attachment) return c.String(200, *data);
      return Attachment(c, "application/octet-stream", p.name, *data);
    });
  }
}

// Enters the profile index into the map directly: its route was just added by AddProfilingRoutes,
// and RegisterEndpoint would lock mu_ a second time and deadlock. The entry has no handlers
// because it serves only the listing and reserves the path against a later registration.
void Server::initProfiling() {
  std::lock_guard lock(mu_);
  AddProfilingRoutes(router_);
  endpoints_["/debug/pprof"] =
      Endpoint{"/debug/pprof", "Runtime profiling information", nullptr, nullptr,
               BaseURL + "/debug/pprof"};
}

}  // namespace peerway::admin
