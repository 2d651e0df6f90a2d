/*
 * Holds the fast codec to the standard one by giving both the same input and comparing what comes
 * out. No expected texts are written down, so a rule changed in both codecs alike goes unnoticed
 * here.
 */
#include "gear/encoding/json/fast_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gear::encoding::json {
namespace {

// Both codecs must read every input the same way: the same error-ness, and the same value
// (compared through the standard codec's text, which shows key order and number forms).
TEST(FastCodecTest, ReadsLikeTheStandardCodec) {
  const std::vector<std::string> inputs = {
      R"({"l":"info","t":1700000000123,"m":"hello","a":"x","b":2})",
      R"({"b":1,"a":2,"a":3})",
      R"({"n":-0,"f":-0.0,"e":1e21,"s":1e-7,"big":12345678901234567890123})",
      R"({"u":18446744073709551615,"i":-9223372036854775808,"d":0.1})",
      R"({"x":"\ud83d\ude00","y":"\ud800","z":"caf\u00e9 <&>"})",
      "{\"bad\":\"\xff\"}",
      R"({"nested":{"z":1,"a":{"q":[1,"two",null,true,{"k":"v"}]}}})",
      R"([1,2,3])",
      R"("text")",
      R"(null)",
      R"({"a":1} trailing)",
      R"({"a":1)",
      R"({"a":1e400})",
      "",
      " {\"a\" : 1 }\n",
      "{\"ctl\":\"a\x01b\"}",
  };
  for (const auto& in : inputs) {
    Value want, got;
    auto want_err = StdCodec().Unmarshal(in, &want);
    auto got_err = FastCodec().Unmarshal(in, &got);
    ASSERT_EQ(static_cast<bool>(want_err), static_cast<bool>(got_err)) << in;
    if (want_err) {
      EXPECT_EQ(want_err.Message(), got_err.Message()) << in;
      continue;
    }
    // Both values are written by the same codec, so a difference in the texts can only come from
    // reading.
    auto want_text = StdCodec().Marshal(want);
    auto got_text = StdCodec().Marshal(got);
    ASSERT_TRUE(want_text.ok() && got_text.ok()) << in;
    EXPECT_EQ(*want_text, *got_text) << in;
  }
}

TEST(FastCodecTest, WritesLikeTheStandardCodec) {
  Value v = Value::object();
  v["z"] = "<b>";
  v["a"] = 2.5;
  v["list"] = Value::array({1, "x", nullptr});
  EXPECT_EQ(*FastCodec().Marshal(v), *StdCodec().Marshal(v));
  EXPECT_EQ(*FastCodec().MarshalIndent(v, "", "  "), *StdCodec().MarshalIndent(v, "", "  "));
}

}  // namespace
}  // namespace gear::encoding::json
