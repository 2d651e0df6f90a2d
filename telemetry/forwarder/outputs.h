#pragma once

// The engine's outputs:
//   http      POSTs each batch as InfluxDB line protocol to `url` with the configured headers;
//             a status from 200 to 299 is success, anything else fails the batch
//   opentsdb  sends "put" lines over TCP to host:port (telnet-style protocol), or, when host
//             has an http or https scheme, POSTs JSON to "/api/put" on it; metric names are the
//             measurement and the field joined by "_", with `prefix` in front

#include <memory>
#include <string>
#include <vector>

#include "telemetry/forwarder/http_client.h"
#include "telemetry/forwarder/plugin.h"

namespace telemetry::forwarder {

// Names the engine in the User-Agent header of its HTTP requests.
inline constexpr std::string_view kUserAgent = "peerway-forwarder/1.0";

class HttpOutput : public Output {
 public:
  std::string_view Kind() const override { return "http.HTTP"; }
  std::vector<Setting> Settings() override;
  gear::errors::Error Init(const Diagnostics& diag) override;
  gear::errors::Error Write(const gear::sync::Context& ctx,
                            const std::vector<Metric>& batch) override;

  std::string url;
  Duration timeout = std::chrono::seconds(5);
  std::string method = "POST";
  std::string data_format = "influx";
  StringMap headers;

 private:
  HttpClient client_;
};

class OpenTSDBOutput : public Output {
 public:
  OpenTSDBOutput();
  ~OpenTSDBOutput() override;
  std::string_view Kind() const override { return "opentsdb.OpenTSDB"; }
  std::vector<Setting> Settings() override;
  gear::errors::Error Init(const Diagnostics& diag) override;
  gear::errors::Error Write(const gear::sync::Context& ctx,
                            const std::vector<Metric>& batch) override;

  std::string host;
  std::int64_t port = 4242;
  std::string prefix;
  bool debug = false;
  std::int64_t http_batch_size = 50;
  std::string http_path = "/api/put";
  Duration timeout = std::chrono::seconds(5);  // connecting and sending one batch

 private:
  gear::errors::Error WriteTelnet(const gear::sync::Context& ctx, const std::vector<Metric>& batch);
  gear::errors::Error WriteHttp(const gear::sync::Context& ctx, const std::vector<Metric>& batch);

  const Diagnostics* diag_ = nullptr;
  HttpClient client_;
  int fd_ = -1;  // the telnet-style connection, kept between writes; -1 when closed
};

}  // namespace telemetry::forwarder
