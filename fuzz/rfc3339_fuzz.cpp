// RFC 3339 times as the API server writes them (creation and deletion stamps, condition times,
// the last-apply annotation) and as credential plugins write their expiry. A parsed time prints
// as text that parses to the same time, and the two parsers of the program (records, and the
// plugin answer, which has no access to the records' time type) agree on what they accept and on
// the instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kube/config/exec_credential.h"
#include "kube/meta/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = kube::ParseRFC3339(text);
  auto tp = kube::ParseRfc3339(text);
  FUZZ_CHECK(t.has_value() == tp.has_value(), text);
  if (!t) {
    FUZZ_CHECK(t.error().Message().starts_with("parsing time "), t.error().Message());
    return 0;
  }
  // The plugin answer's time is on the system clock, whose range ends around 1678 and 2262;
  // beyond them it stands at the clock's ends.
  using Clock = std::chrono::system_clock;
  int64_t ns = 0;
  if (__builtin_mul_overflow(t->Unix(), int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{t->Nanos()}, &ns)) {
    FUZZ_CHECK(*tp == (t->Unix() < 0 ? Clock::time_point::min() : Clock::time_point::max()), text);
  } else {
    FUZZ_CHECK(tp->time_since_epoch() == std::chrono::nanoseconds(ns), text);
  }

  const std::string nano = kube::FormatRFC3339Nano(*t);
  auto back = kube::ParseRFC3339(nano);
  FUZZ_CHECK(back && *back == *t, std::string(text) + " -> " + nano);
  const std::string whole = kube::FormatRFC3339(*t);
  back = kube::ParseRFC3339(whole);
  FUZZ_CHECK(back && *back == t->TruncateToSeconds(), std::string(text) + " -> " + whole);
  return 0;
}
