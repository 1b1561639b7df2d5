/*
 * Parses, prints, compares and scales resource quantities such as "1500m" or "1.5Gi" without
 * floating point, apart from one approximate conversion. A value is mantissa_ × 10^scale_ plus the
 * format it was written in, and fromParts normalizes it so that the mantissa has no trailing
 * decimal zeros. Parse keeps short decimal inputs exactly and sends the others through digit
 * strings, rounding up to nano-units and capping at 2^63-1. String picks the suffix again from the
 * value and format, and the JSON methods go through String and Parse, so they follow the same
 * rules.
 */
#include "kube/meta/quantity.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/json_text.h"

namespace kube {
namespace {

__extension__ using Int128 = __int128;

// Only error text: Parse scans by hand, so editing this pattern does not change what is accepted.
constexpr std::string_view kErrFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// The same limit as digits, so that Parse can compare digit strings that may be too long for an
// integer.
constexpr std::string_view kMaxInt64Text = "9223372036854775807";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the digits backwards from the end of the buffer. An Int128 has at most 39 digits and a
// sign, which 48 bytes hold.
std::string toDecimal(Int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // The magnitude of every value held here is far below 2^127, so negation is safe.
  if (negative) v = -v;
  char buf[48];
  int i = sizeof(buf);
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  if (negative) buf[--i] = '-';
  return std::string(buf + i, sizeof(buf) - i);
}

// 10^n for 0 <= n <= 38; the caller keeps n in range.
Int128 pow10(int n) {
  Int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Number of decimal digits of a positive magnitude.
int digitCount(Int128 v) {
  // The do-while counts a digit before dividing, so even 0 has one digit.
  int n = 0;
  do {
    ++n;
    v /= 10;
  } while (v != 0);
  return n;
}

// Multiplies a digit string (most significant first) by two.
void doubleDigits(std::string& digits) {
  int carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    int d = (digits[i] - '0') * 2 + carry;
    digits[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  if (carry != 0) digits.insert(digits.begin(), static_cast<char>('0' + carry));
}

// Adds one to a digit string: nines turn to zeros until another digit takes the carry, so "129"
// becomes "130". If all were nines a leading 1 is added, "99" to "100".
void incrementDigits(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// A string of zeros becomes empty, which Parse uses as its test for a zero value.
void stripLeadingZeros(std::string& digits) {
  size_t nz = digits.find_first_not_of('0');
  digits.erase(0, nz == std::string::npos ? digits.size() : nz);
}

// A parsed suffix: the number is multiplied by base^exponent, and format records the notation for
// printing.
struct Suffix {
  int base = 10;
  int64_t exponent = 0;
  Quantity::Format format = Quantity::Format::DecimalSI;
};

// Looks for an exact, case-sensitive table entry first, then for the exponent form. "E" alone
// therefore means 10^18, while "E3" means 10^3. Returns false, leaving out untouched, when neither
// fits.
bool interpretSuffix(std::string_view s, Suffix& out) {
  struct Entry {
    std::string_view text;
    int base;
    int exponent;
  };
  static constexpr Entry kTable[] = {
      {"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3}, {"", 10, 0},   {"k", 10, 3},  {"M", 10, 6},
      {"G", 10, 9},  {"T", 10, 12}, {"P", 10, 15}, {"E", 10, 18}, {"Ki", 2, 10}, {"Mi", 2, 20},
      {"Gi", 2, 30}, {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60},
  };
  for (const Entry& e : kTable) {
    if (s == e.text) {
      out = {e.base, e.exponent,
             e.base == 2 ? Quantity::Format::BinarySI : Quantity::Format::DecimalSI};
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view n = s.substr(1);
    bool negative = false;
    if (n[0] == '+' || n[0] == '-') {
      negative = n[0] == '-';
      n.remove_prefix(1);
    }
    // At most ten digits are read, so v cannot overflow int64 before the int32 range test below. A
    // sign without digits, as in "e+", is refused here.
    if (n.empty() || n.size() > 10) return false;
    int64_t v = 0;
    for (char c : n) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > std::numeric_limits<int32_t>::max()) return false;
    out = {10, negative ? -v : v, Quantity::Format::DecimalExponent};
    return true;
  }
  return false;
}

}  // namespace

// Stores the parts and normalizes them. The other code here relies on this, so new values should
// be built through it.
Quantity Quantity::fromParts(Int128 mantissa, int64_t scale, Format format) {
  Quantity q;
  q.mantissa_ = mantissa;
  q.scale_ = scale;
  q.format_ = format;
  q.normalize();
  return q;
}

Quantity::Quantity(int64_t value, int32_t scale, Format format) {
  *this = fromParts(value, scale, format);
}

void Quantity::normalize() {
  // Zero must be handled first, since 0 % 10 is always 0 and the loop below would not end. Its
  // scale is fixed at 0.
  if (mantissa_ == 0) {
    scale_ = 0;
    return;
  }
  // Moves trailing zeros into the scale without changing the value: 1500 at scale -3 becomes 15 at
  // scale -1.
  while (mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    ++scale_;
  }
}

// Splits the text into sign, digits and suffix, then takes the exact short path or the
// digit-string path. The sign is set aside until the end, so rounding and capping work on the
// magnitude.
support::Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return support::Error(std::string(kErrFormatWrong));
  if (text == "0") return Quantity();

  // sign, integer digits, fraction digits, suffix.
  size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  size_t int_start = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  std::string_view int_part = text.substr(int_start, pos - int_start);
  std::string_view frac_part;
  if (pos < text.size() && text[pos] == '.') {
    size_t frac_start = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    frac_part = text.substr(frac_start, pos - frac_start);
  }
  std::string_view suffix_text = text.substr(pos);
  // The suffix is letters of "eEinumkKMGTP", then an optional sign and digits.
  {
    size_t i = 0;
    while (i < suffix_text.size() &&
           std::string_view("eEinumkKMGTP").find(suffix_text[i]) != std::string_view::npos)
      ++i;
    if (i < suffix_text.size() && (suffix_text[i] == '+' || suffix_text[i] == '-')) ++i;
    while (i < suffix_text.size() && isDigit(suffix_text[i])) ++i;
    // Leftover characters mean a malformed quantity, as in "1.2.3". A suffix made of permitted
    // letters but unknown, such as "Kk", passes here and gets the suffix error instead.
    if (i != suffix_text.size()) return support::Error(std::string(kErrFormatWrong));
  }
  Suffix suffix;
  if (!interpretSuffix(suffix_text, suffix)) return support::Error(std::string(kErrSuffix));

  std::string num(int_part);
  stripLeadingZeros(num);
  if (num.empty()) num = "0";
  const std::string_view denom = frac_part;
  const int64_t denom_len = static_cast<int64_t>(denom.size());

  if (suffix.base == 10) {
    // Short mantissas are kept exactly, at any exponent not finer than nano-units.
    int64_t scale = suffix.exponent - denom_len;
    if (static_cast<int64_t>(num.size()) + denom_len <= 18 && scale >= -9) {
      Int128 m = 0;
      for (char c : num) m = m * 10 + (c - '0');
      for (char c : denom) m = m * 10 + (c - '0');
      return fromParts(negative ? -m : m, scale, suffix.format);
    }
  }

  // Everything else: the exact decimal digits, rounded up to nano-units and capped at 2^63-1.
  std::string digits = num;
  digits.append(denom);
  int64_t scale = -denom_len;
  if (suffix.base == 10) {
    scale += suffix.exponent;
  } else {
    // A binary suffix is multiplied into the digits while the decimal point stays in scale.
    // "1.5Gi" starts as "15" at scale -1 and, doubled 30 times, becomes "16106127360" at the same
    // scale, which is 1610612736.
    for (int64_t i = 0; i < suffix.exponent; ++i) doubleDigits(digits);
  }
  stripLeadingZeros(digits);
  if (digits.empty()) return Quantity(0, 0, suffix.format);
  if (scale < -9) {
    // The number of digits finer than a nano-unit. For "0.0000000001" the digits are "1" at scale
    // -10, so one digit is dropped, and rounding up gives 1 nano-unit.
    const uint64_t drop = static_cast<uint64_t>(-9 - scale);
    bool inexact;
    if (drop >= digits.size()) {
      inexact = true;  // digits is non-zero: the value is below one nano-unit
      digits = "0";
    } else {
      std::string_view dropped = std::string_view(digits).substr(digits.size() - drop);
      inexact = dropped.find_first_not_of('0') != std::string_view::npos;
      digits.resize(digits.size() - drop);
    }
    // Any non-zero dropped digit rounds the magnitude up, so negative values move away from zero.
    if (inexact) incrementDigits(digits);
    stripLeadingZeros(digits);
    scale = -9;
  }
  // Compare with 2^63-1: integer part first, then any fraction.
  bool capped;
  if (scale >= 0) {
    // Comparing lengths first avoids building a huge string of zeros when the exponent is large;
    // the padded text is made only when it has exactly 19 digits.
    const int64_t int_len = static_cast<int64_t>(digits.size()) + scale;
    if (int_len != static_cast<int64_t>(kMaxInt64Text.size())) {
      capped = int_len > static_cast<int64_t>(kMaxInt64Text.size());
    } else {
      std::string whole = digits + std::string(static_cast<size_t>(scale), '0');
      // Strings of digits of equal length order the same way as their numbers. "8Ei" is
      // 9223372036854775808, one above the limit, so it is capped.
      capped = whole > kMaxInt64Text;
    }
  } else {
    const size_t frac_len = static_cast<size_t>(-scale);
    std::string whole = digits.size() > frac_len ? digits.substr(0, digits.size() - frac_len) : "";
    std::string_view frac = std::string_view(digits).substr(
        digits.size() > frac_len ? digits.size() - frac_len : 0);
    if (whole.size() != kMaxInt64Text.size()) {
      capped = whole.size() > kMaxInt64Text.size();
    } else {
      // A whole part equal to the limit still exceeds it when any fraction digit is non-zero.
      capped = whole > kMaxInt64Text ||
               (whole == kMaxInt64Text && frac.find_first_not_of('0') != std::string_view::npos);
    }
  }
  Int128 m = 0;
  if (capped) {
    m = kMaxInt64;
    scale = 0;
  } else {
    if (digits.size() > 30) return support::Error(std::string(kErrNumeric));  // unreachable
    for (char c : digits) m = m * 10 + (c - '0');
  }
  return fromParts(negative ? -m : m, scale, suffix.format);
}

// The output need not repeat the input's spelling. "1.5Gi" holds 1610612736, which divides by 1024
// twice to 1536 and prints as "1536Mi". "0.1Gi" is not a whole number, so it falls back to decimal
// and prints as "107374182400m".
std::string Quantity::String() const {
  if (mantissa_ == 0) return "0";
  Format format = format_;
  Int128 whole = 0;
  if (format == Format::BinarySI) {
    // Binary suffixes only for whole values of at least 1024 that fit the arithmetic here.
    bool fits = scale_ >= 0 && scale_ <= 36 &&
                digitCount(mantissa_ < 0 ? -mantissa_ : mantissa_) + scale_ <= 37;
    // The limits in fits keep the product below 10^37, within Int128, and the exponent within the
    // range pow10 accepts.
    if (fits) whole = mantissa_ * pow10(static_cast<int>(scale_));
    if (!fits || (whole > -1024 && whole < 1024)) format = Format::DecimalSI;
  }
  if (format == Format::BinarySI) {
    int exp = 0;
    // Stops at the largest suffix that divides evenly, and at six steps because the suffix table
    // ends with "Ei".
    while (exp < 6 && whole % 1024 == 0) {
      whole /= 1024;
      ++exp;
    }
    static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return toDecimal(whole) + std::string(kBinary[exp]);
  }
  // Decimal: the exponent brought down to a multiple of three.
  Int128 amount = mantissa_;
  int64_t exponent = scale_;
  // C++ remainders keep the sign of the dividend, hence two cases for each step. 15 at scale -1
  // has remainder -1 and becomes 1500 at exponent -3, printed as "1500m".
  switch (exponent % 3) {
    case 1:
    case -2:
      amount *= 10;
      exponent -= 1;
      break;
    case 2:
    case -1:
      amount *= 100;
      exponent -= 2;
      break;
    default: break;
  }
  std::string out = toDecimal(amount);
  if (format == Format::DecimalSI && exponent >= -9 && exponent <= 18) {
    static constexpr std::string_view kDecimal[] = {"n", "u", "m", "",  "k",
                                                    "M", "G", "T", "P", "E"};
    // Maps exponents -9 to 18 in steps of three to indexes 0 to 9; exponent 0 lands on the empty
    // text at index 3.
    out.append(kDecimal[(exponent + 9) / 3]);
  } else if (exponent != 0) {
    // Beyond the SI prefixes a decimal quantity keeps its value in exponent form.
    out.push_back('e');
    out.append(std::to_string(exponent));
  }
  return out;
}

// The value in units of 10^scale, with fractions rounded away from zero and results saturated to
// the int64 range. For "1500m", scale 0 gives 2 and scale -3 gives 1500.
int64_t Quantity::ScaledValue(int32_t scale) const {
  if (mantissa_ == 0) return 0;
  const bool negative = mantissa_ < 0;
  const Int128 magnitude = negative ? -mantissa_ : mantissa_;
  const int64_t diff = scale_ - scale;
  Int128 result;
  if (diff >= 0) {
    // More than 19 digits cannot fit int64, so the multiplication, which might overflow Int128, is
    // skipped.
    if (digitCount(magnitude) + diff > 19) {
      result = static_cast<Int128>(kMaxInt64) + 1;  // saturates below
    } else {
      result = magnitude * pow10(static_cast<int>(diff));
    }
  } else if (-diff > 37) {
    result = 1;  // a non-zero value below one unit rounds up to one
  } else {
    const Int128 divisor = pow10(static_cast<int>(-diff));
    result = magnitude / divisor + (magnitude % divisor != 0 ? 1 : 0);
  }
  // A magnitude of 2^63 or more saturates; for a negative value the result is the int64 minimum.
  if (result > kMaxInt64) return negative ? std::numeric_limits<int64_t>::min() : kMaxInt64;
  return static_cast<int64_t>(negative ? -result : result);
}

double Quantity::AsApproximateFloat64() const {
  // A very large scale makes the power infinite. Zero still gives 0, because normalize sets its
  // scale to 0.
  return static_cast<double>(mantissa_) * std::pow(10.0, static_cast<double>(scale_));
}

// Compares values only, so "1Ki" equals "1024" whatever their formats. It never brings both sides
// to one scale, which could overflow for distant exponents.
int Quantity::Cmp(const Quantity& other) const {
  if (Sign() != other.Sign()) return Sign() < other.Sign() ? -1 : 1;
  if (Sign() == 0) return 0;
  Int128 a = mantissa_ < 0 ? -mantissa_ : mantissa_;
  Int128 b = other.mantissa_ < 0 ? -other.mantissa_ : other.mantissa_;
  // Position of the leading digit decides first, then the digits themselves.
  int64_t lead_a = digitCount(a) + scale_;
  int64_t lead_b = digitCount(b) + other.scale_;
  int magnitude_cmp;
  if (lead_a != lead_b) {
    magnitude_cmp = lead_a < lead_b ? -1 : 1;
  } else {
    // Padding on the right lines up the leading digits, so text order is numeric order. For 1.5
    // against 2, "15" meets "20" and is smaller.
    std::string da = toDecimal(a), db = toDecimal(b);
    size_t n = std::max(da.size(), db.size());
    da.resize(n, '0');
    db.resize(n, '0');
    magnitude_cmp = da < db ? -1 : (da > db ? 1 : 0);
  }
  return Sign() > 0 ? magnitude_cmp : -magnitude_cmp;
}

// String yields only digits, a sign and suffix letters, so nothing needs JSON escaping.
void Quantity::EncodeJson(std::string& out) const {
  out.push_back('"');
  out.append(String());
  out.push_back('"');
}

// Accepts a string or a number, and sends both through Parse as text. Any other JSON type, null
// included, is an error, and on failure this object keeps its old value.
support::Result<void> Quantity::DecodeJson(const nlohmann::json& j) {
  std::string text;
  if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(kSpace);
    // A string of nothing but blanks becomes empty, which Parse rejects.
    s = b == std::string_view::npos ? std::string_view()
                                    : s.substr(b, s.find_last_not_of(kSpace) - b + 1);
    // The unsigned test must precede the integer test, since nlohmann's is_number_integer is also
    // true for unsigned values, and those above the int64 maximum would not survive the signed
    // read.
    text = s;
  } else if (j.is_number_unsigned()) {
    support::AppendJsonUint(text, j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    support::AppendJsonInt(text, j.get<int64_t>());
  } else if (j.is_number_float()) {
    support::AppendJsonDouble(text, j.get<double>());
  } else {
    return support::Error(std::string(kErrFormatWrong));
  }
  auto q = Parse(text);
  if (!q) return q.error();
  *this = *q;
  return support::Ok();
}

// For texts known to be valid in advance: a bad one ends the process instead of returning an
// error, so it does not suit user input.
Quantity MustParse(std::string_view text) {
  auto q = Quantity::Parse(text);
  if (!q) {
    // The precision argument bounds the print, because a string_view need not end in a null
    // character.
    std::fprintf(stderr, "cannot parse quantity \"%.*s\": %s\n", static_cast<int>(text.size()),
                 text.data(), q.error().what());
    std::abort();
  }
  return *q;
}

}  // namespace kube
