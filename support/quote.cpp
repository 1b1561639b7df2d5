/*
 * Writes text in quoted form, one code point at a time. AppendQuoted decodes valid UTF-8 and
 * passes each code point to appendEscapedRune, which QuoteRune shares with another quote
 * character; bytes that are not valid UTF-8 bypass it and become \x escapes. IsPrint decides what
 * is copied unchanged, apart from the quote and the backslash.
 */
#include "support/quote.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "support/json_text.h"

namespace support {

namespace {

struct Range {
  char32_t lo, hi;
};

// IsPrint searches this by halves, so the ranges must be sorted and must not overlap; both ends
// are inclusive.
constexpr Range kNotPrintable[] = {
#include "support/print_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, padded with zeros: 0x85 with 4 digits gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool validRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must precede the IsPrint test, since the quote and the backslash are printable and would be
  // copied bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;  // U+00A0 and the soft hyphen are not printable
  }
  if (r > 0x10FFFF) return false;
  // Finds the first range that starts above r, so only the one before it can contain r.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      appendEscapedRune(out, c, '"');
      s.remove_prefix(1);
      continue;
    }
    size_t n = ValidUtf8Length(s);
    // Only one byte is consumed, so decoding resumes at the next: in "a\xc3z" the z survives.
    if (n == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      s.remove_prefix(1);
      continue;
    }
    // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 and 4; each later byte adds 6.
    char32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < n; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    appendEscapedRune(out, r, '"');
    s.remove_prefix(n);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  if (!validRune(r)) r = 0xFFFD;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace support
