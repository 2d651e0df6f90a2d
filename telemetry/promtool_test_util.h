#pragma once

// Runs `promtool check metrics` on an exposition text, for tests of the /metrics endpoints.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace telemetry::testing {

// promtool's verdict: empty when the text passes, else its exit status and what it printed.
inline std::string PromtoolCheckMetrics(std::string_view exposition) {
  char path[] = "/tmp/promtool-check-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "cannot create a temporary file";
  close(fd);
  std::ofstream(path, std::ios::binary) << exposition;
  std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    std::remove(path);
    return "cannot run promtool";
  }
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = pclose(p);
  std::remove(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "promtool status " + std::to_string(status) + ": " + out;
}

}  // namespace telemetry::testing
