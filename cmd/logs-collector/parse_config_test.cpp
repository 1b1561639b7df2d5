/*
 * Runs parseConfig on argument lists and checks the configuration, the result and the text handed
 * to the output callback. The tests go through parse(), which returns the three together, so a
 * failure can be compared with what was written for it. Error texts are compared in full, so a
 * change of wording in the flag parser shows up here.
 */
#include "cmd/logs-collector/parse_config.h"

#include <gtest/gtest.h>

namespace logs_collector {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  collector::LogsCollectorConfig config;
  support::Result<void> result;
  std::string written;
};

// The callback appends through a raw pointer, so Parsed sits on the heap: its address stays the
// same when the owning pointer moves to the caller.
std::unique_ptr<Parsed> parse(const std::vector<std::string>& args) {
  auto p = std::make_unique<Parsed>();
  Parsed* raw = p.get();
  p->result = parseConfig(p->config, args, [raw](std::string_view s) { raw->written += s; });
  return p;
}

TEST(ParseConfig, MissingOrEmptyNameFailsBeforeAnyOption) {
  // The third list pairs an empty name with an unknown option: the name check returns first, so
  // --bogus is never reported.
  for (const auto& args : {std::vector<std::string>{}, {""}, {"", "--bogus"}}) {
    auto p = parse(args);
    ASSERT_FALSE(p->result);
    EXPECT_EQ(p->result.error().Message(), "extension name not passed in argument");
    EXPECT_EQ(p->written, "");  // no usage text in this case
  }
}

TEST(ParseConfig, NameAloneGivesTheDefaults) {
  auto p = parse({"my-ext"});
  ASSERT_TRUE(p->result);
  const auto& c = p->config;
  EXPECT_EQ(c.ExtensionName, "my-ext");
  EXPECT_EQ(c.Log.LevelValue().String(), "info");
  EXPECT_EQ(c.Log.FormatValue().String(), "auto");
  EXPECT_EQ(c.PollInterval, 10s);
  EXPECT_EQ(c.ProcessTimeout, 1200s);
  EXPECT_EQ(c.ObservabilityDepsKey, "observability-deps");
  EXPECT_EQ(c.WorkloadSelectorKey, "app");
  EXPECT_EQ(c.TailLines, 200);
  EXPECT_EQ(p->written, "");
}

TEST(ParseConfig, AnOptionFirstIsBothTheNameAndAnOption) {
  auto p = parse({"--log-level=debug", "my-ext"});
  ASSERT_TRUE(p->result);
  EXPECT_EQ(p->config.ExtensionName, "--log-level=debug");
  EXPECT_EQ(p->config.Log.LevelValue().String(), "debug");
}

TEST(ParseConfig, OptionsAfterTheName) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const collector::LogsCollectorConfig&)> check;
  };
  // After "--" an option is a plain argument, so the level stays "info". The tail count takes a
  // base prefix: 0x10 gives 16. In the last case "extra" does not stop the parsing, and the later
  // --log-level wins over the earlier one.
  const Case cases[] = {
      {{"my-ext", "--", "--log-level=debug"},
       [](auto& c) { EXPECT_EQ(c.Log.LevelValue().String(), "info"); }},
      {{"my-ext", "--log-tail-lines", "0x10"}, [](auto& c) { EXPECT_EQ(c.TailLines, 16); }},
      {{"my-ext", "--process-timeout=90s"}, [](auto& c) { EXPECT_EQ(c.ProcessTimeout, 90s); }},
      {{"my-ext", "--process-timeout=0"}, [](auto& c) { EXPECT_EQ(c.ProcessTimeout, 0s); }},
      {{"my-ext", "--log-format=JSON"},
       [](auto& c) { EXPECT_EQ(c.Log.FormatValue().String(), "json"); }},
      {{"my-ext", "--log-level", "WARN", "extra", "--log-level=error"},
       [](auto& c) { EXPECT_EQ(c.Log.LevelValue().String(), "error"); }},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p->result) << p->result.error().Message();
    EXPECT_EQ(p->config.ExtensionName, "my-ext");
    c.check(p->config);
  }
}

TEST(ParseConfig, FailuresComeBackAfterTheLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "90" fails for want of a unit, although the bare "0" in the test above is accepted.
  const Case cases[] = {
      {{"my-ext", "--log-tail-lines=abc"},
       R"(invalid argument "abc" for "--log-tail-lines" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"my-ext", "--process-timeout=90"},
       R"(invalid argument "90" for "--process-timeout" flag: time: missing unit in duration "90")"},
      {{"my-ext", "--log-format=xml"},
       R"(invalid argument "xml" for "--log-format" flag: must be "json" or "text")"},
      {{"my-ext", "--log-level"}, "flag needs an argument: --log-level"},
      {{"my-ext", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"my-ext", "--kubeconfig=/x"}, "unknown flag: --kubeconfig"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p->result) << c.err;
    EXPECT_EQ(p->result.error().Message(), c.err);
    // The usage text is generated from the same configuration rather than written out here, so
    // adding a flag does not break the comparison.
    EXPECT_EQ(p->written, c.err + "\n" + p->config.Flags()->Usage());
  }
}

}  // namespace
}  // namespace logs_collector
