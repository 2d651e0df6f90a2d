/*
 * Turns JSON values into text and back, for whole strings and for streams. Writing goes through
 * Encode, which runs a recursive Writer over the value and hands out the text only if all of it
 * could be written. Reading goes through Parser, which works on a view of the bytes at hand and
 * tells malformed input apart from input that merely stops too early. The stream decoder relies on
 * that difference: it keeps unread bytes in a buffer, and on an incomplete value reads more and
 * parses again from the value's start. The process-wide codec is an atomic pointer that falls back
 * to the standard codec while null.
 */
#include "gear/encoding/json/codec.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace gear::encoding::json {

namespace {

// Nesting deeper than this is refused on both sides: parsing and writing recurse, and a hostile
// input must not be able to exhaust a thread's stack.
constexpr int kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (storing its code point), or 0 when the
// byte does not begin one: overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  char32_t value;
  // The range allowed for the next continuation byte. Only the second byte of a sequence can be
  // held to a narrower one, so the loop resets it after each byte.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The last byte needed sits at i + need, so that index itself must be inside s.
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return need + 1;
}

// Does no checking of its own: the caller must pass a valid code point, which is why String
// replaces lone surrogates with U+FFFD first. For example U+00E9 takes the two-byte branch and
// gives C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- writing ----

// True for the bytes written as they are: printable ASCII other than the quote, the backslash and,
// when HTML escaping is on, "<", ">" and "&".
bool Plain(unsigned char c, bool escape_html) {
  // 0x7F passes this test too and is written raw, which JSON allows. Bytes from 0x80 up are held
  // back so that AppendString can check them as UTF-8.
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !escape_html || (c != '<' && c != '>' && c != '&');
}

// Appends s as a quoted JSON string. It cannot fail: bytes that are not valid UTF-8 are replaced,
// so the output is valid UTF-8 whatever s holds, provided out was so before.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, most of a text, are copied at once.
    std::size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]), escape_html)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (!escape_html) {
            out += static_cast<char>(c);
            break;
          }
          [[fallthrough]];
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript, so they are escaped for pages that embed it.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Writes the shortest digits that round-trip, then picks the notation by magnitude. On an error
// nothing has been appended to out.
errors::Error AppendDouble(std::string& out, double v) {
  // NaN and infinities must be turned away before the conversion: their text has no exponent, and
  // the code below relies on finding an 'e'.
  if (std::isnan(v)) return errors::Errorf("json: unsupported value: NaN");
  if (std::isinf(v)) return errors::Errorf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  // The shortest digits that read back to the same double, in exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc()) return errors::Errorf("json: cannot format number {}", v);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  double abs = std::fabs(v);
  // Zero is excluded by hand, or it would count as smaller than 1e-6 and be written in exponent
  // form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(sci);
    return {};
  }
  // Plain notation for ordinary magnitudes. The digits are placed by hand: a fixed-format
  // conversion would print every digit of a large double's exact value (12345678901234567168)
  // rather than the shortest ones (12345678901234567000).
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so "e+19" is read from after the sign and
  // "e-04" from the sign itself.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The significant digits without their point. The value is d.ddd times ten to the exp, so the
  // point belongs after digit number exp + 1.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (digits == "0") exp = 0;
  // For 1.5e-04 the digits are "15" and exp is -4, so three zeros follow "0." and the result is
  // 0.00015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    // The digits reach no further than the units place, so zeros fill the gap and no point is
    // written. 1.2345678901234567e+19 has 17 digits and needs 20 places, hence three zeros; 2e+00
    // comes out as 2.
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.2345e+03 puts four of them before it and gives 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return {};
}

// Appends one value to a string it does not own, recursing through arrays and objects. It also
// keeps only views of the prefix and indent, so all three must outlive it. After an error the
// string holds a partial text, which Encode throws away.
class Writer {
 public:
  Writer(std::string& out, bool escape_html, bool indented, std::string_view prefix,
         std::string_view indent)
      : out_(out), escape_html_(escape_html), indented_(indented), prefix_(prefix), indent_(indent) {}

  // The depth serves both as the recursion limit and as the number of indents for a line. The top
  // value is at 0 and each item is one deeper than its container.
  errors::Error Write(const Value& v, int depth) {
    if (depth > kMaxDepth) return errors::Errorf("json: exceeded max depth");
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return {};
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case Value::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        return {};
      case Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        return {};
      case Value::value_t::number_float:
        return AppendDouble(out_, v.get<double>());
      case Value::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>(), escape_html_);
        return {};
      case Value::value_t::array: {
        // Empty containers are settled early, so indented output has "[]" on one line rather than
        // a line break between the brackets.
        if (v.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        bool first = true;
        for (const Value& item : v) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          if (auto err = Write(item, depth + 1)) return err;
        }
        NewLine(depth);
        out_ += ']';
        return {};
      }
      case Value::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        // Members are written in the order the object stores them, with no sorting here, so a
        // record keeps its field order.
        for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          AppendString(out_, key, escape_html_);
          out_ += indented_ ? ": " : ":";
          if (auto err = Write(item, depth + 1)) return err;
        }
        NewLine(depth);
        out_ += '}';
        return {};
      }
      // Reached by kinds that have no JSON form, such as nlohmann's binary values.
      default:
        return errors::Errorf("json: unsupported type: {}", v.type_name());
    }
  }

 private:
  // Does nothing in compact mode, which lets Write call it without asking. The prefix is written
  // only after a line break, so the first line of a text never carries it.
  void NewLine(int depth) {
    if (!indented_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  bool escape_html_;
  bool indented_;
  std::string_view prefix_;
  std::string_view indent_;
};

errors::Result<std::string> Encode(const Value& v, bool escape_html, bool indented,
                                   std::string_view prefix, std::string_view indent) {
  // The text is built in a local string, so a failure halfway returns the error alone and no
  // fragment.
  std::string out;
  Writer writer(out, escape_html, indented, prefix, indent);
  if (auto err = writer.Write(v, 0)) return err;
  return out;
}

// ---- reading ----

// How a character is quoted in syntax error texts.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  // Works on single bytes, so a character outside ASCII shows up as its first byte only: U+00E9 is
  // reported as '\xc3'.
  return fmt::format("'\\x{:02x}'", c);
}

// Only kError comes with a text in the parser's error(). For kIncomplete each caller words its own
// message, as only it knows whether more input can come.
enum class ParseStatus { kOk, kIncomplete, kError };

// A recursive-descent reader of one JSON value. Strings are read the forgiving way (invalid
// UTF-8 and lone surrogate escapes become U+FFFD), objects come out with their keys in ascending
// byte order (a repeated key keeps its last value), numbers become doubles or, with use_number,
// strings holding the number's text. Running out of input is reported as kIncomplete so that a
// stream reader can fetch more; `final` says no more will come, which ends a trailing number.
class Parser {
 public:
  Parser(std::string_view in, bool final, bool use_number)
      : in_(in), final_(final), use_number_(use_number) {}

  // *out is assigned only on kOk. After any other result the parser cannot be resumed, since
  // half-built containers are lost; the caller starts a new one over the longer input.
  ParseStatus ParseValue(Value* out) {
    SkipSpace();
    return Value_(out, 0);
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  std::size_t pos() const { return pos_; }
  const errors::Error& error() const { return error_; }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  ParseStatus Fail(std::string text) {
    error_ = errors::New(text);
    return ParseStatus::kError;
  }
  // Quotes the byte at pos_, so it may be called only while pos_ is inside the input.
  ParseStatus Invalid(std::string_view where) {
    return Fail(fmt::format("invalid character {} {}",
                            QuoteChar(static_cast<unsigned char>(in_[pos_])), where));
  }

  // Picks the reader from the first byte, with no skipping of space: callers have done that.
  // Scalars leave the depth alone and containers add one, so the outermost container is at depth 1
  // and 1000 nested ones are accepted.
  ParseStatus Value_(Value* out, int depth) {
    if (pos_ >= in_.size()) return ParseStatus::kIncomplete;
    char c = in_[pos_];
    switch (c) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        ParseStatus st = String(&s);
        if (st == ParseStatus::kOk) *out = std::move(s);
        return st;
      }
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(nullptr), out);
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Invalid("looking for beginning of value");
    }
  }

  // Compares byte by byte so that "nu" at the end of the input is incomplete while "nux" is an
  // error. What comes after the word is left for the caller to judge.
  ParseStatus Literal(std::string_view word, Value v, Value* out) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (pos_ >= in_.size()) return ParseStatus::kIncomplete;
      if (in_[pos_] != word[k]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
      }
    }
    *out = std::move(v);
    return ParseStatus::kOk;
  }

  // True when the number may go on past the end of the input that is available now.
  bool AtEnd() const { return pos_ >= in_.size(); }

  // Walks the JSON number grammar first and converts afterwards, because from_chars alone would
  // accept forms that JSON forbids, such as "1." or "01".
  ParseStatus Number(Value* out) {
    std::size_t start = pos_;
    if (in_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return ParseStatus::kIncomplete;
      if (!IsDigit(in_[pos_])) return Invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the number read is 0, and Unmarshal then
    // refuses the "1" as a character after the top-level value.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    // With more input possible, "12" at the end of the buffer may be the start of "123", so the
    // number cannot be closed yet. Once final_ is set it is complete as it stands.
    if (AtEnd() && !final_) return ParseStatus::kIncomplete;
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      // Incomplete even when final_ is set, since "1." is not a number without a further digit.
      // The same holds after a bare minus, an "e" or an exponent sign.
      if (AtEnd()) return ParseStatus::kIncomplete;
      if (!IsDigit(in_[pos_])) return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
      if (AtEnd() && !final_) return ParseStatus::kIncomplete;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return ParseStatus::kIncomplete;
      if (in_[pos_] == '+' || in_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return ParseStatus::kIncomplete;
      }
      if (!IsDigit(in_[pos_])) return Invalid("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
      if (AtEnd() && !final_) return ParseStatus::kIncomplete;
    }
    std::string_view text = in_.substr(start, pos_ - start);
    if (use_number_) {
      *out = std::string(text);
      return ParseStatus::kOk;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no double to stand for it.
      if (!Overflows(text)) {
        // On an out-of-range result from_chars leaves v unchanged, so the sign is taken from the
        // text: "-1e-400" reads as -0.0.
        v = text.front() == '-' ? -0.0 : 0.0;
      } else {
        return Fail(fmt::format("json: cannot unmarshal number {} into a double", text));
      }
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return Fail(fmt::format("json: cannot unmarshal number {} into a double", text));
    }
    *out = v;
    return ParseStatus::kOk;
  }

  // For a number out of the double range: whether it is too large rather than too small, from
  // the decimal position of its first significant digit.
  static bool Overflows(std::string_view text) {
    std::size_t i = text.front() == '-' ? 1 : 0;
    // Becomes the power of ten for which the number is 0.d times that power, with d starting at
    // the first non-zero digit. "123" gives 3 and "0.00123" gives -2.
    long magnitude = 0;
    bool significant = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (significant || text[i] != '0') {
        significant = true;
        ++magnitude;
      }
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i) {
        // Once a non-zero digit has been seen, further fraction digits do not move its position.
        if (significant) continue;
        if (text[i] == '0') {
          --magnitude;
        } else {
          significant = true;
        }
      }
    }
    long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool negative = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      for (; i < text.size(); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 1L << 40);
      if (negative) exp = -exp;
    }
    // Only the sign is needed, since the number is already known to be out of range. "1e400" gives
    // 1 + 400 and is too large; "0.001e-400" gives -2 - 400 and is too small.
    return magnitude + exp > 0;
  }

  // Reads exactly four hex digits from pos_ and leaves pos_ just after them. A lone surrogate is
  // no error at this level; String decides what becomes of it.
  ParseStatus Hex4(char32_t* out) {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (AtEnd()) return ParseStatus::kIncomplete;
      char c = in_[pos_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Invalid("in \\u hexadecimal character escape");
      }
      v = (v << 4) | static_cast<char32_t>(d);
    }
    *out = v;
    return ParseStatus::kOk;
  }

  // At the opening quote.
  ParseStatus String(std::string* out) {
    ++pos_;
    while (true) {
      if (AtEnd()) return ParseStatus::kIncomplete;
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return ParseStatus::kOk;
      }
      // Raw control characters must be escaped in JSON, so even a tab or a line break inside the
      // quotes is refused.
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return ParseStatus::kIncomplete;
        char e = in_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            *out += e;
            break;
          case 'b':
            *out += '\b';
            break;
          case 'f':
            *out += '\f';
            break;
          case 'n':
            *out += '\n';
            break;
          case 'r':
            *out += '\r';
            break;
          case 't':
            *out += '\t';
            break;
          case 'u': {
            ++pos_;
            char32_t cp = 0;
            if (auto st = Hex4(&cp); st != ParseStatus::kOk) return st;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate counts only when a low one follows; otherwise it is U+FFFD and
              // whatever follows is read on its own.
              if (AtEnd() || (in_[pos_] == '\\' && pos_ + 1 >= in_.size())) {
                return ParseStatus::kIncomplete;
              }
              if (in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                char32_t lo = 0;
                if (auto st = Hex4(&lo); st != ParseStatus::kOk) return st;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  cp = 0xFFFD;
                  pos_ = save;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            AppendUtf8(*out, cp);
            continue;  // pos_ is already past the escape
          }
          default:
            return Invalid("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      char32_t cp = 0;
      std::size_t n = DecodeUtf8(in_, pos_, &cp);
      if (n == 0) {
        // A sequence cut by the end of what has arrived so far may still complete.
        if (!final_ && in_.size() - pos_ < 4) return ParseStatus::kIncomplete;
        // One replacement for each bad byte, with reading resumed at the very next one.
        AppendUtf8(*out, 0xFFFD);
        ++pos_;
      } else {
        out->append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Starts at the opening bracket. The check for "]" stands only before the first item, so in
  // "[1,]" the bracket after the comma reaches Value_ and is refused as the start of a value.
  ParseStatus Array(Value* out, int depth) {
    if (depth > kMaxDepth) return Fail("json: exceeded max depth");
    ++pos_;
    Value arr = Value::array();
    SkipSpace();
    if (AtEnd()) return ParseStatus::kIncomplete;
    if (in_[pos_] == ']') {
      ++pos_;
      *out = std::move(arr);
      return ParseStatus::kOk;
    }
    while (true) {
      Value item;
      if (auto st = Value_(&item, depth); st != ParseStatus::kOk) return st;
      arr.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return ParseStatus::kIncomplete;
      if (in_[pos_] == ']') {
        ++pos_;
        *out = std::move(arr);
        return ParseStatus::kOk;
      }
      if (in_[pos_] != ',') return Invalid("after array element");
      ++pos_;
      SkipSpace();
    }
  }

  ParseStatus Object(Value* out, int depth) {
    if (depth > kMaxDepth) return Fail("json: exceeded max depth");
    ++pos_;
    // Members are collected in input order first; sorting and dropping repeats wait until the
    // closing brace has been seen.
    std::vector<std::pair<std::string, Value>> members;
    SkipSpace();
    if (AtEnd()) return ParseStatus::kIncomplete;
    if (in_[pos_] != '}') {
      while (true) {
        if (AtEnd()) return ParseStatus::kIncomplete;
        // Also refuses a trailing comma: in {"a":1,} the brace stands where a key must begin.
        if (in_[pos_] != '"') return Invalid("looking for beginning of object key string");
        std::string key;
        if (auto st = String(&key); st != ParseStatus::kOk) return st;
        SkipSpace();
        if (AtEnd()) return ParseStatus::kIncomplete;
        if (in_[pos_] != ':') return Invalid("after object key");
        ++pos_;
        SkipSpace();
        Value item;
        if (auto st = Value_(&item, depth); st != ParseStatus::kOk) return st;
        members.emplace_back(std::move(key), std::move(item));
        SkipSpace();
        if (AtEnd()) return ParseStatus::kIncomplete;
        if (in_[pos_] == '}') break;
        if (in_[pos_] != ',') return Invalid("after object key:value pair");
        ++pos_;
        SkipSpace();
      }
    }
    // Steps over the closing brace, where both the empty object and the loop's break leave pos_.
    ++pos_;
    // Keys in ascending byte order; for a repeated key the last value wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Value obj = Value::object();
    auto& map = obj.get_ref<Value::object_t&>();
    map.reserve(members.size());
    // The stable sort keeps equal keys in input order, so skipping a member whose neighbour has
    // the same key leaves the last one. {"b":1,"a":2,"b":3} comes out as a:2, b:3.
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k + 1 < members.size() && members[k].first == members[k + 1].first) continue;
      // emplace_back appends without the linear search for an existing key that ordered_map's
      // emplace makes, which is sound only because repeats were skipped above.
      map.emplace_back(std::move(members[k].first), std::move(members[k].second));
    }
    *out = std::move(obj);
    return ParseStatus::kOk;
  }

  // A view, not a copy: the bytes must stay in place for as long as the parser is used.
  std::string_view in_;
  bool final_;
  bool use_number_;
  std::size_t pos_ = 0;
  errors::Error error_;
};

// ---- streams ----

class StdEncoder : public Encoder {
 public:
  explicit StdEncoder(std::ostream& out) : out_(out) {}

  errors::Error Encode(const Value& v) override {
    // With both strings empty the output is compact, unlike MarshalIndent, which breaks lines even
    // then.
    bool indented = !prefix_.empty() || !indent_.empty();
    // The qualifier is needed because the member Encode hides the free function of the same name.
    auto text = json::Encode(v, escape_html_, indented, prefix_, indent_);
    if (!text.ok()) return text.err();
    // One write per value, so that a value is never left half-written by a failed encode.
    text->push_back('\n');
    out_.write(text->data(), static_cast<std::streamsize>(text->size()));
    if (!out_) return errors::Errorf("json: write failed");
    return {};
  }
  void SetEscapeHTML(bool on) override { escape_html_ = on; }
  void SetIndent(std::string_view prefix, std::string_view indent) override {
    // Copied, since the settings are used by later Encode calls when the caller's text may be
    // gone.
    prefix_ = std::string(prefix);
    indent_ = std::string(indent);
  }

 private:
  std::ostream& out_;
  bool escape_html_ = true;
  std::string prefix_;
  std::string indent_;
};

// Keeps bytes read but not yet decoded in buf_ from start_ on. Since it reads ahead, the stream's
// own position may be past the last value returned; Buffered gives the difference.
class StdDecoder : public Decoder {
 public:
  explicit StdDecoder(std::istream& in) : in_(in) {}

  std::string Buffered() const override { return buf_.substr(start_); }

  errors::Error Decode(Value* out) override {
    if (err_) return err_;
    while (true) {
      // Taken afresh on each pass, because Fill can move the buffer's storage. Nothing of an
      // incomplete parse is kept, so the value is read again from its first byte.
      std::string_view rest = std::string_view(buf_).substr(start_);
      Parser parser(rest, eof_, use_number_);
      parser.SkipSpace();
      // Only space was left and the stream has ended, so this is a clean end rather than a cut
      // value. The result is not stored in err_, but eof_ stays set and a later call comes here
      // again.
      if (parser.pos() == rest.size() && eof_) {
        Consume(parser.pos());
        return errors::kEOF;
      }
      Value v;
      switch (parser.ParseValue(&v)) {
        case ParseStatus::kOk:
          Consume(parser.pos());
          *out = std::move(v);
          return {};
        case ParseStatus::kError:
          // The stream has lost its framing: every later call reports the same error.
          err_ = parser.error();
          return err_;
        case ParseStatus::kIncomplete:
          if (eof_) {
            err_ = errors::Errorf("unexpected EOF");
            return err_;
          }
          Fill();
          break;
      }
    }
  }

  void DisallowUnknownFields() override {}

  // Skips space and looks at the next byte without consuming it, reading from the stream, and
  // possibly blocking, when the buffer has nothing else. A closing bracket or brace counts as no
  // further value.
  bool More() override {
    while (true) {
      while (start_ < buf_.size() && (buf_[start_] == ' ' || buf_[start_] == '\t' ||
                                      buf_[start_] == '\n' || buf_[start_] == '\r')) {
        ++start_;
      }
      if (start_ < buf_.size()) return buf_[start_] != ']' && buf_[start_] != '}';
      if (eof_) return false;
      Fill();
    }
  }

  void UseNumber() override { use_number_ = true; }

 private:
  // Reads at least one byte (blocking) and then whatever else is already available, so that a
  // value that has fully arrived on a pipe is decoded without waiting for more.
  void Fill() {
    // Works on the stream buffer directly, so the end of input is recorded in eof_ and the
    // stream's own state flags are not set.
    std::streambuf* sb = in_.rdbuf();
    auto first = sb ? sb->sbumpc() : std::char_traits<char>::eof();
    if (first == std::char_traits<char>::eof()) {
      eof_ = true;
      return;
    }
    buf_ += std::char_traits<char>::to_char_type(first);
    std::streamsize avail = sb->in_avail();
    if (avail > 0) {
      std::size_t old = buf_.size();
      // Caps one read at 65536 bytes, however much the stream says is available.
      std::size_t want = static_cast<std::size_t>(std::min<std::streamsize>(avail, 1 << 16));
      buf_.resize(old + want);
      std::streamsize got = sb->sgetn(buf_.data() + old, static_cast<std::streamsize>(want));
      // The buffer was grown for the full request, so it is cut back to what really arrived.
      buf_.resize(old + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    }
  }

  // May erase the front of buf_, which ends the use of any view into it. Decode therefore calls it
  // only when parsing is over and the value owns its own strings.
  void Consume(std::size_t n) {
    start_ += n;
    // Drop consumed bytes once they dominate the buffer, keeping memory bounded by one value.
    if (start_ > 4096 && start_ * 2 > buf_.size()) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }

  std::istream& in_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
  bool use_number_ = false;
  errors::Error err_;
};

// Has no fields, and each call builds its own writer or parser, so one instance can serve many
// threads.
class StdCodecImpl : public Codec {
 public:
  errors::Result<std::string> Marshal(const Value& v) const override {
    // HTML escaping is fixed to on here; only an Encoder can switch it off.
    return Encode(v, true, false, {}, {});
  }
  errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                            std::string_view indent) const override {
    return Encode(v, true, true, prefix, indent);
  }
  errors::Error Unmarshal(std::string_view data, Value* out) const override {
    // The data is all there is, so the parser runs as final and a number may end at the last byte.
    Parser parser(data, true, false);
    Value v;
    switch (parser.ParseValue(&v)) {
      case ParseStatus::kIncomplete:
        return errors::Errorf("unexpected end of JSON input");
      case ParseStatus::kError:
        return parser.error();
      case ParseStatus::kOk:
        break;
    }
    parser.SkipSpace();
    // Space may follow the value but nothing else, so "1 2" is refused. *out is still untouched at
    // this point.
    if (parser.pos() != data.size()) {
      return errors::Errorf("invalid character {} after top-level value",
                            QuoteChar(static_cast<unsigned char>(data[parser.pos()])));
    }
    *out = std::move(v);
    return {};
  }
  std::unique_ptr<Encoder> NewEncoder(std::ostream& out) const override {
    return std::make_unique<StdEncoder>(out);
  }
  std::unique_ptr<Decoder> NewDecoder(std::istream& in) const override {
    return std::make_unique<StdDecoder>(in);
  }
};

// Null stands for the standard codec. Being set by a constant, it is ready before any code runs at
// start-up.
std::atomic<const Codec*> default_codec{nullptr};

}  // namespace

const Codec& StdCodec() {
  // Never destroyed: detached tasks (log delivery after its writer's close timed out) may still
  // encode while the process exits.
  static const StdCodecImpl* codec = new StdCodecImpl;
  return *codec;
}

const Codec& DefaultCodec() {
  // Acquire pairs with the release in SetDefaultCodec, so a thread that sees the new pointer also
  // sees the codec fully built.
  const Codec* codec = default_codec.load(std::memory_order_acquire);
  return codec ? *codec : StdCodec();
}

// Only the address is kept, so the codec must live for as long as anyone may still use it.
void SetDefaultCodec(const Codec& codec) { default_codec.store(&codec, std::memory_order_release); }

}  // namespace gear::encoding::json
