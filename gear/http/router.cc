/*
 * Keeps routes in a tree with one level per path segment and finds the handler for a request by
 * walking it. Add, AddHandler and Remove change the tree under the exclusive lock. Serve looks up
 * under the shared lock, copies the route and the error log, and runs the handler after releasing
 * it. Handlers may therefore add or remove routes themselves, and a request already matched
 * finishes with its copy even if the route is removed meanwhile.
 */
#include "gear/http/router.h"

#include <map>
#include <mutex>
#include <vector>

#include "gear/encoding/json/codec.h"

namespace gear::http {

struct Router::Route {
  HandlerFunc func;
  Handler plain;
};

// One position in the tree. A node has at most one parameter child, and param_name is stored on
// that child, not on its parent. Empty methods mean that no route ends here at present.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::map<std::string, Route, std::less<>> methods;
};

namespace {

// The views point into path, which must outlive them and must begin with "/", as the callers check
// first. "/" gives one empty segment and "/a/" gives "a" and "", so "/a" and "/a/" are different
// routes.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    auto pos = path.find('/');
    out.push_back(path.substr(0, pos));
    if (pos == std::string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because unique_ptr<Node> needs the complete type to destroy it.
Router::~Router() = default;

void WriteJSONError(ResponseWriter& w, int code, std::string_view message) {
  encoding::json::Value v = encoding::json::Value::object();
  v["message"] = std::string(message);
  auto text = encoding::json::DefaultCodec().Marshal(v);
  w.Header().erase("Content-Type");
  w.Header().emplace("Content-Type", "application/json");
  w.WriteHeader(code);
  w.Write(text.ok() ? *text : std::string("{}"));
  w.Write("\n");
}

errors::Error Router::Add(std::string_view method, std::string_view path, HandlerFunc h) {
  if (!h) return errors::Errorf("route {} {} has no handler", method, path);
  if (path.empty() || path[0] != '/') return errors::Errorf("route path must begin with /: {}", path);
  std::unique_lock lock(mu_);
  Node* n = root_.get();
  for (auto seg : Split(path)) {
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) return errors::Errorf("route parameter without a name: {}", path);
      // Siblings share one parameter node, so after "/u/:id" a route "/u/:name/x" is refused.
      if (n->param && n->param->param_name != name) {
        return errors::Errorf("route parameter :{} conflicts with :{} in {}", name,
                              n->param->param_name, path);
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param->param_name = name;
      }
      n = n->param.get();
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->methods.count(method) > 0) return errors::Errorf("route already exists: {} {}", method, path);
  n->methods.emplace(std::string(method), Route{std::move(h), nullptr});
  return {};
}

errors::Error Router::AddHandler(std::string_view method, std::string_view path, Handler h) {
  if (!h) return errors::Errorf("route {} {} has no handler", method, path);
  // Add does the checks and builds the path; it refuses an empty function, so it gets a
  // placeholder.
  auto err = Add(method, path, [](RequestContext&) -> HTTPError { return {}; });
  if (err) return err;
  std::unique_lock lock(mu_);
  Node* n = root_.get();
  for (auto seg : Split(path)) {
    n = (!seg.empty() && seg[0] == ':') ? n->param.get() : n->statics.find(seg)->second.get();
  }
  n->methods.find(method)->second = Route{nullptr, std::move(h)};
  return {};
}

bool Router::Remove(std::string_view method, std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::unique_lock lock(mu_);
  Node* n = root_.get();
  for (auto seg : Split(path)) {
    if (!seg.empty() && seg[0] == ':') {
      if (!n->param) return false;
      n = n->param.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) return false;
      n = it->second.get();
    }
  }
  // The nodes stay in the tree; Match passes over those without methods.
  return n->methods.erase(std::string(method)) > 0;
}

void Router::SetErrorLog(std::function<void(const Request&, const errors::Error&)> log) {
  std::unique_lock lock(mu_);
  error_log_ = std::move(log);
}

namespace {

// Finds the node for the segments; literal segments first, then the parameter (backtracking).
template <typename NodeT>
const NodeT* Match(const NodeT* n, const std::vector<std::string_view>& segs, std::size_t i,
                   std::map<std::string, std::string>& params, bool need_methods) {
  if (i == segs.size()) return (!need_methods || !n->methods.empty()) ? n : nullptr;
  auto it = n->statics.find(segs[i]);
  if (it != n->statics.end()) {
    if (auto* found = Match(it->second.get(), segs, i + 1, params, need_methods)) return found;
  }
  // Reached also when the literal branch led nowhere: with routes "/a/x" and "/:p/y", the path
  // "/a/y" fails below "a" and then matches with p = "a".
  if (n->param && !segs[i].empty()) {
    if (auto* found = Match(n->param.get(), segs, i + 1, params, need_methods)) {
      // Set only while returning from a full match, so abandoned branches leave nothing in params.
      params[n->param->param_name] = std::string(segs[i]);
      return found;
    }
  }
  return nullptr;
}

}  // namespace

void Router::Serve(ResponseWriter& w, const Request& r) const {
  Route route;
  std::map<std::string, std::string> params;
  std::function<void(const Request&, const errors::Error&)> error_log;
  {
    std::shared_lock lock(mu_);
    error_log = error_log_;
    if (r.path.empty() || r.path[0] != '/') {
      lock.unlock();
      WriteJSONError(w, 404, StatusText(404));
      return;
    }
    auto segs = Split(r.path);
    const Node* n = Match(root_.get(), segs, 0, params, true);
    if (n == nullptr) {
      lock.unlock();
      WriteJSONError(w, 404, StatusText(404));
      return;
    }
    // The method is looked at only after the node is chosen: if "/a" has GET and "/:p" has POST, a
    // POST to "/a" answers 405 with "Allow: GET".
    auto it = n->methods.find(r.method);
    if (it == n->methods.end()) {
      std::string allow;
      for (const auto& [m, unused] : n->methods) allow += (allow.empty() ? "" : ", ") + m;
      lock.unlock();
      w.Header().emplace("Allow", allow);
      WriteJSONError(w, 405, StatusText(405));
      return;
    }
    route = it->second;
  }
  if (route.plain) {
    route.plain(w, r);
    return;
  }
  RequestContext c(r, w, std::move(params));
  HTTPError err = route.func(c);
  if (!err) return;
  if (err.Internal() && error_log) error_log(r, err.Internal());
  // A handler that already wrote has given its answer; a second body must not be appended to it.
  if (!w.Written()) WriteJSONError(w, err.Code(), err.Message());
}

Handler Router::AsHandler() const {
  // Captures this, so the router must outlive the returned handler.
  return [this](ResponseWriter& w, const Request& r) { Serve(w, r); };
}

}  // namespace gear::http
