/*
 * Checks how a build record is assembled from embedded values, options and module information, and
 * how it is printed. The precedence cases hand their own inputs to NewBuildInfoFrom, so they do
 * not depend on how the test binary was built, while the last case goes through NewBuildInfo and
 * the values really embedded.
 */
#include "gear/version/build_info.h"

#include <gtest/gtest.h>

#include <string>

#include "gear/encoding/json/codec.h"

namespace gear::version {
namespace {

TEST(BuildInfoTest, NothingEmbeddedFallsBackToLinuxAndCompiler) {
  BuildInfo info = NewBuildInfoFrom(BuildValues{}, std::nullopt);
  // Comparing the whole record also proves that the fields not named here stay empty. __VERSION__
  // is expanded by the compiler of this test, so the library must be built with the same one.
  EXPECT_EQ(info, (BuildInfo{.Platform = "linux", .Distro = "linux", .Toolchain = __VERSION__}));
  // Punctuation stays around empty fields: no Service and no Version leave a colon and two spaces
  // before the empty brackets.
  EXPECT_EQ(info.String(), std::string(":  [] Built on linux [") + __VERSION__ + "] linux ()");
}

TEST(BuildInfoTest, VersionFromBranchAndNumberOnlyWhenBothSet) {
  struct Case {
    BuildValues values;
    std::string want;
  };
  // Half a pair is no version, so Branch or Number alone gives nothing. Passing no module keeps
  // "(devel)" from filling the two empty results.
  const Case cases[] = {
      {{.Branch = "main", .Number = "42"}, "main.42"},
      {{.Branch = "main"}, ""},
      {{.Number = "42"}, ""},
      {{.Branch = "main", .Version = "v1.2.3", .Number = "42"}, "v1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewBuildInfoFrom(c.values, std::nullopt).Version, c.want)
        << c.values.Branch << "/" << c.values.Number;
  }
}

TEST(BuildInfoTest, ShortCommit) {
  BuildInfo info;
  info.Commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(info.ShortCommit(), "0123456");
  info.Commit = "abc";
  EXPECT_EQ(info.ShortCommit(), "abc");
  info.Commit = "";
  EXPECT_EQ(info.ShortCommit(), "");
}

TEST(BuildInfoTest, ModuleInformationFillsOnlyEmptyFields) {
  ModuleInfo module{
      .Path = "a/b/c",
      .Version = kDevelVersion,
      .Settings = {{"vcs.time", "2024-01-02T03:04:05Z"}, {"vcs.revision", "abcdef1"}}};
  BuildInfo info = NewBuildInfoFrom(BuildValues{}, module);
  EXPECT_EQ(info.Repository, "a/b/c");
  // Service is derived from the part of Repository after the last "/".
  EXPECT_EQ(info.Service, "c");
  EXPECT_EQ(info.Version, "(devel)");
  EXPECT_EQ(info.Date, "2024-01-02T03:04:05Z");
  EXPECT_EQ(info.Commit, "abcdef1");

  // Build-time values and options win over the module information; options run first.
  info = NewBuildInfoFrom(
      BuildValues{.Version = "v2.0.0", .Commit = "feed"}, module,
      {[](BuildInfo& b) { b.Service = "svc"; }, [](BuildInfo& b) { b.Repository = "x/y"; }});
  EXPECT_EQ(info.Repository, "x/y");
  // An already set Service is kept; deriving it from the option's "x/y" would have given "y".
  EXPECT_EQ(info.Service, "svc");
  EXPECT_EQ(info.Version, "v2.0.0");
  EXPECT_EQ(info.Commit, "feed");

  // A repository path without "/" is its own service name.
  EXPECT_EQ(NewBuildInfoFrom(BuildValues{}, ModuleInfo{.Path = "peerway"}).Service, "peerway");
}

TEST(BuildInfoTest, TextAndJsonForms) {
  BuildInfo info{.Repository = "git.example/halvex/peerway",
                 .Service = "peerway",
                 .Version = "v1.0.0",
                 .Commit = "0123456789",
                 .Date = "2024-01-02T03:04:05Z",
                 .Platform = "Linux 6.1.0 x86_64",
                 .Distro = "Debian GNU/Linux 12 (bookworm)",
                 .Toolchain = "GNU 12.2.0"};
  EXPECT_EQ(info.String(),
            "peerway: v1.0.0 [0123456789] Built on Linux 6.1.0 x86_64 [GNU 12.2.0] "
            "Debian GNU/Linux 12 (bookworm) (2024-01-02T03:04:05Z)");
  auto json = encoding::json::StdCodec().MarshalValue(info);
  ASSERT_TRUE(json.ok()) << json.err().Message();
  // Comparing the exact text checks the field order and the empty branch and number, which a
  // comparison of parsed values would partly miss.
  EXPECT_EQ(
      *json,
      R"j({"repository":"git.example/halvex/peerway","branch":"","service":"peerway",)j"
      R"j("version":"v1.0.0","number":"","commit":"0123456789","date":"2024-01-02T03:04:05Z",)j"
      R"j("platform":"Linux 6.1.0 x86_64","distro":"Debian GNU/Linux 12 (bookworm)",)j"
      R"j("toolchain":"GNU 12.2.0"})j");
}

TEST(BuildInfoTest, ThisProgramCarriesItsBuildValues) {
  BuildInfo info = NewBuildInfo();
  BuildValues values = EmbeddedBuildValues();
  EXPECT_FALSE(info.Version.empty());
  // The module information has no build settings to fill these two, so they must equal the
  // embedded values even when those are empty.
  EXPECT_EQ(info.Commit, values.Commit);
  EXPECT_EQ(info.Date, values.Date);
  ASSERT_TRUE(EmbeddedModuleInfo().has_value());
  EXPECT_EQ(info.Repository, EmbeddedModuleInfo()->Path);
  EXPECT_FALSE(info.Service.empty());
  // Without a "/" rfind returns npos, and npos + 1 wraps to 0, so the whole path is expected.
  EXPECT_EQ(info.Service, info.Repository.substr(info.Repository.rfind('/') + 1));
}

}  // namespace
}  // namespace gear::version
