#include "support/quote.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f"sv, R"("\x00\x1f\x7f")"},
      {"\xC3\xA9\xE6\x97\xA5", "\"\xC3\xA9\xE6\x97\xA5\""},  // é日 stay as they are
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},          // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                  // U+FFFD itself is printable
      {"\xCC\x80", "\"\xCC\x80\""},                          // a combining mark
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an encoded surrogate.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"a\xc3z", R"("a\xc3z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Valid characters that are not printable.
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero width space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteRune, MatchesGoStrconvQuoteRune) {
  EXPECT_EQ(QuoteRune('v'), "'v'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xC3), "'\xC3\x83'");  // a lone byte value shown as its Latin-1 letter
  EXPECT_EQ(QuoteRune(0x85), R"('\u0085')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xEF\xBF\xBD'");    // not a code point: U+FFFD
  EXPECT_EQ(QuoteRune(0x110000), "'\xEF\xBF\xBD'");
}

}  // namespace
}  // namespace support
