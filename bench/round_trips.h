#pragma once

// Round trips of BGP-sized messages and their percentiles, for the benchmark programs.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peerway::bench {

// A BGP message of `size` bytes (19 to 4096): the marker, the length, KEEPALIVE for 19 bytes and
// UPDATE otherwise, then filler.
inline std::string BgpMessage(std::size_t size) {
  std::string m(std::clamp<std::size_t>(size, 19, 4096), 'u');
  std::fill_n(m.begin(), 16, '\xff');
  m[16] = static_cast<char>(m.size() >> 8);
  m[17] = static_cast<char>(m.size() & 0xff);
  m[18] = m.size() == 19 ? 4 : 2;
  return m;
}

// The p-th percentile (nearest rank) of sorted values; 0 when there are none.
inline double PercentileOfSorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(rank == 0 ? 0 : rank - 1, sorted.size() - 1)];
}

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return PercentileOfSorted(v, p);
}

// Round trips in microseconds as {"messages", "p50_us", "p99_us", "p999_us", "max_us"}.
inline nlohmann::ordered_json RoundTrips(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  nlohmann::ordered_json out;
  out["messages"] = us.size();
  out["p50_us"] = PercentileOfSorted(us, 50);
  out["p99_us"] = PercentileOfSorted(us, 99);
  out["p999_us"] = PercentileOfSorted(us, 99.9);
  out["max_us"] = us.empty() ? 0.0 : us.back();
  return out;
}

// Appends the round trips to a file, one number a line, for runs taken in turns with other
// paths and summed up afterwards (peerway-bench percentiles).
inline bool AppendRoundTrips(const std::string& path, const std::vector<double>& us) {
  std::ofstream f(path, std::ios::app);
  for (double v : us) f << v << '\n';
  return static_cast<bool>(f);
}

}  // namespace peerway::bench
