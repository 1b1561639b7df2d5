/*
 * Converts duration text to a signed nanosecond count and back. Parsing consumes the view from the
 * front, one number and unit per round, and sums the parts as an unsigned magnitude; the sign is
 * applied last. Formatting works the other way round, filling a buffer from its end with the unit,
 * the fraction and then the whole part, so the digits need no reversing.
 */
#include "support/duration.h"

#include <cstdint>
#include <optional>

namespace support {

namespace {

// One more than the largest int64_t, because the negative range reaches -2^63. ParseDuration
// narrows the limit by one for positive results at its end.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Go's time package quotes the offending text with every byte outside printable ASCII as \xNN,
// a plainer form than strconv's.
std::string quoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, and the
  // shift below would give a bad index into kHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + quoteForTime(orig));
}

// Leading decimal digits; nothing on overflow beyond 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so x * 10 + 9 still fits in 64 bits and the exact test after it
    // cannot be fooled by wrap-around.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits as a value and its scale; digits past what fits are dropped, not an
// error, as they cannot change the nanosecond result.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps consuming digits without touching x or scale, so the two still match and the caller
    // finds the unit next.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  // The 64-bit operand is needed: 60 * 1000000000 does not fit in a 32-bit int.
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may go without a unit; "00" falls through to the loop and fails for its
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    size_t before = s.size();
    auto v = leadingInt(s);
    if (!v) return invalid(orig);
    // Digits on one side of the point are enough: "1.s" and ".5s" both pass.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t frac_before = s.size();
      leadingFraction(s, f, scale);
      post = frac_before != s.size();
    }
    if (!pre && !post) return invalid(orig);  // "." or ".s"
    // The unit is everything up to the next digit or point, so "1hm" is looked up as "hm" and
    // rejected, not read as "h" followed by "m".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + quoteForTime(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = unitNanos(u);
    if (!unit) {
      return Error("time: unknown unit " + quoteForTime(u) + " in duration " + quoteForTime(orig));
    }
    // Dividing avoids an overflowing product. For hours the quotient is 2562047, so "3000000h"
    // stops here.
    if (*v > kMaxMagnitude / *unit) return invalid(orig);
    uint64_t value = *v * *unit;
    // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. The cast cuts
    // off anything below a nanosecond.
    if (f > 0) {
      // Float arithmetic here is what Go does; it keeps e.g. "1.5h" exact.
      value += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (value > kMaxMagnitude) return invalid(orig);
    }
    total += value;
    if (total > kMaxMagnitude) return invalid(orig);
  }
  // Unsigned negation also covers a total of exactly 2^63, which becomes the smallest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec before `w` without trailing zeros (and without the point
// when it is all zeros); returns v / 10^prec.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right. With v = 1500 and prec = 3, two zeros
  // are skipped, ".5" is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes. No terminator is stored; the
  // length comes from w.
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the conversion keeps the smallest int64_t defined, whose magnitude has no
  // signed form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, since the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    // Tests all the minutes left, not the remainder, so 3600 s still prints its zero minutes:
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace support
