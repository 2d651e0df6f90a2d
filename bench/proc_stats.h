#pragma once

// Figures of a process read from /proc, for the benchmark programs.

#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace peerway::bench {

// "self" for 0, else the pid.
inline std::string ProcDir(long pid) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
}

// utime + stime in seconds from a stat file of /proc (a process's or a thread's), with the
// children it has reaped (cutime + cstime) when `children`; nothing when it cannot be read.
inline std::optional<double> StatCPU(const std::string& path, bool children = false) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  double ticks = 0;
  const int last = children ? 17 : 15;
  for (int i = 3; i <= last && in >> field; i++) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of a process in seconds (with its reaped children when `children`); nothing
// when its stat file cannot be read.
inline std::optional<double> ProcCPU(long pid, bool children = false) {
  return StatCPU(ProcDir(pid) + "/stat", children);
}

// CPU seconds of a process's threads, summed by name with trailing digits dropped ("loop-3" and
// "loop-4" are one "loop-"), and the number of threads of each name.
struct ThreadGroup {
  double cpu = 0;
  int threads = 0;
};
inline std::map<std::string, ThreadGroup> ThreadCPU(long pid) {
  std::map<std::string, ThreadGroup> out;
  const std::string dir = ProcDir(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream c(task + "/comm");
    std::string name;
    std::getline(c, name);
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    if (auto cpu = StatCPU(task + "/stat")) {
      out[name].cpu += *cpu;
      out[name].threads++;
    }
  }
  closedir(d);
  return out;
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
