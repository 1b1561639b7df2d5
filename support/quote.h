// Go's %q: double-quoted text with Go escapes, the form in which the program's messages show
// user input (flag values, names) so that odd bytes stay visible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// As Go's strconv.Quote: \a \b \f \n \r \t \v, \\ and \"; bytes that are not valid UTF-8 and
// other non-printable ASCII as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN;
// printable characters (letters, marks, numbers, punctuation, symbols, ASCII space) as they are.
// Printability follows the Unicode 13 tables of Go 1.19's strconv.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// As Go's strconv.QuoteRune: the code point in single quotes with the same escapes ('v', '\'',
// '\x00'); a value that is not a valid code point shows as '�'.
std::string QuoteRune(char32_t r);

// Whether Go's strconv.IsPrint holds for `r`.
bool IsPrint(char32_t r);

}  // namespace support
