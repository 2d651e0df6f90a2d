# Script mode: writes the build-time values of the build information into OUTPUT.
# Version: `git describe --tags --dirty` when the history has a tag, else the VERSION file.
# Date: the commit's time in UTC (RFC 3339, seconds, "Z"), so that rebuilding one commit gives
# the same program; the current time when there is no repository.
find_package(Git QUIET)
set(version "")
set(commit "")
set(date "")
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND env TZ=UTC ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(version STREQUAL "" AND EXISTS ${SOURCE_DIR}/VERSION)
  file(STRINGS ${SOURCE_DIR}/VERSION version LIMIT_COUNT 1)
endif()
if(date STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

execute_process(COMMAND uname -srm OUTPUT_VARIABLE platform OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(distro "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release pretty REGEX "^PRETTY_NAME=")
  string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" distro "${pretty}")
endif()

foreach(v version commit date platform distro TOOLCHAIN MODULE_PATH)
  string(REPLACE "\\" "\\\\" ${v} "${${v}}")
  string(REPLACE "\"" "\\\"" ${v} "${${v}}")
endforeach()

set(content "// Generated at build time; do not edit.
#include \"gear/version/embedded_values.h\"

namespace gear::version {
const char* const kBuildRepository = \"\";
const char* const kBuildBranch = \"\";
const char* const kBuildService = \"\";
const char* const kBuildVersion = \"${version}\";
const char* const kBuildNumber = \"\";
const char* const kBuildCommit = \"${commit}\";
const char* const kBuildDate = \"${date}\";
const char* const kBuildPlatform = \"${platform}\";
const char* const kBuildDistro = \"${distro}\";
const char* const kBuildToolchain = \"${TOOLCHAIN}\";
const char* const kModulePath = \"${MODULE_PATH}\";
}  // namespace gear::version
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
