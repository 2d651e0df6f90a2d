/*
 * Cuts credentials out of URLs and command lines by plain text search, without validating the URL.
 * Cmdline passes each argument after the program with its predecessor to Argument, which hides
 * token values and sends URLs through URL.
 */
#include "gear/redact/redact.h"

namespace gear::redact {

std::string URL(std::string_view url) {
  std::string_view scheme;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    scheme = url.substr(0, p + 3);
    url.remove_prefix(p + 3);
  }
  const std::size_t pathStart = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, pathStart);
  // The last '@' counts: "a@b:pw@h" leaves "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path = pathStart == std::string_view::npos ? "" : url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  out.reserve(scheme.size() + authority.size() + path.size());
  out.append(scheme).append(authority).append(path);
  return out;
}

namespace {

bool IsURL(std::string_view s) { return s.find("://") != std::string_view::npos; }

std::string Argument(std::string_view previous, std::string_view arg) {
  constexpr std::string_view kToken = "--token";
  // Checked first, so the value is hidden even when it starts with "--".
  if (previous == kToken) return "REDACTED";
  if (arg.starts_with("--")) {
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      std::string_view flag = arg.substr(0, eq + 1);
      std::string_view value = arg.substr(eq + 1);
      // The whole flag name is compared, so "--tokens=x" does not match.
      if (flag.substr(0, eq) == kToken) return std::string(flag) + "REDACTED";
      if (IsURL(value)) return std::string(flag) + URL(value);
    }
    return std::string(arg);
  }
  return IsURL(arg) ? URL(arg) : std::string(arg);
}

}  // namespace

std::string Cmdline(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += '\0';
    // The program itself is shown as it is.
    out += i == 0 ? args[i] : Argument(args[i - 1], args[i]);
  }
  return out;
}

}  // namespace gear::redact
