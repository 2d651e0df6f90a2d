/*
 * Turns scraped pages and two /proc files into metrics appended to the caller's vector, stamped
 * with the caller's time. The Prometheus input goes on past a failing URL and joins the errors,
 * while the other two return at the first error and append nothing. Only the CPU input carries
 * figures from one gathering to the next: it compares the new times with last_ and then replaces
 * it.
 */
#include "telemetry/forwarder/inputs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "gear/redact/redact.h"
#include "telemetry/forwarder/exposition.h"

namespace telemetry::forwarder {
namespace {

using gear::errors::Error;
using gear::errors::Errorf;

// Reads everything before any parsing starts. An empty file gives an empty string, not an error.
gear::errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("cannot open {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at runs of blanks, so "cpu  1 2" gives three fields. The views point into the caller's
// line and are valid only while it is unchanged.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// ---- prometheus ----

std::vector<Setting> PrometheusInput::Settings() {
  // The settings point at the members themselves, so they are valid only as long as this input
  // lives.
  return {{"urls", &urls}, {"response_timeout", &response_timeout}};
}

// An error does not mean that out is unchanged: metrics of the URLs that worked are in it. Once
// ctx has ended, each remaining URL adds its own error without a request.
Error PrometheusInput::Gather(const gear::sync::Context& ctx, std::int64_t time_ns,
                              std::vector<Metric>& out) {
  std::vector<Error> errs;
  for (const std::string& url : urls) {
    HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "text/plain;version=0.0.4;q=1,*/*;q=0.1"}};
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(response_timeout);
    req.max_response_bytes = static_cast<std::size_t>(max_body_bytes);
    auto resp = client_.Do(ctx, req);
    if (!resp.ok()) {
      errs.push_back(Errorf("error making HTTP request to {}: {}", gear::redact::URL(url), resp.err()));
      continue;
    }
    // The client returns any status as a response, so an error page has to be turned away here
    // before it reaches the parser.
    if (resp->status != 200) {
      errs.push_back(Errorf("{} returned HTTP status {}", gear::redact::URL(url), resp->status));
      continue;
    }
    // The body is parsed whole before anything is appended, so a page cut short adds no metrics.
    auto metrics = ParseExposition(resp->body, time_ns);
    if (!metrics.ok()) {
      errs.push_back(Errorf("error reading metrics from {}: {}", gear::redact::URL(url), metrics.err()));
      continue;
    }
    out.reserve(out.size() + metrics->size());
    for (Metric& m : *metrics) {
      // Without this tag, the same series scraped from two targets could not be told apart.
      m.AddTag("url", url);
      out.push_back(std::move(m));
    }
  }
  return gear::errors::Join(errs);
}

// ---- cpu ----

std::vector<Setting> CpuInput::Settings() {
  return {{"percpu", &percpu},
          {"totalcpu", &totalcpu},
          {"collect_cpu_time", &collect_cpu_time},
          {"report_active", &report_active}};
}

Error CpuInput::Gather(const gear::sync::Context&, std::int64_t time_ns, std::vector<Metric>& out) {
  auto text = ReadFile(stat_path);
  if (!text.ok()) return text.err();
  // The file counts in clock ticks: at 100 ticks a second, 250 ticks become 2.5 s.
  static const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));

  // Collected in full first, so a malformed line leaves both out and last_ as they were.
  std::vector<std::pair<std::string, CpuTimes>> now;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0].substr(0, 3) != "cpu") continue;
    bool total = f[0] == "cpu";
    // A CPU left out here is not remembered in last_ either, so switching it on later gives usage
    // only from the second gathering after that.
    if ((total && !totalcpu) || (!total && !percpu)) continue;
    // The name and at least user, nice, system and idle must be there.
    if (f.size() < 5) return Errorf("{}: malformed line \"{}\"", stat_path, line);
    // Columns that the kernel does not give stay 0, and those past the tenth are ignored.
    double v[10] = {};
    for (std::size_t i = 1; i < f.size() && i <= 10; ++i) {
      std::uint64_t ticks = 0;
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), ticks);
      if (ec != std::errc()) return Errorf("{}: malformed line \"{}\"", stat_path, line);
      v[i - 1] = static_cast<double>(ticks) / kTicks;
    }
    // The order of the columns is the order of the members of CpuTimes; the two must change
    // together.
    CpuTimes t{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
    now.emplace_back(total ? std::string("cpu-total") : std::string(f[0]), t);
  }

  for (const auto& [cpu, t] : now) {
    Metric m;
    m.name = "cpu";
    m.AddTag("cpu", cpu);
    m.time_ns = time_ns;
    // User and nice time include the guest times, so the total leaves the guests out.
    double total = t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
    double active = total - t.idle - t.iowait;
    if (collect_cpu_time) {
      m.AddField("time_user", t.user);
      m.AddField("time_system", t.system);
      m.AddField("time_idle", t.idle);
      m.AddField("time_nice", t.nice);
      m.AddField("time_iowait", t.iowait);
      m.AddField("time_irq", t.irq);
      m.AddField("time_softirq", t.softirq);
      m.AddField("time_steal", t.steal);
      m.AddField("time_guest", t.guest);
      m.AddField("time_guest_nice", t.guest_nice);
      if (report_active) m.AddField("time_active", active);
    }
    // A CPU that was not there last time has no match and gets no usage fields this time.
    auto prev =
        std::find_if(last_.begin(), last_.end(), [&](const auto& p) { return p.first == cpu; });
    if (prev != last_.end()) {
      const CpuTimes& l = prev->second;
      double last_total =
          l.user + l.nice + l.system + l.idle + l.iowait + l.irq + l.softirq + l.steal;
      double d = total - last_total;
      // Counters that stand still or go back leave no time to divide by, so the usage fields are
      // left out.
      if (d > 0) {
        auto pct = [d](double a, double b) { return 100 * (a - b) / d; };
        // Guest time is taken out of user and nice because it has fields of its own. If user grows
        // by 1 s, 0.1 s of it guest, and d is 9 s, usage_user is 100 * 0.9 / 9 = 10. The ten
        // shares thus add up to 100.
        m.AddField("usage_user", pct(t.user - t.guest, l.user - l.guest));
        m.AddField("usage_system", pct(t.system, l.system));
        m.AddField("usage_idle", pct(t.idle, l.idle));
        m.AddField("usage_nice", pct(t.nice - t.guest_nice, l.nice - l.guest_nice));
        m.AddField("usage_iowait", pct(t.iowait, l.iowait));
        m.AddField("usage_irq", pct(t.irq, l.irq));
        m.AddField("usage_softirq", pct(t.softirq, l.softirq));
        m.AddField("usage_steal", pct(t.steal, l.steal));
        m.AddField("usage_guest", pct(t.guest, l.guest));
        m.AddField("usage_guest_nice", pct(t.guest_nice, l.guest_nice));
        if (report_active) {
          // The second argument is the previous active time, worked out as for active above.
          m.AddField("usage_active", pct(active, last_total - l.idle - l.iowait));
        }
      }
    }
    // On the first gathering without collect_cpu_time there is nothing to report.
    if (!m.fields.empty()) out.push_back(std::move(m));
  }
  // Must come after the loop, which still reads the old figures through prev.
  last_ = std::move(now);
  return {};
}

// ---- mem ----

Error MemInput::Gather(const gear::sync::Context&, std::int64_t time_ns, std::vector<Metric>& out) {
  auto text = ReadFile(meminfo_path);
  if (!text.ok()) return text.err();
  std::map<std::string, std::int64_t, std::less<>> kb;  // values in the file's unit (kB)
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> f = Fields(line);
    // Wants "Name:" followed by a value; other lines are passed over.
    if (f.size() < 2 || f[0].empty() || f[0].back() != ':') continue;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
    if (ec != std::errc()) continue;
    bool in_kb = f.size() >= 3 && f[2] == "kB";
    // Figures marked kB are stored as bytes, so 2048 kB becomes 2097152. Plain counts such as
    // HugePages_Total stay as they are.
    kb[std::string(f[0].substr(0, f[0].size() - 1))] = in_kb ? v * 1024 : v;
  }
  // A missing key reads as 0, so callers that must tell the two apart ask kb.contains first.
  auto get = [&](std::string_view key) {
    auto it = kb.find(key);
    return it == kb.end() ? std::int64_t{0} : it->second;
  };
  if (!kb.contains("MemTotal")) return Errorf("{}: no MemTotal", meminfo_path);

  Metric m;
  m.name = "mem";
  m.time_ns = time_ns;
  std::int64_t total = get("MemTotal");
  std::int64_t free = get("MemFree");
  std::int64_t buffered = get("Buffers");
  // Reclaimable slab is cache too.
  std::int64_t cached = get("Cached") + get("SReclaimable");
  // Older kernels have no MemAvailable; free plus cache is an estimate in its place.
  std::int64_t available = kb.contains("MemAvailable") ? get("MemAvailable") : free + cached;
  // For example, 1000000 total, 200000 free, 50000 buffers and 340000 cached leave 410000, which
  // is 41 percent.
  std::int64_t used = total - free - buffered - cached;
  m.AddField("total", total);
  m.AddField("available", available);
  m.AddField("used", used);
  m.AddField("free", free);
  m.AddField("buffered", buffered);
  m.AddField("cached", cached);
  m.AddField("used_percent", total > 0 ? 100.0 * static_cast<double>(used) / total : 0.0);
  m.AddField("available_percent", total > 0 ? 100.0 * static_cast<double>(available) / total : 0.0);
  static constexpr std::pair<std::string_view, std::string_view> kPlain[] = {
      {"active", "Active"},
      {"inactive", "Inactive"},
      {"shared", "Shmem"},
      {"slab", "Slab"},
      {"sreclaimable", "SReclaimable"},
      {"sunreclaim", "SUnreclaim"},
      {"dirty", "Dirty"},
      {"write_back", "Writeback"},
      {"write_back_tmp", "WritebackTmp"},
      {"mapped", "Mapped"},
      {"page_tables", "PageTables"},
      {"swap_total", "SwapTotal"},
      {"swap_free", "SwapFree"},
      {"swap_cached", "SwapCached"},
      {"commit_limit", "CommitLimit"},
      {"committed_as", "Committed_AS"},
      {"huge_pages_total", "HugePages_Total"},
      {"huge_pages_free", "HugePages_Free"},
      {"huge_page_size", "Hugepagesize"},
      {"vmalloc_total", "VmallocTotal"},
      {"vmalloc_used", "VmallocUsed"},
      {"vmalloc_chunk", "VmallocChunk"}};
  // Keys that the file lacks still give a field, with 0, so the metric has the same fields on
  // every host.
  for (const auto& [field, key] : kPlain) m.AddField(std::string(field), get(key));
  out.push_back(std::move(m));
  return {};
}

}  // namespace telemetry::forwarder
