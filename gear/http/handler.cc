/*
 * Implements the request lookups, the status phrases and the answer helpers that router handler
 * functions use. JSON and String both end in Blob, which sets the type, the status and the body on
 * the ResponseWriter in that order. A failed JSON encoding comes back as an internal error
 * instead, which the router turns into the answer.
 */
#include "gear/http/handler.h"

#include <strings.h>

#include <algorithm>

#include "gear/encoding/json/codec.h"

namespace gear::http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  // Bounded by the shorter length because a string_view need not end in a NUL. On a tie the
  // shorter name sorts first, so "accept" comes before "Accept-Encoding".
  int c = strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// A parameter without a value, as in "?a", also gives ""; HasQuery tells it from an absent one.
std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view name) const { return query.count(std::string(name)) > 0; }

std::string HTTPError::Message() const {
  // Internal error text stays out of the answer: HTTPError(404, "") gives "Not Found", while one
  // built from an errors::Error gives the phrase for 500.
  if (!message_.empty() || internal_ == errors::Error()) {
    return message_.empty() ? std::string(StatusText(code_)) : message_;
  }
  return std::string(StatusText(500));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string RequestContext::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

HTTPError RequestContext::JSON(int code, const nlohmann::ordered_json& value) {
  const auto& codec = encoding::json::DefaultCodec();
  auto text = req_.HasQuery("pretty") ? codec.MarshalIndent(value, "", "  ") : codec.Marshal(value);
  // Encoding finishes before the writer is touched, so after a failure the caller can still send a
  // 500.
  if (!text.ok()) return text.err();
  std::string body = std::move(*text);
  body += '\n';
  return Blob(code, "application/json", body);
}

HTTPError RequestContext::String(int code, std::string_view text) {
  return Blob(code, "text/plain; charset=UTF-8", text);
}

HTTPError RequestContext::Blob(int code, std::string_view content_type, std::string_view data) {
  // Headers is a multimap: without the erase, a second Content-Type would be added beside one set
  // earlier.
  w_.Header().erase("Content-Type");
  w_.Header().emplace("Content-Type", std::string(content_type));
  w_.WriteHeader(code);
  w_.Write(data);
  return {};
}

HTTPError RequestContext::NoContent(int code) {
  w_.WriteHeader(code);
  return {};
}

}  // namespace gear::http
