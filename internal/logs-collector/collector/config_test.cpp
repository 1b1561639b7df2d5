/*
 * Checks the configuration record from its defaults through to parsed options. The tests build a
 * record, call Flags() on it, mostly parse a command line, and then look at the record itself,
 * since parsing reports its values there. The expected defaults and usage text are shared between
 * tests.
 */
#include "internal/logs-collector/collector/config.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

using namespace std::chrono_literals;

// Compared character for character, so a changed option, default or description in Flags() must be
// repeated here. Options appear in alphabetical order, with the logging ones merged in, and 1200s
// is printed as 20m0s.
constexpr std::string_view kUsage =
    "Usage of logs-collector:\n"
    "      --extension-poll-interval duration   Poll interval to monitor extension status "
    "periodically. (default 10s)\n"
    "      --log-format format                  Log format (\"json\", \"text\", or \"auto\"). "
    "(default auto)\n"
    "      --log-level level                    Log level (\"debug\", \"info\", \"warn\", or "
    "\"error\"). (default info)\n"
    "      --log-tail-lines int                 number of log lines to tail (default 200)\n"
    "      --observability-deps-key string      Extension's annotation key to read dependent "
    "extension names. (default \"observability-deps\")\n"
    "      --process-timeout duration           Timeout value for process to exit. (default "
    "20m0s)\n"
    "      --workload-selector-key string       Label key to identify extension's workloads "
    "(default \"app\")\n";

// Leaves out ExtensionName, which Flags() keeps while it resets the rest.
void expectDefaults(const LogsCollectorConfig& c) {
  EXPECT_EQ(c.Log.LevelValue().String(), "info");
  EXPECT_EQ(c.Log.FormatValue().String(), "auto");
  EXPECT_EQ(c.PollInterval, 10s);
  EXPECT_EQ(c.ProcessTimeout, 1200s);
  EXPECT_EQ(c.ObservabilityDepsKey, "observability-deps");
  EXPECT_EQ(c.WorkloadSelectorKey, "app");
  EXPECT_EQ(c.TailLines, 200);
}

TEST(LogsCollectorConfig, DefaultConfigHoldsTheDefaults) {
  auto c = DefaultConfig();
  expectDefaults(c);
  EXPECT_EQ(c.ExtensionName, "");
}

TEST(LogsCollectorConfig, FlagsResetAllButTheNameAndShowTheUsage) {
  LogsCollectorConfig c;
  c.ExtensionName = "my-ext";
  // Differs from the default of 200, so the check after Flags() fails if the field is not reset.
  c.TailLines = 7;
  c.WorkloadSelectorKey = "other";
  auto flags = c.Flags();
  expectDefaults(c);
  EXPECT_EQ(c.ExtensionName, "my-ext");
  EXPECT_EQ(flags->Name(), "logs-collector");
  EXPECT_EQ(flags->Usage(), kUsage);
}

TEST(LogsCollectorConfig, EveryOptionWritesIntoTheRecord) {
  LogsCollectorConfig c;
  auto flags = c.Flags();
  // Mixes the "--name=value" and "--name value" forms, and gives the level and format in upper
  // case to show that case is ignored.
  ASSERT_TRUE(flags->Parse({"my-ext", "--log-level=WARN", "--log-format", "JSON",
                            "--extension-poll-interval=1m30s", "--process-timeout", "90s",
                            "--observability-deps-key=deps", "--workload-selector-key", "tier",
                            "--log-tail-lines", "010"}));
  EXPECT_EQ(c.Log.LevelValue().Number(), 3u);
  EXPECT_EQ(c.Log.FormatValue().String(), "json");
  EXPECT_EQ(c.PollInterval, 90s);
  EXPECT_EQ(c.ProcessTimeout, 90s);
  EXPECT_EQ(c.ObservabilityDepsKey, "deps");
  EXPECT_EQ(c.WorkloadSelectorKey, "tier");
  // The leading zero makes "010" octal: 1 * 8 + 0 = 8.
  EXPECT_EQ(c.TailLines, 8);
}

TEST(LogsCollectorConfig, LogOptionRejectionsKeepTheirTexts) {
  LogsCollectorConfig c;
  auto flags = c.Flags();
  std::string out;
  flags->SetOutput([&](std::string_view s) { out += s; });
  auto r = flags->Parse({"my-ext", "--log-format=xml"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(invalid argument "xml" for "--log-format" flag: must be "json" or "text")");
  // A failed parse writes the error, a newline and then the whole usage text to the configured
  // output.
  EXPECT_EQ(out, r.error().Message() + "\n" + std::string(kUsage));
}

TEST(LogsCollectorConfig, AFreshFlagSetStartsFromTheDefaultsAgain) {
  LogsCollectorConfig c;
  // The flag set is a temporary that is gone after this statement, but the parsed values stay in
  // the record.
  ASSERT_TRUE(c.Flags()->Parse({"--log-level=debug", "--log-tail-lines=5"}));
  EXPECT_EQ(c.Log.LevelValue().String(), "debug");
  // Nothing is parsed this time: the call alone must undo the debug level and the 5 tail lines.
  auto again = c.Flags();
  expectDefaults(c);
}

}  // namespace
}  // namespace collector
