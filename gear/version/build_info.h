#pragma once

// Build information: where the running program came from, which version and commit, when and on
// what it was built, and with which toolchain. Filled from values embedded at build time, with
// fallbacks from the embedded module information. Plain value; safe to copy between threads.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "gear/encoding/json/codec.h"

namespace gear::version {

struct BuildInfo {
  std::string Repository;
  std::string Branch;
  std::string Service;
  std::string Version;
  std::string Number;
  std::string Commit;
  std::string Date;
  std::string Platform;
  std::string Distro;
  std::string Toolchain;

  // "<service>: <version> [<commit>] Built on <platform> [<toolchain>] <distro> (<date>)".
  std::string String() const;
  // The first 7 characters of Commit, or all of it when shorter.
  std::string ShortCommit() const;

  bool operator==(const BuildInfo&) const = default;
};

// Applied to the record after the build-time values and before the fallbacks.
using BuildInfoOption = std::function<void(BuildInfo&)>;

// The values one build embeds, one per field; an unset value is empty.
using BuildValues = BuildInfo;

// What the build knows about itself as a module: its path, its version text and its build
// settings (of which "vcs.time" and "vcs.revision" are read).
struct ModuleInfo {
  std::string Path;
  std::string Version;
  std::map<std::string, std::string> Settings;
};

// The marker a development build carries as its module version.
inline constexpr const char* kDevelVersion = "(devel)";

// The values embedded into this program.
BuildValues EmbeddedBuildValues();
// This program's module information: the project's repository path, the development marker as
// version, and no build settings (the build-time values already carry commit and date).
std::optional<ModuleInfo> EmbeddedModuleInfo();

// The build information of this program.
BuildInfo NewBuildInfo(std::initializer_list<BuildInfoOption> options = {});

// Same, from the given values and module information (absent: none available).
BuildInfo NewBuildInfoFrom(const BuildValues& values, const std::optional<ModuleInfo>& module,
                           std::initializer_list<BuildInfoOption> options = {});

// JSON form: the ten fields in order under their lower-case names, all always written.
void to_json(encoding::json::Value& out, const BuildInfo& info);

}  // namespace gear::version
