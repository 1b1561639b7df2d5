/*
 * Checks the JSON appenders against the exact texts expected of them, using tables of input and
 * wanted output. Every row is appended to an empty string and compared whole.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(JsonText, StringsAsGoWritesThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"cut\xe6\x97", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain text is scanned several bytes at a time: a byte to escape is found at every place of a
// longer string, next to plain neighbours of every kind (space, '~' and DEL are plain).
TEST(JsonText, EscapesFoundAtEveryPlace) {
  // At 44 bytes this spans two blocks of 16, one of 8 and a tail of 4, so each scanning step gets
  // its turn.
  const std::string base = "The quick ~ brown fox\x7f jumps over 0123456789";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"<", "\\u003c"},
      {">", "\\u003e"},    {"&", "\\u0026"},         {"\n", "\\n"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},      {std::string(1, '\0'), "\\u0000"},
      {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", "\\u2028"},
  };
  for (const auto& c : cases) {
    // The bound is inclusive so that the last round puts the piece after the final byte.
    for (size_t at = 0; at <= base.size(); ++at) {
      std::string out;
      AppendJsonString(out, base.substr(0, at) + c.in + base.substr(at));
      EXPECT_EQ(out, "\"" + base.substr(0, at) + c.want + base.substr(at) + "\"")
          << "escape of " << c.want << " at " << at;
    }
  }
}

// The rows sit on both sides of the notation limits, 1e-6 and 1e21. 18446744073709551615.0 rounds
// to 2^64, whose shortest form has 17 digits and exponent 19, so 19 - 16 = 3 zeros are padded on.
TEST(JsonText, NumbersAsGoWritesThem) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {-1e100, "-1e+100"},
      {18446744073709551615.0, "18446744073709552000"},
      {5e-324, "5e-324"},
      {1e+300, "1e+300"},
      {0.000123, "0.000123"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // The longest int64_t text: a sign and 19 digits.
  AppendJsonInt(out, INT64_MIN);
  EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace support
