// Round trip of arbitrary bytes: whatever Unmarshal accepts must marshal, and the marshalled text
// must read back to a value that marshals to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gear/encoding/json/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using gear::encoding::json::StdCodec;
  using gear::encoding::json::Value;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Value first;
  if (StdCodec().Unmarshal(in, &first)) return 0;
  auto text = StdCodec().Marshal(first);
  if (!text.ok()) std::abort();
  Value second;
  if (StdCodec().Unmarshal(*text, &second)) std::abort();
  auto again = StdCodec().Marshal(second);
  if (!again.ok() || *again != *text) std::abort();
  if (!StdCodec().MarshalIndent(second, "", "  ").ok()) std::abort();
  return 0;
}
