// The collector's command line: any argument list ends in a configuration or in a failure line
// followed by the usage text. Whatever the parser accepted, each option's shown value is text the
// option accepts again with the same result, so the usage text and the defaults never disagree
// with what the command reads. Arguments are separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/logs-collector/collector/config.h"
#include "support/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  collector::LogsCollectorConfig config;
  auto flags = config.Flags();
  std::string output;
  flags->SetOutput([&](std::string_view s) { output.append(s); });
  auto parsed = flags->Parse(args);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), text);
    FUZZ_CHECK(output.find("Usage of logs-collector:\n") != std::string::npos, output);
    return 0;
  }
  FUZZ_CHECK(output.empty(), output);

  // The positional arguments are the input's own, in their order.
  size_t at = 0;
  for (const std::string& a : flags->Args()) {
    while (at < args.size() && args[at] != a) ++at;
    FUZZ_CHECK(at < args.size(), a);
    ++at;
  }

  collector::LogsCollectorConfig other;
  auto again = other.Flags();
  flags->VisitAll([&](const support::Flag& f) {
    const std::string shown = f.value->String();
    auto set = again->Set(f.name, shown);
    FUZZ_CHECK(set.has_value(), f.name + "=" + shown + ": " + set.error().Message());
    FUZZ_CHECK(again->Lookup(f.name)->value->String() == shown, f.name + "=" + shown);
  });
  FUZZ_CHECK(other.PollInterval == config.PollInterval, text);
  FUZZ_CHECK(other.ProcessTimeout == config.ProcessTimeout, text);
  FUZZ_CHECK(other.TailLines == config.TailLines, text);
  FUZZ_CHECK(other.Log.LevelValue().Number() == config.Log.LevelValue().Number(), text);
  return 0;
}
