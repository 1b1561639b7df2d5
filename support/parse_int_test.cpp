/*
 * Runs ParseInt64 over two tables, one of accepted texts with their values and one of rejected
 * texts with the full error message. Messages are compared whole, so a change in wording or
 * quoting fails as surely as a change in what is accepted.
 */
#include "support/parse_int.h"

#include <gtest/gtest.h>

#include <limits>

namespace support {
namespace {

TEST(ParseInt64, AcceptsGoIntegerLiterals) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The last three rows sit on the limits: 2^63 - 1 is the largest positive value, while a
  // magnitude of 2^63 is accepted only with a minus sign, in decimal and in hex.
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {"-10", -10},
      {"+10", 10},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"010", 8},  // a leading 0 alone means octal
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"0b_1", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.text);
    // ASSERT stops the test here because *got needs a value; a wrong value below lets the
    // remaining rows run.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInt64, RejectsWithGoTexts) {
  struct Case {
    const char* text;
    const char* err;
  };
  // The rows fail at different stages. "08" and "0xg" hold a digit too large for their base, "_1",
  // "1_" and "1__0" read as numbers and fail in the underscore check, and the two values just past
  // the limits fit in 64 unsigned bits and fail the signed limit.
  const Case cases[] = {
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b", R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"0xg", R"(strconv.ParseInt: parsing "0xg": invalid syntax)"},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"\xD9\xA1", R"(strconv.ParseInt: parsing "١": invalid syntax)"},  // ARABIC-INDIC ONE
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // The range is noticed before the bad character further on.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.text);
    // The streamed text is evaluated only when the assertion fails, so *got is read only when
    // there is a value.
    ASSERT_FALSE(got) << c.text << " parsed as " << *got;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace support
