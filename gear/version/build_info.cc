/*
 * Assembles the description of a build from sources in falling priority: options override the
 * embedded values, and fallbacks fill what is still empty. NewBuildInfo reads the compiled-in
 * constants and hands them to NewBuildInfoFrom, which takes them as arguments and so works on
 * other values as well. The result can be rendered as one line of text or as JSON.
 */
#include "gear/version/build_info.h"

#include <fmt/format.h>

#include "gear/version/embedded_values.h"

namespace gear::version {

namespace {

void SetIfEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

}  // namespace

std::string BuildInfo::String() const {
  return fmt::format("{}: {} [{}] Built on {} [{}] {} ({})", Service, Version, Commit, Platform,
                     Toolchain, Distro, Date);
}

// A commit shorter than 7 characters, or an empty one, comes back whole.
std::string BuildInfo::ShortCommit() const { return Commit.substr(0, 7); }

BuildValues EmbeddedBuildValues() {
  return BuildValues{
      .Repository = kBuildRepository,
      .Branch = kBuildBranch,
      .Service = kBuildService,
      .Version = kBuildVersion,
      .Number = kBuildNumber,
      .Commit = kBuildCommit,
      .Date = kBuildDate,
      .Platform = kBuildPlatform,
      .Distro = kBuildDistro,
      .Toolchain = kBuildToolchain,
  };
}

std::optional<ModuleInfo> EmbeddedModuleInfo() {
  // An empty path means no module, which turns off the module fallbacks in NewBuildInfoFrom.
  if (kModulePath[0] == '\0') return std::nullopt;
  return ModuleInfo{.Path = kModulePath, .Version = kDevelVersion, .Settings = {}};
}

BuildInfo NewBuildInfo(std::initializer_list<BuildInfoOption> options) {
  return NewBuildInfoFrom(EmbeddedBuildValues(), EmbeddedModuleInfo(), options);
}

BuildInfo NewBuildInfoFrom(const BuildValues& values, const std::optional<ModuleInfo>& module,
                           std::initializer_list<BuildInfoOption> options) {
  BuildInfo info = values;

  // Run before the fallbacks, so that a Branch and Number set by an option also shape the derived
  // Version.
  for (const auto& option : options) option(info);

  // The fallbacks, in this order, each only for a field that is still empty.
  SetIfEmpty(info.Toolchain, __VERSION__);
  SetIfEmpty(info.Platform, "linux");
  SetIfEmpty(info.Distro, "linux");
  // Needs both parts: "main" and "42" give "main.42". It comes before the module's version and so
  // wins over it.
  if (!info.Branch.empty() && !info.Number.empty()) {
    SetIfEmpty(info.Version, info.Branch + "." + info.Number);
  }
  if (module) {
    SetIfEmpty(info.Repository, module->Path);
    if (!info.Repository.empty()) {
      // Takes the last path element: "a/b/tool" gives "tool". Without a slash, npos + 1 wraps to 0
      // and the whole string is used.
      SetIfEmpty(info.Service, info.Repository.substr(info.Repository.rfind('/') + 1));
    }
    SetIfEmpty(info.Version, module->Version);
    auto setting = [&](const char* key) {
      auto it = module->Settings.find(key);
      return it == module->Settings.end() ? std::string() : it->second;
    };
    SetIfEmpty(info.Date, setting("vcs.time"));
    SetIfEmpty(info.Commit, setting("vcs.revision"));
  }
  return info;
}

void to_json(encoding::json::Value& out, const BuildInfo& info) {
  out = encoding::json::Value::object();
  out["repository"] = info.Repository;
  out["branch"] = info.Branch;
  out["service"] = info.Service;
  out["version"] = info.Version;
  out["number"] = info.Number;
  out["commit"] = info.Commit;
  out["date"] = info.Date;
  out["platform"] = info.Platform;
  out["distro"] = info.Distro;
  out["toolchain"] = info.Toolchain;
}

}  // namespace gear::version
