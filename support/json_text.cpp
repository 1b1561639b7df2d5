#include "support/json_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace support {

size_t ValidUtf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Whether none of the 8 bytes at `p` needs more than copying: each is printable ASCII other than
// the ones escaped ('"', '\\', '<', '>', '&'). Tells most text apart 8 bytes at a time; may say
// false for plain bytes now and then (a borrow between bytes), never true for others.
bool plain8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  const auto has = [&](unsigned char c) {
    const uint64_t x = v ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  const uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | below_space | has('"') | has('\\') | has('<') | has('>') | has('&')) == 0;
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at `p` that needs more than copying: below 0x20, from 0x80 on
// (both below 0x20 as signed bytes), or one of the escaped '"', '\\', '<', '>', '&'.
uint32_t special16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_or_si128(is('"'), is('\\'))),
      _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
#endif

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonEscaped(out, s);
  out.push_back('"');
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has SSE2 (every x86-64 does), straight to the
    // first one that needs more than copying.
    while (i + 16 <= s.size()) {
      if (const uint32_t m = special16(s.data() + i); m != 0) {
        i += static_cast<size_t>(std::countr_zero(m));
        break;
      }
      i += 16;
    }
#endif
    while (i + 8 <= s.size() && plain8(s.data() + i)) i += 8;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUtf8Length(s.substr(i));
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append((static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush(i);
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back to v, as "d.ddde[+-]XX"; then laid out the way Go's
  // strconv does for the format encoding/json picks. (Fixed notation from to_chars would print
  // the exact binary value of large numbers, where Go pads the shortest digits with zeros.)
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (negative) out.push_back('-');

  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int ae = exp10 < 0 ? -exp10 : exp10;
    // Go writes at least two exponent digits, and encoding/json then trims "e-07" to "e-7".
    if (ae < 10 && exp10 >= 0) out.push_back('0');
    out.append(std::to_string(ae));
    return;
  }
  int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits, 0, exp10 + 1);
    out.push_back('.');
    out.append(digits, exp10 + 1);
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr - buf);
}

void AppendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr - buf);
}

}  // namespace support
