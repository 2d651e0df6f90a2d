#include "cmd/peerway-agent/cli_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace peerway::agent {
namespace {

const Environment kCredentials = {{"HALVEX_API_EMAIL", "ops@example.com"},
                                  {"HALVEX_API_TOKEN", "secret-token"}};

CliVars TestVars() {
  gear::version::BuildInfo build;
  build.Service = "peerway";
  build.Version = "v9.9.9";
  return NewCliVars(build);
}

ParseResult Parse(const std::vector<std::string>& args, Environment env = kCredentials) {
  return ParseCommandLine(args, env, TestVars());
}

CliConfig MustParse(const std::vector<std::string>& args, Environment env = kCredentials) {
  ParseResult result = Parse(args, env);
  EXPECT_TRUE(result.config.has_value()) << result.err;
  return result.config.value_or(CliConfig{});
}

TEST(CliConfigTest, Defaults) {
  CliConfig cfg = MustParse({});
  const RegionConfig& def = DEFAULT_REGION_CONFIG();
  EXPECT_EQ(cfg.Listen, (std::vector<std::string>{"0.0.0.0:179", "[::]:179"}));
  EXPECT_FALSE(cfg.EnableMd5Support);
  EXPECT_EQ(cfg.Md5ListenInterface, "any");
  EXPECT_EQ(cfg.Email, "ops@example.com");
  EXPECT_EQ(cfg.Token, "secret-token");
  EXPECT_EQ(cfg.CompanyID, 0);
  EXPECT_EQ(cfg.SiteID, 0);
  EXPECT_EQ(cfg.Region, def);
  EXPECT_EQ(cfg.Target, def.GrpcEndpoint);
  EXPECT_FALSE(cfg.Insecure);
  EXPECT_EQ(cfg.Multi, 10);
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_FALSE(cfg.HumanLogs);
  EXPECT_EQ(cfg.LogExportURL, def.LogsEndpoint);
  EXPECT_FALSE(cfg.DisableLogExport);
  EXPECT_EQ(cfg.MetricsPort, 20920);
  EXPECT_EQ(cfg.MetricsAddr, "127.0.0.1");
  EXPECT_EQ(cfg.MetricsExportURL, def.MetricsEndpoint);
}

TEST(CliConfigTest, RegionRule) {
  const RegionConfig def = DEFAULT_REGION_CONFIG();
  const RegionConfig fra1 = NewRegionConfig("fra1");
  const RegionConfig dev = NewRegionConfig("localdev");
  const RegionConfig xyz9 = NewRegionConfig("xyz9");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;  // added to the credentials
    RegionConfig region;
    std::string target;
    bool insecure;
    std::string metrics;
    std::string logs;
  };
  const std::vector<Case> cases = {
      {"capitals select the row",
       {"--region", "FRA1"},
       {},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"region from the environment",
       {},
       {{"HALVEX_REGION", "fra1"}},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"the flag wins over the environment",
       {"--region", "fra1"},
       {{"HALVEX_REGION", "localdev"}},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"a following target drops --insecure",
       {"--region", "fra1", "--insecure"},
       {},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"an explicit target keeps its --insecure",
       {"--region", "fra1", "--target", "relay.example:5000", "--insecure"},
       {},
       fra1,
       "relay.example:5000",
       true,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"a target equal to the default counts as default",
       {"--region", "fra1", "--target", def.GrpcEndpoint},
       {},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"a logs URL equal to the default counts as default",
       {"--region", "fra1", "--log-export-url", def.LogsEndpoint},
       {},
       fra1,
       fra1.GrpcEndpoint,
       false,
       fra1.MetricsEndpoint,
       fra1.LogsEndpoint},
      {"explicit export URLs are kept",
       {"--region", "fra1", "--metrics-export-url", "https://m.example/w", "--log-export-url",
        "https://l.example/l"},
       {},
       fra1,
       fra1.GrpcEndpoint,
       false,
       "https://m.example/w",
       "https://l.example/l"},
      {"localdev switches log export off",
       {"--region", "localdev"},
       {},
       dev,
       dev.GrpcEndpoint,
       true,
       "http://localhost:8186/write",
       ""},
      {"unknown names build endpoints",
       {"--region", "xyz9"},
       {},
       xyz9,
       xyz9.GrpcEndpoint,
       false,
       xyz9.MetricsEndpoint,
       xyz9.LogsEndpoint},
      {"the default region keeps an explicit --insecure",
       {"--region", "IAD1", "--insecure"},
       {},
       def,
       def.GrpcEndpoint,
       true,
       def.MetricsEndpoint,
       def.LogsEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = kCredentials;
    env.insert(c.env.begin(), c.env.end());
    CliConfig cfg = MustParse(c.args, env);
    EXPECT_EQ(cfg.Region, c.region);
    EXPECT_EQ(cfg.Target, c.target);
    EXPECT_EQ(cfg.Insecure, c.insecure);
    EXPECT_EQ(cfg.MetricsExportURL, c.metrics);
    EXPECT_EQ(cfg.LogExportURL, c.logs);
  }
}

TEST(CliConfigTest, ListenAddresses) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:1179"}, {"127.0.0.1:1179"}},
      {{"--listen", "127.0.0.1:1179,[::1]:1179"}, {"127.0.0.1:1179", "[::1]:1179"}},
      {{"--listen", "a:1", "--listen=b:2,c:3"}, {"a:1", "b:2", "c:3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.args).Listen, c.want) << c.args[1];
  }
}

TEST(CliConfigTest, EnvironmentVariables) {
  Environment env = {{"HALVEX_API_EMAIL", "env@example.com"},
                     {"HALVEX_API_TOKEN", "envtok"},
                     {"HALVEX_ENABLE_MD5", "true"},
                     {"HALVEX_COMPANY_ID", "1234"},
                     {"HALVEX_SITE", "-7"},
                     {"HALVEX_MULTI", "3"}};  // not a variable of the agent: ignored
  CliConfig cfg = MustParse({}, env);
  EXPECT_EQ(cfg.Email, "env@example.com");
  EXPECT_EQ(cfg.Token, "envtok");
  EXPECT_TRUE(cfg.EnableMd5Support);
  EXPECT_EQ(cfg.CompanyID, 1234);
  EXPECT_EQ(cfg.SiteID, -7);
  EXPECT_EQ(cfg.Multi, 10);

  // The command line wins over the environment.
  cfg = MustParse({"--token", "cmdtok", "--site-id", "42", "--company-id", "5"}, env);
  EXPECT_EQ(cfg.Token, "cmdtok");
  EXPECT_EQ(cfg.SiteID, 42);
  EXPECT_EQ(cfg.CompanyID, 5);

  env["HALVEX_ENABLE_MD5"] = "0";
  EXPECT_FALSE(MustParse({}, env).EnableMd5Support);
  EXPECT_TRUE(MustParse({"--enable-md5-support"}, env).EnableMd5Support);
}

TEST(CliConfigTest, MultiAcceptsZeroAndNegative) {
  EXPECT_EQ(MustParse({"--multi", "0"}).Multi, 0);
  EXPECT_EQ(MustParse({"--multi=-3"}).Multi, -3);
  EXPECT_EQ(MustParse({"--multi", "-3"}).Multi, -3);
}

TEST(CliConfigTest, ErrorsAndTheirExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    int status;
    std::string err;  // the whole error line
  };
  const Case cases[] = {
      {"no token",
       {"--email", "a@example.com"},
       {},
       80,
       "peerway-agent: error: --token is required\n"},
      {"empty token variable counts as unset",
       {},
       {{"HALVEX_API_EMAIL", "a"}, {"HALVEX_API_TOKEN", ""}},
       80,
       "peerway-agent: error: --token is required\n"},
      {"no e-mail", {"--token", "t"}, {}, 80, "peerway-agent: error: --email is required\n"},
      {"unknown flag",
       {"--bogus"},
       kCredentials,
       80,
       "peerway-agent: error: The following argument was not expected: --bogus\n"},
      {"stray argument",
       {"extra"},
       kCredentials,
       80,
       "peerway-agent: error: The following argument was not expected: extra\n"},
      {"bad number on the command line", {"--site-id", "abc"}, kCredentials, 80, ""},
      {"missing value", {"--token"}, kCredentials, 80, ""},
      {"bad number in the environment", {}, {{"HALVEX_SITE", "abc"}}, 1, ""},
      {"bad flag in the environment",
       {"--email", "e", "--token", "t"},
       {{"HALVEX_ENABLE_MD5", "maybe"}},
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult result = Parse(c.args, c.env);
    EXPECT_FALSE(result.config.has_value());
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("peerway-agent: error: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    }
  }
  // An undecodable variable names itself and its value.
  ParseResult result = Parse({}, {{"HALVEX_SITE", "abc"}});
  EXPECT_NE(result.err.find("HALVEX_SITE"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("abc"), std::string::npos) << result.err;
}

TEST(CliConfigTest, VersionAndHelpExitZeroBeforeAnythingElse) {
  ParseResult version = Parse({"--version"}, {});
  EXPECT_FALSE(version.config.has_value());
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, TestVars().at("version") + "\n");
  EXPECT_EQ(version.err, "");

  ParseResult help = Parse({"--help"}, {});
  EXPECT_FALSE(help.config.has_value());
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  const RegionConfig& def = DEFAULT_REGION_CONFIG();
  for (const std::string& want :
       std::vector<std::string>{"--listen",
                                "Listen addresses(es) to bind to",
                                "0.0.0.0:179,[::]:179",
                                "Enable MD5 password support (requires root)",
                                "(Env:HALVEX_ENABLE_MD5)",
                                "Network interface to capture connection attempts on",
                                "=any",
                                "Halvex API e-mail",
                                "(Env:HALVEX_API_EMAIL)",
                                "Halvex API token",
                                "REQUIRED",
                                "(Env:HALVEX_API_TOKEN)",
                                "Company ID (internal debugging only)",
                                "(Env:HALVEX_COMPANY_ID)",
                                "Halvex site ID to look devices up in (default means any site)",
                                "(Env:HALVEX_SITE)",
                                "Halvex environment/region",
                                "=iad1",
                                "(Env:HALVEX_REGION)",
                                "Target for proxied BGP sessions (overrides region)",
                                "=" + def.GrpcEndpoint,
                                "Connect over insecure HTTP to the target",
                                "Multiplex N client connections over 1 gRPC connection",
                                "=10",
                                "Log level",
                                "=info",
                                "Enable human-readable logs",
                                "URL to export logs to",
                                "=" + def.LogsEndpoint,
                                "Disable log export to Halvex",
                                "Metrics endpoint port",
                                "=20920",
                                "Metrics endpoint bind address",
                                "=127.0.0.1",
                                "URL to export metrics to",
                                "=" + def.MetricsEndpoint,
                                "--version",
                                "Show version information",
                                "--help"}) {
    EXPECT_NE(help.out.find(want), std::string::npos) << want << "\n" << help.out;
  }
}

TEST(CliConfigTest, LoggedConfigurationHidesTheTokenAndURLPasswords) {
  CliConfig cfg = MustParse({"--region", "fra1", "--site-id", "7", "--log-export-url",
                             "https://u:pw-secret@logs.example/agents/v202204/logs"});
  auto json = gear::encoding::json::StdCodec().Marshal(RedactedConfigJSON(cfg));
  ASSERT_TRUE(json.ok()) << json.err().Message();
  EXPECT_EQ(json->find("secret"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("LogExportURL":"https://logs.example/agents/v202204/logs")"),
            std::string::npos)
      << *json;
  EXPECT_TRUE(
      json->starts_with(R"({"Listen":["0.0.0.0:179","[::]:179"],"EnableMd5Support":false,)"))
      << *json;
  EXPECT_NE(json->find(R"("Email":"ops@example.com","Token":"REDACTED","CompanyID":0,"SiteID":7,)"
                       R"("Region":{"Region":"fra1",)"),
            std::string::npos)
      << *json;
  EXPECT_TRUE(json->ends_with(R"("Version":false})")) << *json;
}

}  // namespace
}  // namespace peerway::agent
