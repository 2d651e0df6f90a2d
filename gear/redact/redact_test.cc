/*
 * Table tests for both redaction functions, pairing inputs that carry credentials with near misses
 * that must come back unchanged.
 */
#include "gear/redact/redact.h"

#include <gtest/gtest.h>

namespace gear::redact {
namespace {

TEST(RedactTest, URLKeepsSchemeHostPortAndPathOnly) {
  struct Case {
    std::string in, want;
  };
  // The '@' cases pin where user information may end: at the last '@' before the path, never
  // inside a path or query. "h:1?x" shows that text without a scheme still loses its query.
  for (const auto& c : std::vector<Case>{
           {"https://u:p@h.example/agents/v202204/logs", "https://h.example/agents/v202204/logs"},
           {"https://user:pw@host:8086/write?db=x&p=secret#f", "https://host:8086/write"},
           {"http://u@h:8080/x?a=b@c", "http://h:8080/x"},
           {"http://a@b:pw@h/x", "http://h/x"},
           {"http://h/x@y", "http://h/x@y"},
           {"http://h/agents/v202204/metrics", "http://h/agents/v202204/metrics"},
           {"h:1?x", "h:1"},
           {"not a url", "not a url"},
           {"", ""},
       }) {
    EXPECT_EQ(URL(c.in), c.want) << c.in;
  }
}

TEST(RedactTest, CmdlineHidesTokensAndURLSecrets) {
  // Builds the separator as a one-character string, because the literal "\0" would convert to an
  // empty one.
  auto nul = [](std::vector<std::string> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
      out += (i > 0 ? std::string(1, '\0') : "") + parts[i];
    return out;
  };
  struct Case {
    std::vector<std::string> args, want;
  };
  // A trailing "--token" has no value to hide, "--tokens" is a different flag, and the program
  // name stays as given even when it looks like a URL.
  const Case cases[] = {
      {{"agent", "--email", "e", "--token", "s3cret"},
       {"agent", "--email", "e", "--token", "REDACTED"}},
      {{"agent", "--token=s3cret", "--listen", "x"},
       {"agent", "--token=REDACTED", "--listen", "x"}},
      {{"agent", "--token"}, {"agent", "--token"}},
      {{"agent", "--tokens", "keep"}, {"agent", "--tokens", "keep"}},
      {{"agent", "--log-export-url", "https://u:pw@h/logs"},
       {"agent", "--log-export-url", "https://h/logs"}},
      {{"agent", "--metrics-export-url=http://h:8086/write?db=a&u=u&p=pw"},
       {"agent", "--metrics-export-url=http://h:8086/write"}},
      {{"agent", "--listen=0.0.0.0:179", "--region", "us1"},
       {"agent", "--listen=0.0.0.0:179", "--region", "us1"}},
      {{"/opt/x://odd@name"}, {"/opt/x://odd@name"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmdline(c.args), nul(c.want));
}

}  // namespace
}  // namespace gear::redact
