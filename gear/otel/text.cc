/*
 * Cuts delimited text into pieces and decodes them. ParseKeyValueList drives the other helpers:
 * Split cuts at the commas, TrimSpace narrows both sides of the '=', and PercentDecode turns the
 * value into an owned string. TrimSpace and Split return views into the caller's text, so that
 * text must outlive their results.
 */
#include "gear/otel/text.h"

#include <algorithm>
#include <cctype>

namespace gear::otel {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::optional<std::string> PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first so that hex never reads past the end: in "a%4", i is 1 and i + 2
    // equals the size 3.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
    i += 2;
  }
  return out;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view member : Split(s, ',')) {
    // The first '=' separates, so "a=b=c" gives key "a" and value "b=c".
    std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(member.substr(0, eq));
    // Trimming before decoding keeps an escaped space: "k=%20" yields " ".
    auto value = PercentDecode(TrimSpace(member.substr(eq + 1)));
    if (key.empty() || !value) continue;
    out.emplace_back(key, std::move(*value));
  }
  return out;
}

}  // namespace gear::otel
