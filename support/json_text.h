// JSON text in the exact form Go's encoding/json writes it. The program's records, the stored
// last-applied annotation and every typed record share these rules, so they live here once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// Appends `s` as a JSON string: quotes; \" \\ \b \f \n \r \t; other bytes below 0x20 as \u00XX;
// < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte that is not part
// of valid UTF-8 as \ufffd. Other text, non-ASCII included, is copied as it stands.
void AppendJsonString(std::string& out, std::string_view s);
// The same without the quotes around it.
void AppendJsonEscaped(std::string& out, std::string_view s);

// Appends a number the way Go writes a float64: the shortest text that reads back to the same
// value, in plain notation when 1e-6 <= |v| < 1e21 (or v is 0), else in exponent notation with
// at least one exponent digit ("1e+21", "1e-7"). NaN and infinities have no JSON form: callers
// must not pass them (this writes null).
void AppendJsonDouble(std::string& out, double v);

void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonUint(std::string& out, uint64_t v);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one (empty input,
// a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF or cut short).
size_t ValidUtf8Length(std::string_view s);

}  // namespace support
