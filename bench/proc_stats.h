#pragma once

// Figures of a process read from /proc, for the benchmark programs.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace peerway::bench {

// "self" for 0, else the pid.
inline std::string ProcDir(long pid) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
}

// utime + stime of a process in seconds; nothing when its stat file cannot be read.
inline std::optional<double> ProcCPU(long pid) {
  std::ifstream f(ProcDir(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Key:  value" line of /proc/PID/status as a number (VmRSS in KiB, Threads); -1 when absent.
inline long ProcStatus(long pid, const std::string& key) {
  std::ifstream f(ProcDir(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace peerway::bench
