#include "gear/logger/escape.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace gear::logger {
namespace {

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when s[i] does not begin one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
int Utf8SeqLen(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool NeedsWork(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7F; }

// Whether any of 8 bytes needs work, tested on the word at once (the common case is plain ASCII
// text, skipped 8 bytes per step).
bool WordNeedsWork(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t quote = has_zero(w ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero(w ^ (kOnes * '\\'));
  const std::uint64_t del = has_zero(w ^ (kOnes * 0x7F));
  return ((below_space | quote | backslash | del) != 0) || (w & kHigh) != 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!WordNeedsWork(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsWork(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int n = Utf8SeqLen(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c >= 0x80) {
          out.append("\\ufffd");
        } else {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof(esc));
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  out.append(tmp, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  out.append(tmp, r.ptr);
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  const double abs = std::fabs(v);
  const bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::scientific);
  std::size_t n = r.ptr - tmp;
  if (exp_form) {
    if (n >= 4 && tmp[n - 4] == 'e' && tmp[n - 3] == '-' && tmp[n - 2] == '0') {
      tmp[n - 2] = tmp[n - 1];  // "e-07" reads "e-7"
      --n;
    }
    out.append(tmp, n);
    return;
  }
  // Plain notation from the shortest digits: a fixed-format conversion would print every digit
  // of a large double's exact value (12345678901234567168 rather than 12345678901234567000).
  std::string_view sci(tmp, n);
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  const std::size_t exp_start = e_pos + (sci[e_pos + 1] == '+' ? 2 : 1);
  std::from_chars(sci.data() + exp_start, sci.data() + sci.size(), exp);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.' && nd < sizeof(digits)) digits[nd++] = c;
  }
  if (nd == 1 && digits[0] == '0') exp = 0;
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp) + 1 - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
  }
}

}  // namespace gear::logger
