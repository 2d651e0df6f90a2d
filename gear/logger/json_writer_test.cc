/*
 * Pins down the exact bytes that jsonWriter hands to the next writer. A table of records goes
 * through Write once per codec, and ProcessGeneric must then give the same bytes, which keeps the
 * quick path and the general one in step. Separate tests cover the setting where a record is
 * forwarded untouched, errors coming back from the next writer, and a summary limit of zero. The
 * last test checks AppendJSONString on its own, since the summary text relies on it.
 */
#include "gear/logger/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gear/encoding/json/codec.h"
#include "gear/encoding/json/fast_codec.h"
#include "gear/logger/escape.h"
#include "gear/logger/test_util.h"

namespace gear::logger {
namespace {

// Rows are filled by position, so trailing members can be left out: a row that stops after want
// runs with the summary on and both caps off (jsonWriter takes a cap of 0 or less as no cap).
struct Case {
  const char* name;
  std::string in;
  std::string want;
  bool kvs = true;
  int str_max = -1;
  int msg_max = -1;
};

// Where no cap cuts, want keeps the input's key order and number spelling, because the summary is
// spliced into the original text. Where one cuts, the record is encoded again and its keys come
// out sorted.
std::vector<Case> Cases() {
  // One byte more than the summary limit of 1000 that the test passes, so the summary loses
  // exactly one 'x'. Unlike a string cap, that cut adds no "...".
  const std::string long_text(1001, 'x');
  return {
      {"only l, t and m pass unchanged", R"({"l":"info","t":1,"m":"hi"})" "\n",
       R"({"l":"info","t":1,"m":"hi"})" "\n"},
      {"kvs before the closing brace", R"({"l":"info","t":1,"m":"hi","a":"x"})" "\n",
       R"({"l":"info","t":1,"m":"hi","a":"x","kvs":"a=x"})" "\n"},
      {"keys sorted, numbers in codec form", R"({"m":"x","b":2,"a":"x","f":1.5,"g":true})" "\n",
       R"({"m":"x","b":2,"a":"x","f":1.5,"g":true,"kvs":"a=x\nb=2\nf=1.5\ng=true"})" "\n"},
      {"given kvs kept", R"({"a":"x","kvs":"mine"})" "\n", R"({"a":"x","kvs":"mine"})" "\n"},
      {"null kvs replaced", R"({"a":"x","kvs":null})" "\n",
       R"({"a":"x","kvs":null,"kvs":"a=x"})" "\n"},
      {"nested prefixes, null skipped", R"({"a":{"b":"z","c":{"d":1}},"n":null,"b":2})" "\n",
       R"({"a":{"b":"z","c":{"d":1}},"n":null,"b":2,"kvs":"ab=z\nacd=1\nb=2"})" "\n"},
      {"nested kvs silences its object", R"({"a":{"kvs":"x","b":1},"c":1})" "\n",
       R"({"a":{"kvs":"x","b":1},"c":1,"kvs":"c=1"})" "\n"},
      {"caller and stack skipped", R"({"caller":"a.cc:1","stack":"s","x":"1"})" "\n",
       R"({"caller":"a.cc:1","stack":"s","x":"1","kvs":"x=1"})" "\n"},
      {"summary of a long text is cut at 1000 bytes", R"({"a":")" + long_text + "\"}\n",
       R"({"a":")" + long_text + R"(","kvs":"a=)" + long_text.substr(0, 1000) + "\"}\n"},
      {"repeated key keeps its last value", R"({"a":"1","a":"2"})" "\n",
       R"({"a":"1","a":"2","kvs":"a=2"})" "\n"},
      {"list through the codec", R"({"a":[1,"x",null]})" "\n",
       R"({"a":[1,"x",null],"kvs":"a=[1,\"x\",null]"})" "\n"},
      {"large and small numbers", R"({"a":1e21,"b":1e-7,"c":12345678901234567890})" "\n",
       R"({"a":1e21,"b":1e-7,"c":12345678901234567890,"kvs":"a=1e+21\nb=1e-07\nc=12345678901234567000"})"
       "\n"},
      {"negative zero", R"({"a":-0})" "\n", R"({"a":-0,"kvs":"a=-0"})" "\n"},
      {"not JSON", "not json\n", "not json\n"},
      {"not an object", "[1,2]\n", "[1,2]\n"},
      {"no newline keeps its tail", R"({"a":"x"})", R"({"a":"x","kvs":"a=x"})"},
      {"invalid UTF-8 read as U+FFFD", "{\"a\":\"\xff\"}\n",
       "{\"a\":\"\xff\",\"kvs\":\"a=\xef\xbf\xbd\"}\n"},
      {"escapes in the summary", R"({"a":"x\ny\"\u0001"})" "\n",
       R"({"a":"x\ny\"\u0001","kvs":"a=x\ny\"\u0001"})" "\n"},
      {"string cap re-encodes in codec order",
       R"({"l":"info","t":1,"m":"hi","b":"abcdefgh","caller":"abcdefghij","stack":"abcdefghij"})" "\n",
       R"({"b":"abcde...","caller":"abcdefghij","l":"info","m":"hi","stack":"abcdefghij","t":1})" "\n",
       false, 5},
      {"string cap with summary", R"({"m":"abcdefgh","b":"abcdefgh"})" "\n",
       R"({"b":"abcde...","m":"abcdefgh","kvs":"b=abcde..."})" "\n", true, 5},
      {"message cap also caps other strings", R"({"m":"hello","a":"abcdef","b":"abc","l":"debug"})" "\n",
       R"({"a":"abcd...","b":"abc","l":"debug","m":"hell..."})" "\n", false, -1, 4},
      {"caps inside objects and lists", R"({"o":{"s":"abcdefgh","m":"abcdefgh"},"a":["abcdefgh",1]})" "\n",
       R"({"a":["abcde...",1],"o":{"m":"abcdefgh","s":"abcde..."}})" "\n", false, 5},
      {"caps that cut nothing keep the bytes", R"({"m":"hi","b":"abc"})" "\n",
       R"({"m":"hi","b":"abc"})" "\n", false, 5, 5},
      {"cuts count bytes", "{\"a\":\"\xc3\xa9\xc3\xa9\xc3\xa9\"}\n",
       "{\"a\":\"\xc3\xa9\\ufffd...\"}\n", false, 3},
  };
}

TEST(JsonWriterTest, GoldenRecordsWithBothCodecs) {
  // These are the two codecs FastProcess accepts; with another one, only the general path would be
  // tested.
  for (const auto* codec : {&encoding::json::StdCodec(), &encoding::json::FastCodec()}) {
    for (const Case& c : Cases()) {
      // A fresh recorder for each case, so that the call count below belongs to this record alone.
      auto out = std::make_shared<RecordingWriter>();
      jsonWriter w(out, c.kvs, 1000, c.str_max, c.msg_max, *codec);
      auto n = w.Write(c.in);
      ASSERT_TRUE(n.ok()) << c.name;
      // Write reports the length of its input, not of the longer or shorter text it forwarded, so
      // a caller comparing counts sees no short write.
      EXPECT_EQ(*n, c.in.size()) << c.name;
      ASSERT_EQ(out->Calls().size(), 1u) << c.name;
      EXPECT_EQ(out->Calls()[0], c.want) << c.name;
      // The general path gives the same bytes as the quick one.
      EXPECT_EQ(ProcessGeneric(c.in, c.kvs, 1000, c.str_max, c.msg_max, *codec), c.want) << c.name;
    }
  }
}

// With the summary off and both caps at 0 or below, Write returns the next writer's result
// directly.
TEST(JsonWriterTest, NothingToDoPassesTheNextWritersAnswer) {
  auto failing = std::make_shared<FailingWriter>();
  jsonWriter w(failing, false, 1000, -1, 0, encoding::json::StdCodec());
  auto r = w.Write("{}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "disk on fire");
  // With the summary on, the record takes the longer way through a pooled buffer, and the error
  // must still come back.
  jsonWriter kvs(failing, true, 1000, -1, -1, encoding::json::StdCodec());
  EXPECT_FALSE(kvs.Write(R"({"a":1})").ok());
}

// A limit of 0 drops the '=' and the value but keeps the sorted key names, one per line.
TEST(JsonWriterTest, SummaryWithoutValuesWhenKvsMaxLenIsZero) {
  auto out = std::make_shared<RecordingWriter>();
  jsonWriter w(out, true, 0, -1, -1, encoding::json::StdCodec());
  ASSERT_TRUE(w.Write(R"({"b":2,"a":"x"})" "\n").ok());
  EXPECT_EQ(out->Joined(), R"({"b":2,"a":"x","kvs":"a\nb"})" "\n");
}

TEST(EscapeTest, JsonStrings) {
  struct EscapeCase {
    std::string in;
    std::string want;
  };
  const std::vector<EscapeCase> cases = {
      {"plain <&>", R"("plain <&>")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace gear::logger
