/*
 * Parses signed 64-bit integers in one pass over the digits, then settles underscores, sign and
 * range. ParseInt64 strips the sign and prefix and builds an unsigned magnitude, skipping
 * underscores but noting them; underscoreOk rescans the text afterwards if there were some.
 * Failures go through numError, which quotes the original text with its sign and prefix.
 */
#include "support/parse_int.h"

#include <string>

#include "support/quote.h"

namespace support {

namespace {

// Setting bit 0x20 turns 'A'-'Z' into 'a'-'z'. Other characters may change too, so the result is
// meant for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

Error numError(std::string_view text, std::string_view why) {
  return Error("strconv.ParseInt: parsing " + Quote(text) + ": " + std::string(why));
}

// Whether the underscores in `s` stand only between digits, or between a base prefix and a
// digit.
bool underscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it, as in "0x_1F".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return numError(text, "invalid syntax");
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return numError(text, "invalid syntax");
  // Keeps the prefix for underscoreOk: for "0_7" the digits left in `s` are "_7", which it would
  // reject.
  const std::string_view unsigned_part = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A bare "0b" or "0x" is too short for a prefix and falls through to octal, where 'b' (11) or
    // 'x' (33) is no digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Accumulate as unsigned: the magnitude may be 2^63 for the most negative value.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  bool out_of_range = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return numError(text, "invalid syntax");
    }
    if (d >= base) return numError(text, "invalid syntax");
    // `cutoff` is the smallest n for which n * base overflows, 1844674407370955162 in base 10. The
    // comparison after the multiplication catches the remaining case, where adding d wraps.
    if (n >= cutoff) {
      out_of_range = true;
      break;
    }
    uint64_t n1 = n * base + d;
    if (n1 < n * base) {
      out_of_range = true;
      break;
    }
    n = n1;
  }
  // A number already out of range is reported as such, even if its underscores are misplaced.
  if (!out_of_range && underscores && !underscoreOk(unsigned_part)) {
    return numError(text, "invalid syntax");
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (out_of_range || (!neg && n >= kLimit) || (neg && n > kLimit)) {
    return numError(text, "value out of range");
  }
  // Negating in unsigned arithmetic handles 2^63: 0 - 2^63 wraps to 2^63, which converts to the
  // most negative value. Negating it as int64_t would overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace support
