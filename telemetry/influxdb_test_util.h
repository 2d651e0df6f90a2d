#pragma once

// The private InfluxDB that the ctest fixture "influxdb" starts (scripts/influxdb.sh) for the
// tests that push to it.

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gear/http/test_client.h"

namespace telemetry::testing {

// The fixture's base URL ("http://127.0.0.1:PORT"), or empty when INFLUXDB_DIR is not set.
inline std::string InfluxDBURL() {
  const char* dir = std::getenv("INFLUXDB_DIR");
  if (dir == nullptr) return "";
  std::ifstream url_file(std::string(dir) + "/url");
  std::string url;
  std::getline(url_file, url);
  return url;
}

// Runs one InfluxQL statement (against `db` when given): the parsed answer, or null when the
// server did not answer 200.
inline nlohmann::json InfluxQuery(std::string_view url, std::string_view q,
                                  std::string_view db = "") {
  int port = std::stoi(std::string(url.substr(url.rfind(':') + 1)));
  std::string body = "q=" + std::string(q);
  for (char& c : body) {
    if (c == ' ') c = '+';
  }
  std::string target = db.empty() ? "/query" : "/query?db=" + std::string(db);
  auto resp = gear::http::testing::Do(
      port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  if (!resp.ok() || resp->status != 200) return nullptr;
  return nlohmann::json::parse(resp->body, nullptr, false);
}

}  // namespace telemetry::testing
