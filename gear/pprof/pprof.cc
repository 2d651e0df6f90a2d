/*
 * Produces the process's profiles as text or bytes: CPU and heap data from gperftools, thread
 * lists and stacks from /proc and signals, and a JSON trace of thread CPU use. NamedProfiles ties
 * a name to a producer and a counter, and LookupProfile searches that table. CpuProfile and Trace
 * block their caller for the requested time and refuse a second concurrent run, while ThreadStacks
 * makes concurrent callers wait. ThreadStacks and the signal handler cooperate through g_slot,
 * whose ownership passes by compare-and-exchange.
 */
#include "gear/pprof/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace/frame.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gear/redact/redact.h"

namespace gear::pprof {

namespace {

// Reads to the end of the stream instead of asking for the size first, because /proc files report
// a size of zero. A file that cannot be opened gives "", which callers see when a thread has
// already exited.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A snapshot: threads may start or exit before the caller uses the ids. The test for '.' drops the
// "." and ".." entries.
std::vector<int> ThreadIds() {
  std::vector<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

std::string ThreadName(int tid) {
  std::string n = ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!n.empty() && n.back() == '\n') n.pop_back();
  return n;
}

std::string FrameName(const void* addr) {
  boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(addr));
  std::string name = f.name();
  return name.empty() ? "??" : name;
}

// ---- thread stacks: each thread records its own stack in a signal handler ----

// The requester publishes a slot for one thread. Whoever takes it out of g_slot first owns the
// next step: the target thread's handler fills it, or the requester, giving up, frees it. A late
// signal finds either no slot or one meant for another thread and does nothing.
struct StackSlot {
  int tid = 0;
  void* frames[64];
  int n = 0;
  // Set after frames and n are written, so a requester that sees true can read both.
  std::atomic<bool> done{false};
};
std::atomic<StackSlot*> g_slot{nullptr};
// Held for a whole ThreadStacks call, because g_slot can serve just one request at a time.
std::mutex g_stacks_mu;

void OnStackSignal(int) {
  // The handler interrupts arbitrary code, which may be about to read errno, so the calls below
  // must not leave a changed value behind.
  int saved = errno;
  StackSlot* s = g_slot.load();
  if (s != nullptr && s->tid == static_cast<int>(syscall(SYS_gettid)) &&
      g_slot.compare_exchange_strong(s, nullptr)) {
    s->n = backtrace(s->frames, 64);
    s->done.store(true);
  }
  errno = saved;
}

// The static initializer installs the handler once, on the first call. This has to happen before
// any thread is signalled, since the default action of a real-time signal ends the process.
int StackSignal() {
  static const int sig = [] {
    // backtrace() loads its unwinder on first use; do that here, outside any signal handler.
    void* warm[2];
    backtrace(warm, 2);
    int s = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    // Lets restartable system calls in the interrupted thread resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace

// The kernel separates arguments with NUL bytes, so "a\0--b\0" becomes "a" and "--b", and an empty
// argument between two NULs is kept. The list passes through redact::Cmdline before it is
// returned.
std::string Cmdline() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return redact::Cmdline(args);
}

errors::Result<std::string> CpuProfile(const sync::Context& ctx,
                                       std::chrono::milliseconds duration) {
  static std::mutex mu;
  // A second caller gets an error at once instead of waiting out the first profile. The check
  // beside it also covers a profiler started by other means.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock() || ProfilingIsEnabledForAllThreads()) {
    return errors::Errorf("cpu profiling already in use");
  }
  // The profile goes to an anonymous memory file: nothing touches the disk.
  int fd = memfd_create("cpuprofile", MFD_CLOEXEC);
  if (fd < 0) return errors::Errorf("memfd_create: {}", std::strerror(errno));
  // The profiler takes a file name, not a descriptor, and this path opens the same memory file
  // again.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ProfilerOptions opts{};
  if (ProfilerStartWithOptions(path.c_str(), &opts) == 0) {
    close(fd);
    return errors::Errorf("the CPU profiler could not start");
  }
  // The result is ignored on purpose of flow: an early return still goes on to stop the profiler
  // and hand back what was collected.
  ctx.WaitFor(duration);
  // Stopping flushes the profiler's buffered samples, so it must come before the file is read.
  ProfilerStop();
  std::string out;
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = pread(fd, buf, sizeof(buf), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  close(fd);
  return out;
}

// The sanitizer's type check of the virtual call would need tcmalloc's type information at link
// time, which is exactly the dependency the run-time lookup avoids.
__attribute__((no_sanitize("vptr"))) errors::Result<std::string> HeapProfile() {
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (rate == nullptr || *rate == '\0' || std::string_view(rate) == "0") {
    return errors::Errorf(
        "heap sampling is off: start the process with TCMALLOC_SAMPLE_PARAMETER set (for "
        "example 524288) in its environment");
  }
  // Looked up at run time so that builds without tcmalloc (sanitizers) still link.
  void* sym = dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv");
  if (sym == nullptr) return errors::Errorf("heap profiles need tcmalloc, which this process does not use");
  auto instance = reinterpret_cast<MallocExtension* (*)()>(sym);
  std::string out;
  // GetHeapSample is virtual, so the call goes through the object's table and needs no tcmalloc
  // symbol at link time.
  instance()->GetHeapSample(&out);
  return out;
}

std::string ThreadList() {
  auto tids = ThreadIds();
  std::string out = fmt::format("threadcreate profile: total {}\n", tids.size());
  for (int tid : tids) out += fmt::format("{} {}\n", tid, ThreadName(tid));
  return out;
}

// Handles threads one after another: the caller walks its own stack directly, and each other
// thread is signalled to record its stack into a slot. Threads keep running between their turns,
// so the stacks are not from one common instant.
std::string ThreadStacks() {
  std::lock_guard lock(g_stacks_mu);
  int sig = StackSignal();
  const int self = static_cast<int>(syscall(SYS_gettid));
  const pid_t pid = getpid();
  auto tids = ThreadIds();
  std::string out = fmt::format("threads: total {}\n", tids.size());
  for (int tid : tids) {
    out += fmt::format("\nthread {} [{}]", tid, ThreadName(tid));
    std::vector<void*> frames;
    if (tid == self) {
      void* buf[64];
      int n = backtrace(buf, 64);
      frames.assign(buf, buf + n);
    } else {
      auto slot = std::make_unique<StackSlot>();
      slot->tid = tid;
      // Published before the signal goes out, as the handler does nothing when it finds no slot.
      g_slot.store(slot.get());
      if (syscall(SYS_tgkill, pid, tid, sig) == 0) {
        // The limit applies per thread, so ten threads that block the signal add about two
        // seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (g_slot.load() != nullptr && std::chrono::steady_clock::now() < deadline) {
          sched_yield();
        }
      }
      // A failed exchange overwrites its expected value, hence the separate pointer. Success means
      // that nobody claimed the slot and it can be freed. Failure means that the handler is
      // writing to it, so the wait for done has no deadline: leaving early would free memory still
      // in use.
      StackSlot* unclaimed = slot.get();
      if (g_slot.compare_exchange_strong(unclaimed, nullptr)) {
        out += ": stack unavailable\n";  // the thread is gone or did not run its handler in time
        continue;
      }
      // The handler took the slot: it is running and finishes shortly.
      while (!slot->done.load()) sched_yield();
      frames.assign(slot->frames, slot->frames + slot->n);
    }
    out += ":\n";
    // The first frames are the handler and the signal trampoline.
    std::size_t skip = tid == self ? 1 : 2;
    // For the calling thread, the one skipped frame is this function itself.
    for (std::size_t i = skip; i < frames.size(); ++i) {
      out += fmt::format("  {} {}\n", frames[i], FrameName(frames[i]));
    }
  }
  return out;
}

// Samples every thread's accumulated CPU time at each interval and turns each increase into one
// "running" event covering the time since that thread's previous sample. An event therefore shows
// how busy the thread was in the interval, not when exactly it ran.
errors::Result<std::string> Trace(const sync::Context& ctx, std::chrono::milliseconds duration,
                                  std::chrono::milliseconds interval) {
  static std::mutex mu;
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return errors::Errorf("tracing already in use");
  using Clock = std::chrono::steady_clock;
  // With 100 ticks per second, one tick is 1e7 ns.
  const double tick_ns = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // CPU time of a thread in nanoseconds: schedstat when the kernel keeps it, else stat's ticks.
  auto cpu_ns = [tick_ns](int tid) -> double {
    std::string base = "/proc/self/task/" + std::to_string(tid);
    std::istringstream ss(ReadFile(base + "/schedstat"));
    double ns = -1;
    if (ss >> ns) return ns;
    std::string stat = ReadFile(base + "/stat");
    // The thread name stands in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last ')'. The first one after it is the state, field 3 of stat, which makes
    // f[11] and f[12] fields 14 and 15: user and system time.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string t; in >> t;) f.push_back(t);
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) * tick_ns;
  };
  const auto start = Clock::now();
  auto us = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };
  const int pid = getpid();
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  std::map<int, std::pair<double, std::int64_t>> last;  // tid → (cpu ns, sample time)
  std::map<int, std::string> names;
  auto sample = [&] {
    auto now = Clock::now();
    for (int tid : ThreadIds()) {
      double cpu = cpu_ns(tid);
      // Negative means that no time could be read, as when the thread exited after being listed.
      if (cpu < 0) continue;
      names[tid] = ThreadName(tid);  // the latest name: threads name themselves after starting
      auto it = last.find(tid);
      // The first sighting of a thread just sets its baseline, and an idle interval adds no event.
      if (it != last.end() && cpu > it->second.first) {
        std::int64_t from = it->second.second, to = us(now);
        // For example, 5,000,000 ns of CPU over 10,000 µs gives 5 ms of 10 ms, or 50 percent.
        double busy_ms = (cpu - it->second.first) / 1e6;
        double span_ms = static_cast<double>(to - from) / 1e3;
        events.push_back({{"name", "running"},
                          {"cat", "cpu"},
                          {"ph", "X"},
                          {"ts", from},
                          {"dur", to - from},
                          {"pid", pid},
                          {"tid", tid},
                          {"args", {{"cpu_ms", busy_ms},
                                    {"cpu_percent", span_ms > 0 ? 100 * busy_ms / span_ms : 0}}}});
      }
      // Updated for idle threads too, so the next event starts at the latest sample and not at the
      // last busy one.
      last[tid] = {cpu, us(now)};
    }
  };
  sample();
  const auto end = start + duration;
  while (Clock::now() < end) {
    // Capped at the time left: a 250 ms trace at 100 ms intervals waits about 100, 100 and 50 ms.
    auto wait = std::min<Clock::duration>(interval, end - Clock::now());
    if (ctx.WaitFor(wait)) break;
    sample();
  }
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", pid},
                    {"args", {{"name", "peerway-agent"}}}});
  // Names are written after sampling, when the map holds the last one seen for each thread,
  // including threads that have since exited.
  for (const auto& [tid, name] : names) {
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid},
                      {"args", {{"name", name}}}});
  }
  nlohmann::ordered_json doc;
  doc["traceEvents"] = std::move(events);
  doc["displayTimeUnit"] = "ms";
  return doc.dump();
}

namespace {

// The number of sampled stacks of a heap sample: every line with " @ " after the header.
int HeapSampleEntries() {
  // Takes a complete heap sample just to count its entries; when sampling is off or tcmalloc is
  // absent, the count is 0.
  auto sample = HeapProfile();
  if (!sample.ok()) return 0;
  int n = 0;
  std::istringstream in(*sample);
  std::string line;
  // The first line is the header, which can contain " @ " as well and must not be counted.
  for (bool header = true; std::getline(in, line); header = false) {
    if (!header && line.find(" @ ") != std::string::npos) ++n;
  }
  return n;
}

int ThreadCount() { return static_cast<int>(ThreadIds().size()); }

// No contention sampling in this runtime: an empty profile in the legacy format.
errors::Result<std::string> EmptyContention(int) {
  return std::string("--- contention:\ncycles/second=1000000000\n");
}

}  // namespace

// Built on first use and never changed, so the pointers that LookupProfile returns into it stay
// valid. The producers here ignore their int argument.
const std::vector<NamedProfile>& NamedProfiles() {
  static const std::vector<NamedProfile> profiles = {
      {"allocs", "A sampling of all past memory allocations (needs TCMALLOC_SAMPLE_PARAMETER)",
       true, [](int) { return HeapProfile(); }, HeapSampleEntries},
      {"block", "Stack traces that led to blocking on synchronization primitives (empty)", true,
       EmptyContention, [] { return 0; }},
      {"heap", "A sampling of memory allocations of live objects (needs TCMALLOC_SAMPLE_PARAMETER)",
       true, [](int) { return HeapProfile(); }, HeapSampleEntries},
      {"mutex", "Stack traces of holders of contended mutexes (empty)", true, EmptyContention,
       [] { return 0; }},
      {"threadcreate", "The threads of the process", false,
       [](int) -> errors::Result<std::string> { return ThreadList(); }, ThreadCount},
      {"threads", "Stack traces of all threads", false,
       [](int) -> errors::Result<std::string> { return ThreadStacks(); }, ThreadCount},
  };
  return profiles;
}

const NamedProfile* LookupProfile(std::string_view name) {
  for (const auto& p : NamedProfiles()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string Symbolize(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    auto plus = addresses.find('+');
    std::string piece(addresses.substr(0, plus));
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
    char* end = nullptr;
    // Base 0 accepts "0x1f" as hex and "31" as decimal. Pieces that do not start with a number, or
    // that give zero, are skipped without an error.
    unsigned long long addr = std::strtoull(piece.c_str(), &end, 0);
    if (piece.empty() || end == piece.c_str() || addr == 0) continue;
    std::string name = FrameName(reinterpret_cast<const void*>(addr));
    if (name == "??") continue;
    out += fmt::format("{:#x} {}\n", addr, name);
  }
  return out;
}

}  // namespace gear::pprof
