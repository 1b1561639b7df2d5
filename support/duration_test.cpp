/*
 * Checks duration parsing and formatting against tables of literal texts and nanosecond counts.
 * One table holds accepted inputs, one holds rejected inputs with their exact error messages, and
 * one holds counts with their printed form. The last is also parsed back, which ties the two
 * directions together.
 */
#include "support/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace support {
namespace {

using std::chrono::nanoseconds;

// One second in nanoseconds, typed as 64-bit so that products such as 5400 * kS do not overflow.
constexpr int64_t kS = 1000000000;

TEST(ParseDuration, AcceptsGoDurationTexts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The two longest "h47m" rows sit on the exact ends of the int64_t range, and the negative one
  // reaches one nanosecond further. In the 22-digit fraction the parser keeps the first 19 digits,
  // which is still far finer than a nanosecond.
  const Case cases[] = {
      {"90s", 90 * kS},
      {"1h30m", 5400 * kS},
      {"1.5h", 5400 * kS},
      {"-2m", -120 * kS},
      {"+3s", 3 * kS},
      {".5s", kS / 2},
      {"1.s", kS},
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
      {"1\xCE\xBCs", 1000},  // U+03BC GREEK SMALL LETTER MU
      {"1m1h", 3660 * kS},   // units in any order, summed
      {"0.000000001s", 1},
      {"1.0000000009s", kS},                   // digits below a nanosecond are dropped
      {"0.1234567891234567891234s", 123456789},  // a fraction too long to hold
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Ends the test at the first failure, because the next line reads a value that a failed parse
    // does not have.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

TEST(ParseDuration, RejectsWithGoTexts) {
  struct Case {
    const char* text;
    const char* err;
  };
  // The expected texts are raw strings, so \xc3 there means four literal characters, while in the
  // input it is a single byte. The out-of-range rows stop at different checks: the 21-digit number
  // while its digits are read, "3000000h" when multiplied by its unit, and 9223372036854775808ns
  // only at the final limit for positive values.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1hm", R"(time: unknown unit "hm" in duration "1hm")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"3h\xFF", R"(time: unknown unit "h\xff" in duration "3h\xff")"},
      // Beyond the range of a signed 64-bit nanosecond count.
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"100000000000000000000ns", R"(time: invalid duration "100000000000000000000ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(FormatDuration, WritesGoDurationString) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Rows on both sides of a unit change, such as 999 and 1000, pin where the unit switches; 1200 *
  // kS and 3600 * kS pin that zero seconds and minutes are still printed after a larger unit.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {1234000, "1.234ms"},
      {kS, "1s"},
      {1500000000, "1.5s"},
      {10 * kS, "10s"},
      {59999999999, "59.999999999s"},
      {1200 * kS, "20m0s"},
      {3600 * kS, "1h0m0s"},
      {5400 * kS, "1h30m0s"},
      {-123500000000, "-2m3.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
    // Whatever is printed reads back to the same value.
    auto back = ParseDuration(FormatDuration(nanoseconds(c.ns)));
    ASSERT_TRUE(back) << c.ns;
    // Exact equality holds although the parser uses floating point: a printed fraction has at most
    // nine digits and none below a nanosecond, so unit / scale is a whole number, as in 1.234ms,
    // where 234 * 1000 gives 234000.
    EXPECT_EQ(back->count(), c.ns);
  }
}

}  // namespace
}  // namespace support
