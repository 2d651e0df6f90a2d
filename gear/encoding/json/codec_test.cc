/*
 * Checks the standard codec through its public calls: values written to text, text read back into
 * values, error texts, and streams handled value by value. The larger tests walk a table of inputs
 * and expected results. The default codec is shared by the whole process, so the test that
 * replaces it also puts it back.
 */
#include "gear/encoding/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace gear::encoding::json {
namespace {

// A failed marshal is recorded with EXPECT and gives an empty string, since an ASSERT macro cannot
// be used in a function that returns a value. No JSON text is empty, so the result cannot pass for
// a real one.
std::string MustMarshal(const Value& v) {
  auto out = StdCodec().Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

TEST(CodecTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                          // cut sequence
      {"\xc3\x28", R"("\ufffd(")"},                     // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want) << c.in;
    // Keys are escaped the same way.
    Value obj = Value::object();
    obj[c.in] = 1;
    EXPECT_EQ(MustMarshal(obj), "{" + c.want + ":1}") << c.in;
  }
}

// Doubles take the shortest digits that read back to the same number. Plain notation runs from
// 0.000001 to just below 1e21, with zeros filling in after the last significant digit; outside
// that range an exponent of at least two digits is used, so 1e20 is written out but 1e21 becomes
// 1e+21 and 1e-7 becomes 1e-07.
TEST(CodecTest, NumberFormatting) {
  struct Case {
    // A Value rather than a double, so that integers are tested as integers: as a double, the
    // largest uint64 would round to 18446744073709551616.
    Value in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-17, "-17"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.0, "2"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-3.25, "-3.25"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-07"},
      {-2.5e-9, "-2.5e-09"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e15 + 0.5, "1000000000000000.5"},
      {0.000123, "0.000123"},
      {100.0, "100"},
      {-999999999999999900000.0, "-999999999999999900000"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustMarshal(c.in), c.want) << c.want;
}

TEST(CodecTest, UnsupportedValuesAreErrors) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Value v = {{"ok", 1}, {"bad", Value::array({1, c.in})}};
    auto out = StdCodec().Marshal(v);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.err().Message(), c.want);
  }
  Value bin = Value::binary({1, 2});
  EXPECT_FALSE(StdCodec().Marshal(bin).ok());
}

TEST(CodecTest, MarshalKeepsTheValuesKeyOrderAndUnmarshalSortsIt) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, false, nullptr});
  v["mid"] = {{"b", 2}, {"a", "x"}};
  EXPECT_EQ(MustMarshal(v), R"({"zeta":1,"alpha":[true,false,null],"mid":{"b":2,"a":"x"}})");

  // A std::map converts with its keys in order already.
  EXPECT_EQ(StdCodec().MarshalValue(std::map<std::string, int>{{"b", 1}, {"a", 2}}).value(),
            R"({"a":2,"b":1})");

  Value back;
  // The text still has "zeta" first and "b" before "a" in the inner object; reading sorts the keys
  // at both levels.
  ASSERT_FALSE(StdCodec().Unmarshal(MustMarshal(v), &back));
  EXPECT_EQ(MustMarshal(back), R"({"alpha":[true,false,null],"mid":{"a":"x","b":2},"zeta":1})");
}

// Numbers are read as doubles, even the integer 3, so the type is checked along with the value. A
// number too small for a double, such as 1e-400, becomes zero, whereas the too large 1e400 is an
// error.
TEST(CodecTest, UnmarshalReadsGenericValues) {
  Value v;
  ASSERT_FALSE(StdCodec().Unmarshal(
      R"( {"n": 3, "big": 12345678901234567890, "neg": -0.5e2, "B": 1, "a": 2, "\u00e9": 3,
           "dup": 1, "dup": 2, "tiny": 1e-400, "tiny2": -0.0000000000001e-320, "z": 0e999} )",
      &v));
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_EQ(v["n"].get<double>(), 3.0);
  EXPECT_EQ(v["big"].get<double>(), 12345678901234567890.0);
  EXPECT_EQ(v["neg"].get<double>(), -50.0);
  EXPECT_EQ(v["dup"].get<double>(), 2.0);  // the last of repeated keys wins
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["tiny2"].get<double>(), 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived the underflow.
  EXPECT_TRUE(std::signbit(v["tiny2"].get<double>()));
  EXPECT_EQ(v["z"].get<double>(), 0.0);
  std::vector<std::string> keys;
  for (const auto& [key, item] : v.items()) keys.push_back(key);
  // Ascending byte order: upper case before lower case, multi-byte UTF-8 last.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "big", "dup", "n", "neg", "tiny", "tiny2", "z",
                                      "\xc3\xa9"}));
}

// A surrogate pair is joined into one character: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200
// = U+1F600. A lone half is no error but becomes U+FFFD, and what follows it is still read on its
// own. The expected "A" is a separate literal because it would otherwise count as another hex
// digit of \xbd.
TEST(CodecTest, UnmarshalStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                 // lone high surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ude00")", "\xef\xbf\xbd"},                 // lone low surrogate
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    Value v;
    auto err = StdCodec().Unmarshal(c.in, &v);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(v.get<std::string>(), c.want) << c.in;
  }
}

// The message depends on where reading stops. In "01" the 0 is already a complete number, so the 1
// counts as text after the value. A run of 1001 "[" hits the depth limit, but 1001 "{" fail at the
// second one, where a key is required.
TEST(CodecTest, InvalidInputIsAnError) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1e400", "json: cannot unmarshal number 1e400 into a double"},
      {"-123456789e305", "json: cannot unmarshal number -123456789e305 into a double"},
      {std::string(400, '9'), "json: cannot unmarshal number " + std::string(400, '9') + " into a double"},
      {std::string(1001, '['), "json: exceeded max depth"},
      {std::string(1001, '{'), "invalid character '{' looking for beginning of object key string"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    // A failed read must not leave a half-built value behind, so the target starts with a marker
    // that has to survive.
    Value v = "untouched";
    auto err = StdCodec().Unmarshal(c.in, &v);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
    EXPECT_EQ(v, "untouched") << c.in;
  }
  // Nesting up to the limit is fine both ways.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  Value v;
  ASSERT_FALSE(StdCodec().Unmarshal(deep, &v));
  EXPECT_EQ(MustMarshal(v), deep);
}

// The prefix goes in front of each line except the first, followed by one indent per nesting
// level: the 1 inside "list" is at depth 2 and so follows ">" and four spaces. Empty objects and
// arrays stay on one line.
TEST(CodecTest, MarshalIndent) {
  Value v = Value::object();
  v["a"] = 1;
  v["list"] = Value::array({1, Value::object(), Value::array()});
  v["obj"] = {{"k", "<v>"}};
  auto out = StdCodec().MarshalIndent(v, ">", "  ");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            ">  \"a\": 1,\n"
            ">  \"list\": [\n"
            ">    1,\n"
            ">    {},\n"
            ">    []\n"
            ">  ],\n"
            ">  \"obj\": {\n"
            ">    \"k\": \"\\u003cv\\u003e\"\n"
            ">  }\n"
            ">}");
  EXPECT_EQ(StdCodec().MarshalIndent(Value(5), "", "\t").value(), "5");
}

// The stream is compared once at the end, so a changed setting must affect later values and leave
// earlier lines alone. The failed NaN must also leave the encoder usable, as the array after it
// still has to be written.
TEST(EncoderTest, WritesOneLinePerValue) {
  std::ostringstream out;
  auto enc = StdCodec().NewEncoder(out);
  Value v = {{"html", "<&>"}};
  ASSERT_FALSE(enc->Encode(v));
  enc->SetEscapeHTML(false);
  ASSERT_FALSE(enc->Encode(v));
  ASSERT_FALSE(enc->Encode(Value("\xe2\x80\xa8")));  // still escaped without HTML escaping
  EXPECT_TRUE(enc->Encode(Value(std::nan(""))));     // nothing written for a failed value
  enc->SetIndent("", " ");
  ASSERT_FALSE(enc->Encode(Value::array({1, 2})));
  EXPECT_EQ(out.str(),
            "{\"html\":\"\\u003c\\u0026\\u003e\"}\n"
            "{\"html\":\"<&>\"}\n"
            "\"\\u2028\"\n"
            "[\n 1,\n 2\n]\n");
}

TEST(DecoderTest, ReadsAStreamOfValues) {
  std::istringstream in(" {\"b\":1,\"a\":[2.5]} 7\n\"s\" [] trailing");
  auto dec = StdCodec().NewDecoder(in);
  dec->DisallowUnknownFields();
  Value v;
  ASSERT_TRUE(dec->More());
  ASSERT_FALSE(dec->Decode(&v));
  EXPECT_EQ(MustMarshal(v), R"({"a":[2.5],"b":1})");
  ASSERT_FALSE(dec->Decode(&v));
  EXPECT_TRUE(v.is_number_float());
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(dec->Buffered(), "\n\"s\" [] trailing");
  ASSERT_FALSE(dec->Decode(&v));
  EXPECT_EQ(v, "s");
  ASSERT_FALSE(dec->Decode(&v));
  EXPECT_EQ(v, Value::array());
  auto err = dec->Decode(&v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid character 'a' in literal true (expecting 'u')");
  // Errors compare by identity, so the second call must return the very same error, not a new one
  // with equal text.
  EXPECT_EQ(dec->Decode(&v), err);  // the stream stays failed
}

// The end of the stream between values is kEOF, but inside a value it is "unexpected EOF": "[1]
// [2" yields one value and then fails. In "123" nothing follows the number, so the end of the
// stream has to complete it.
TEST(DecoderTest, EndOfStream) {
  struct Case {
    std::string in;
    int values;
    std::string end;  // empty: kEOF
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {" \n\t ", 0, ""},
      {"1 2 3", 3, ""},
      {"123", 1, ""},
      {"{}{}", 2, ""},
      {"[1] [2", 1, "unexpected EOF"},
      {"\"abc", 0, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.in);
    auto dec = StdCodec().NewDecoder(in);
    Value v;
    int n = 0;
    errors::Error err;
    while (!(err = dec->Decode(&v))) ++n;
    EXPECT_EQ(n, c.values) << c.in;
    if (c.end.empty()) {
      EXPECT_EQ(err, errors::kEOF) << c.in << ": " << err.Message();
      EXPECT_FALSE(dec->More()) << c.in;
    } else {
      EXPECT_EQ(err.Message(), c.end) << c.in;
    }
  }
}

// The texts can be compared after a round trip because the keys "i" and "s" are already in
// ascending order and whole doubles are written without a fraction.
TEST(DecoderTest, LargeValueAcrossManyReads) {
  Value big = Value::array();
  for (int i = 0; i < 5000; ++i) big.push_back({{"i", i}, {"s", std::string(20, 'x')}});
  std::string text = MustMarshal(big);
  // With no separator between the two values, bytes read ahead while finishing the first must be
  // kept for the next Decode.
  std::istringstream in(text + text);
  auto dec = StdCodec().NewDecoder(in);
  Value v;
  for (int k = 0; k < 2; ++k) {
    ASSERT_FALSE(dec->Decode(&v));
    EXPECT_EQ(MustMarshal(v), text);
  }
  EXPECT_EQ(dec->Decode(&v), errors::kEOF);
}

// Numbers arrive as strings with their digits as written. As doubles, 1.10 would lose its last
// zero and the 23-digit integer its low digits.
TEST(DecoderTest, UseNumberKeepsTheText) {
  std::istringstream in(R"({"a": 1.10, "b": -0, "c": 12345678901234567890123})");
  auto dec = StdCodec().NewDecoder(in);
  dec->UseNumber();
  Value v;
  ASSERT_FALSE(dec->Decode(&v));
  EXPECT_EQ(v["a"], "1.10");
  EXPECT_EQ(v["b"], "-0");
  EXPECT_EQ(v["c"], "12345678901234567890123");
}

TEST(DecoderTest, MoreStopsAtClosingBrackets) {
  std::istringstream in("  ]");
  auto dec = StdCodec().NewDecoder(in);
  EXPECT_FALSE(dec->More());
}

// Writes the fixed text "X", which is not valid JSON and so shows which codec answered. Unmarshal
// reports success and leaves the target alone.
class UpperCodec : public Codec {
 public:
  errors::Result<std::string> Marshal(const Value&) const override { return std::string("X"); }
  errors::Result<std::string> MarshalIndent(const Value& v, std::string_view,
                                            std::string_view) const override {
    return Marshal(v);
  }
  errors::Error Unmarshal(std::string_view, Value*) const override { return {}; }
  std::unique_ptr<Encoder> NewEncoder(std::ostream& out) const override {
    return StdCodec().NewEncoder(out);
  }
  std::unique_ptr<Decoder> NewDecoder(std::istream& in) const override {
    return StdCodec().NewDecoder(in);
  }
};

TEST(CodecTest, DefaultCodecCanBeReplaced) {
  EXPECT_EQ(&DefaultCodec(), &StdCodec());
  // Static, because the default codec is handed out by reference and must outlive this block.
  static const UpperCodec upper;
  SetDefaultCodec(upper);
  EXPECT_EQ(DefaultCodec().Marshal(1).value(), "X");
  // Without this, tests that run later in the same process would find the replacement as their
  // default.
  SetDefaultCodec(StdCodec());
  EXPECT_EQ(DefaultCodec().Marshal(1).value(), "1");
}

}  // namespace
}  // namespace gear::encoding::json
