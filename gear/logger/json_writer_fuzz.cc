// Arbitrary bytes through jsonWriter (with caps and the kvs summary) and the string escaper.
// The first byte picks the settings; the rest is the record. Checks: the quick road and the
// general one agree, every output that came from a JSON object is still one, and escaped text
// always reads back as a JSON string.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gear/encoding/json/codec.h"
#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/escape.h"
#include "gear/logger/json_writer.h"
#include "gear/logger/logger.h"

namespace {

class discardWriter final : public gear::logger::Writer {
 public:
  gear::errors::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using gear::encoding::json::Value;
  const uint8_t mode = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool kvs = (mode & 1) != 0;
  const int str_max = (mode >> 1) & 7;  // 0 (no cap) to 7
  const int msg_max = (mode >> 4) & 7;
  const int kvs_max = (mode & 0x80) != 0 ? 3 : 1000;

  const auto& std_codec = gear::encoding::json::StdCodec();
  for (const auto* codec : {&std_codec, &gear::encoding::json::FastCodec()}) {
    gear::logger::jsonWriter w(std::make_shared<discardWriter>(), kvs, kvs_max, str_max, msg_max,
                               *codec);
    const std::string quick = w.Process(in);
    Check(w.Write(in).ok());
    if (!kvs && str_max <= 0 && msg_max <= 0) {
      Check(quick == in);
      continue;
    }
    const std::string general =
        gear::logger::ProcessGeneric(in, kvs, kvs_max, str_max, msg_max, *codec);
    Check(quick == general);
    Value before;
    if (!std_codec.Unmarshal(in, &before) && before.is_object()) {
      Value after;
      Check(!std_codec.Unmarshal(quick, &after) && after.is_object());
    }
  }

  std::string escaped;
  gear::logger::AppendJSONString(escaped, in);
  Value v;
  Check(!std_codec.Unmarshal(escaped, &v) && v.is_string());
  bool ascii = true;
  for (char c : in) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) Check(v.get<std::string>() == in);
  return 0;
}
