// Go duration texts, as the command line and the API's duration fields carry them: a parsed
// duration prints as text that parses to the same duration, and that text is stable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "support/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = support::ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(d.error().Message().starts_with("time: "), d.error().Message());
    return 0;
  }
  const std::string shown = support::FormatDuration(*d);
  auto back = support::ParseDuration(shown);
  FUZZ_CHECK(back && *back == *d, std::string(text) + " -> " + shown);
  FUZZ_CHECK(support::FormatDuration(*back) == shown, shown);
  return 0;
}
