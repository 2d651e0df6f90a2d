/*
 * Reports the process's own resource use by reading everything afresh on each Collect call. CPU,
 * thread, memory and start time values come from the stat file and the descriptor count from the
 * fd directory, both under root_; the limits and the boot time come from the running system
 * whatever root_ is. A source that can't be opened or queried leaves its families out of the
 * result instead of reporting zero. The constant descriptors feed both Describe and Collect, which
 * keeps names and help texts equal in the two.
 */
#include "gear/metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace gear::metrics {

namespace {

// Wraps one unlabelled sample in a family. The value must go into the slot matching the type; any
// type but Counter is stored as a gauge.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double v) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

struct Family {
  const char* name;
  const char* help;
  prometheus::MetricType type;
};

constexpr Family kCpu{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      prometheus::MetricType::Counter};
constexpr Family kOpenFds{"process_open_fds", "Number of open file descriptors.",
                          prometheus::MetricType::Gauge};
constexpr Family kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                         prometheus::MetricType::Gauge};
constexpr Family kVsize{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        prometheus::MetricType::Gauge};
constexpr Family kVsizeMax{"process_virtual_memory_max_bytes",
                           "Maximum amount of virtual memory available in bytes.",
                           prometheus::MetricType::Gauge};
constexpr Family kRss{"process_resident_memory_bytes", "Resident memory size in bytes.",
                      prometheus::MetricType::Gauge};
constexpr Family kStart{"process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        prometheus::MetricType::Gauge};
constexpr Family kThreads{"process_threads", "Number of OS threads in the process.",
                          prometheus::MetricType::Gauge};

// A double can't hold 2^64 - 1 exactly, so the unlimited case comes out as 2^64,
// 18446744073709551616.
double RlimitValue(rlim_t v) {
  // "unlimited" is shown as the largest 64-bit value, as other exporters do.
  if (v == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return static_cast<double>(v);
}

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string root) : root_(std::move(root)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    // A family added to Collect has to be added to this list too, or it would be emitted without
    // being described.
    for (const Family* f : {&kCpu, &kOpenFds, &kMaxFds, &kVsize, &kVsizeMax, &kRss, &kStart,
                            &kThreads}) {
      out.push_back(Desc{f->name, f->help, {}, {}});
    }
    return out;
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    auto add = [&out](const Family& f, double v) { out.push_back(One(f.name, f.help, f.type, v)); };
    // The stat file gives CPU and start times in clock ticks and resident memory in pages; these
    // two factors convert them to seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat(root_ + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name is in parentheses and may contain spaces: fields start after the last ")".
      auto close = line.rfind(')');
      if (close != std::string::npos) {
        // Skips the parenthesis and the space after it: "7 (a b) S 1" leaves "S 1", so the state
        // becomes f[0].
        std::istringstream in(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string tok; in >> tok;) f.push_back(tok);
        // f[0] is field 3 (state): field n is f[n - 3].
        if (f.size() >= 22) {
          // Fields 14 and 15. With 100 ticks per second, 250 user and 50 system ticks give 3
          // seconds. The highest index read in this block is f[21], hence the minimum of 22
          // tokens.
          double utime = std::stod(f[11]), stime = std::stod(f[12]);
          add(kCpu, (utime + stime) / ticks);
          add(kThreads, std::stod(f[17]));
          add(kVsize, std::stod(f[20]));
          // Virtual size is already in bytes, but resident size is in pages: 1000 pages of 4096
          // bytes give 4096000.
          add(kRss, std::stod(f[21]) * page);
          // Field 22 counts ticks since boot, so the boot time must be added to get a Unix time:
          // boot at 1000 and 500 ticks at 100 per second give 1005.
          double start_ticks = std::stod(f[19]);
          double btime = BootTime();
          // BootTime returns 0 when it finds no value; the metric is then omitted, since an offset
          // from boot alone would be no epoch time.
          if (btime > 0) add(kStart, btime + start_ticks / ticks);
        }
      }
    }
    if (DIR* d = opendir((root_ + "/fd").c_str())) {
      int n = 0;
      while (dirent* e = readdir(d)) {
        // Leaves out the "." and ".." entries; each other entry stands for one descriptor.
        if (e->d_name[0] != '.') ++n;
      }
      closedir(d);
      add(kOpenFds, n);
    }
    rlimit lim{};
    // rlim_cur is the soft limit, the one the kernel enforces.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) add(kMaxFds, RlimitValue(lim.rlim_cur));
    if (getrlimit(RLIMIT_AS, &lim) == 0) add(kVsizeMax, RlimitValue(lim.rlim_cur));
    return out;
  }

 private:
  // Scans /proc/stat by the first word of each line and returns the boot time in seconds since the
  // epoch, or 0 if the file can't be opened or has no btime line.
  static double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
      if (key == "btime") {
        double v = 0;
        in >> v;
        return v;
      }
      // Drops the rest of the line so that the next word read is again a key.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(std::string proc_root) {
  return std::make_shared<ProcessCollector>(std::move(proc_root));
}

}  // namespace gear::metrics
