#pragma once

// Span exporters: pretty JSON on standard output, Zipkin v2 JSON over HTTP, and OTLP over HTTP
// with the JSON encoding. The HTTP exporters send one POST per batch through libcurl (proxy from
// the environment, TLS peers verified) and give up when the export's context ends; header values
// (API keys) appear in no error and no log record.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gear/logger/logger.h"
#include "gear/otel/sdk.h"

namespace gear::otel {

// One pretty-printed JSON object per span, each written in one call. Default writer: stdout.
std::shared_ptr<SpanExporter> NewStdoutExporter(logger::WriterPtr out = nullptr);
// POSTs JSON lists of Zipkin v2 spans to `url` (e.g. "http://127.0.0.1:9411/api/v2/spans").
std::shared_ptr<SpanExporter> NewZipkinExporter(std::string url);
// POSTs OTLP/JSON export requests to `url` (the full traces URL, ".../v1/traces").
std::shared_ptr<SpanExporter> NewOtlpHttpExporter(std::string url,
                                                  std::map<std::string, std::string> headers);

// The bodies the exporters send (one span per element for stdout).
nlohmann::ordered_json StdoutSpanJSON(const SpanData& span);
nlohmann::ordered_json ZipkinJSON(const std::vector<SpanData>& spans);
nlohmann::ordered_json OtlpJSON(const std::vector<SpanData>& spans);

}  // namespace gear::otel
