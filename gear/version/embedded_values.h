#pragma once

// The build information's values as this build embeds them: defined in the source that the build
// generates (build_info_values.cc), each empty unless the build sets it.

namespace gear::version {

extern const char* const kBuildRepository;
extern const char* const kBuildBranch;
extern const char* const kBuildService;
extern const char* const kBuildVersion;
extern const char* const kBuildNumber;
extern const char* const kBuildCommit;
extern const char* const kBuildDate;
extern const char* const kBuildPlatform;
extern const char* const kBuildDistro;
extern const char* const kBuildToolchain;
extern const char* const kModulePath;

}  // namespace gear::version
