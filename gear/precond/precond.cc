#include "gear/precond/precond.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "gear/encoding/json/codec.h"

namespace gear::precond {

namespace {

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The record goes straight to standard error as one JSON line, written with a single call so
// that it is not interleaved with other threads' output.
void Fail(const char* check, const errors::Error& err, const std::string& message,
          const std::source_location& where) {
  encoding::json::Value record = encoding::json::Value::object();
  record["l"] = "panic";
  record["precondition"] = check;
  if (err) record["error"] = err.Message();
  record["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  record["caller"] = fmt::format("{}:{}", BaseName(where.file_name()), where.line());
  record["m"] = message;
  auto line = encoding::json::StdCodec().Marshal(record);
  if (line.ok()) {
    line->push_back('\n');
    std::fwrite(line->data(), 1, line->size(), stderr);
    std::fflush(stderr);
  }
  throw Panic(message);
}

}  // namespace gear::precond
