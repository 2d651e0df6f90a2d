#pragma once

// Text helpers shared by the readers of the tracing variables and the propagators' header
// parsers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gear::otel {

// Without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view s);
// Every piece between separators, untrimmed ("" gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);
// "%XX" escapes (either case) decoded; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s);
// An HTTP token: letters, digits and !#$%&'*+-.^_`|~, at least one.
bool IsToken(std::string_view s);
// "k=v,k2=v2" with keys and values trimmed and values percent-decoded. Members without '=', with
// an empty key or with a malformed escape are skipped.
std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view s);

}  // namespace gear::otel
