// Durations as Go writes and reads them ("90s", "1h30m0s", "1.5ms"): the command line takes them
// in this notation and the usage text shows defaults in it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs" in either micro sign, "ms", "s", "m", "h"), or a bare "0". Fails with
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`; values beyond ±2^63-1 ns are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "0s"; below one second the largest fitting unit with a fraction ("1.5ms", "1µs", "3ns");
// otherwise hours, minutes and seconds from the largest non-zero one, always ending in seconds
// ("1h30m0s", "20m0s", "-2m3.5s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace support
