#pragma once

// Post-processing of JSON records on the main output: long strings capped, and a "kvs" field
// appended that sums up the other fields as "key=value" lines (for log viewers that show one
// text column). Records that are not JSON objects pass unchanged.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gear/logger/logger.h"

namespace gear::encoding::json {
class Codec;
}

namespace gear::logger {

// A plain value: all its work is per call, so one instance serves any number of threads (the
// next writer must be thread-safe too). Owned by the writer chain NewLogger builds.
class jsonWriter final : public Writer {
 public:
  jsonWriter(WriterPtr out, bool appendKvs, int kvsMaxLen, int strMaxLen, int msgMaxLen,
             const encoding::json::Codec& codec)
      : out(std::move(out)),
        appendKvs(appendKvs),
        kvsMaxLen(kvsMaxLen),
        strMaxLen(strMaxLen),
        msgMaxLen(msgMaxLen),
        codec(&codec) {}

  // Writes the processed record once to `out`; returns p.size() and out's error.
  errors::Result<std::size_t> Write(std::string_view p) override;
  void Sync() override { out->Sync(); }

  // The processing alone (what Write hands to `out`), for tests and fuzzing.
  std::string Process(std::string_view p) const;
  void ProcessInto(std::string_view p, std::string& bytes) const;

  const WriterPtr out;
  const bool appendKvs;
  const int kvsMaxLen;
  const int strMaxLen;
  const int msgMaxLen;
  const encoding::json::Codec* const codec;
};

// Reusable buffers for the kvs text (capacity 500 to start), shared by every jsonWriter and safe
// for concurrent use. A buffer comes back empty.
class jsonBufPool {
 public:
  static jsonBufPool& Shared();
  std::string Get();
  void Put(std::string b);

 private:
  static constexpr std::size_t kInitialCapacity = 500;
  static constexpr std::size_t kMaxKeptCapacity = 64 * 1024;
  static constexpr std::size_t kMaxKept = 64;
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_
};

// The processing through the codec's generic values, whatever the codec.
std::string ProcessGeneric(std::string_view p, bool appendKvs, int kvsMaxLen, int strMaxLen,
                           int msgMaxLen, const encoding::json::Codec& codec);

}  // namespace gear::logger
