// Integers as Go's strconv.ParseInt(s, 0, 64) reads them, with its error texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace support {

// An optional sign, then a decimal number, or one with the prefix 0x/0X, 0o/0O or 0b/0B, or a
// leading 0 alone for octal (so "010" is 8). Underscores may separate digits, and a prefix from
// a digit ("1_000", "0x_1F"), nowhere else. Fails with
// `strconv.ParseInt: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace support
