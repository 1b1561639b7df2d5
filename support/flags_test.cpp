/*
 * Drives FlagSet from the outside and compares its results and its printed texts in full, so a
 * changed wording or column shift fails here. Most tests build a fresh Fixture, whose options
 * write into its own fields and whose output gathers in a string. They then parse an argument list
 * and look at the fields, the positionals, the returned error and that string.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

// A value with a closed set of words, like the program's log format.
class choiceValue : public FlagValue {
 public:
  // Takes any word unchecked, so a default such as "auto" can stand although Set would reject it.
  explicit choiceValue(std::string v) : v_(std::move(v)) {}
  Result<void> Set(std::string_view text) override {
    // The check comes before the store, so a rejected text leaves the earlier value in place.
    if (text != "json" && text != "text") return Error(R"(must be "json" or "text")");
    v_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return v_; }
  // This is the word after the option name in the usage text, as in "--log-format format".
  std::string Type() const override { return "format"; }
  std::string v_;
};

// A set shaped like the program's command line, writing everything it prints into `out`.
struct Fixture {
  std::string out;
  // The start values here and in `lines` differ from the defaults given below, which lets a test
  // see that defining an option stores its default.
  std::string name = "unset";
  int64_t lines = 0;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds zero_duration{};
  std::string empty;
  choiceValue format{"auto"};
  // Declared after the values it writes into, so it is destroyed before them.
  FlagSet set{"logs-collector"};

  Fixture() {
    // The callback holds `this` and the options hold addresses of fields, so a Fixture must stay
    // where it was built; a copy would still write into the first one.
    set.SetOutput([this](std::string_view s) { out += s; });
    // Var takes no default: the one shown is the value's String() at this moment, "auto".
    set.Var(&format, "log-format", "Log format.");
    set.DurationVar(&timeout, "process-timeout", 1200s, "Timeout value for process to exit.");
    set.StringVar(&name, "workload-selector-key", "app", "Label key");
    set.Int64Var(&lines, "log-tail-lines", 200, "number of log lines to tail");
    set.DurationVar(&zero_duration, "z", 0s, "A zero duration.");
    set.StringVar(&empty, "e", "", "An empty text.");
  }
  Result<void> Parse(std::vector<std::string> args) { return set.Parse(args); }
};

TEST(FlagSet, DefinitionStoresDefaultsAndUsageAlignsHelpTexts) {
  Fixture f;
  // Nothing has been parsed yet; these values come from the definitions alone.
  EXPECT_EQ(f.name, "app");
  EXPECT_EQ(f.lines, 200);
  EXPECT_EQ(f.timeout, 1200s);
  // Help texts line up three spaces after the longest option part; zero defaults are not shown;
  // text defaults are quoted.
  std::string want =
      "Usage of logs-collector:\n"
      "      --e string                       An empty text.\n"
      "      --log-format format              Log format. (default auto)\n"
      "      --log-tail-lines int             number of log lines to tail (default 200)\n"
      "      --process-timeout duration       Timeout value for process to exit. (default 20m0s)\n"
      "      --workload-selector-key string   Label key (default \"app\")\n"
      "      --z duration                     A zero duration.\n";
  EXPECT_EQ(f.set.Usage(), want);
}

TEST(FlagSet, ParsesBothValueFormsInterspersedWithPositionals) {
  Fixture f;
  // "0x10" is read as hexadecimal, giving 16. A lone "-" and an empty argument count as
  // positionals.
  ASSERT_TRUE(f.Parse({"my-ext", "--log-tail-lines", "0x10", "pos", "--process-timeout=90s", "-",
                       "", "--workload-selector-key", "--dash-value"}));
  EXPECT_EQ(f.lines, 16);
  EXPECT_EQ(f.timeout, 90s);
  EXPECT_EQ(f.name, "--dash-value");  // the next argument is the value, whatever it looks like
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"my-ext", "pos", "-", ""}));
  EXPECT_EQ(f.out, "");
}

TEST(FlagSet, LastValueWinsAndDoubleDashEndsOptions) {
  Fixture f;
  ASSERT_TRUE(f.Parse(
      {"--log-tail-lines=1", "--log-tail-lines=2", "x", "--", "--log-tail-lines=3", "--bogus"}));
  // The value 2 shows both rules: the second setting replaced the first, and the one after "--"
  // was not applied. The "--" itself is not among the positionals.
  EXPECT_EQ(f.lines, 2);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"x", "--log-tail-lines=3", "--bogus"}));
}

TEST(FlagSet, EmptyValueAfterEqualsIsAValue) {
  Fixture f;
  // The empty text replaces the default "app"; a bare option at the end of the arguments is an
  // error instead.
  ASSERT_TRUE(f.Parse({"--workload-selector-key="}));
  EXPECT_EQ(f.name, "");
}

TEST(FlagSet, FailuresWriteTheLineThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The shorthand text names a single byte: for the two-byte character C3 A9 it shows 0xC3 as a
  // code point of its own, which is C3 83 in UTF-8. The "%d\n" row checks that a percent sign in a
  // value is kept literally and that a line feed is shown escaped.
  const Case cases[] = {
      {{"x", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"-vx=1"}, "unknown shorthand flag: 'v' in -vx=1"},
      {{"-1"}, "unknown shorthand flag: '1' in -1"},
      {{"-\xC3\xA9"}, "unknown shorthand flag: '\xC3\x83' in -\xC3\xA9"},
      {{"x", "--log-tail-lines"}, "flag needs an argument: --log-tail-lines"},
      {{"--log-tail-lines=abc"},
       R"(invalid argument "abc" for "--log-tail-lines" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--process-timeout", "90"},
       R"(invalid argument "90" for "--process-timeout" flag: time: missing unit in duration "90")"},
      {{"--log-format=xml"},
       R"(invalid argument "xml" for "--log-format" flag: must be "json" or "text")"},
      {{"--log-format=%d\n"},
       "invalid argument \"%d\\n\" for \"--log-format\" flag: must be \"json\" or \"text\""},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps stored values and captured output from leaking into the
    // next.
    Fixture f;
    std::string usage = f.set.Usage();
    auto r = f.Parse(c.args);
    // Stops the test at once, since error() is read next and needs a failure.
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_FALSE(r.error().Is(ErrHelp()));
    EXPECT_EQ(f.out, c.err + "\n" + usage);
  }
}

TEST(FlagSet, FailureStopsParsingButKeepsEarlierValues) {
  Fixture f;
  // Options are stored as they are met and not rolled back: 5 stays, and the 6 behind the unknown
  // option is not reached.
  ASSERT_FALSE(f.Parse({"--log-tail-lines=5", "--bogus", "--log-tail-lines=6"}));
  EXPECT_EQ(f.lines, 5);
}

TEST(FlagSet, HelpWritesOnlyTheUsage) {
  // The element type is deduced from the first list, so that one is spelled out. "--help=yes"
  // counts as help despite its value, and "-hv" is answered at the 'h', before the unknown 'v'
  // matters.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"my-ext", "--help"}, {"--help=yes"}, {"-h"}, {"-hv"}}) {
    Fixture f;
    auto r = f.Parse(args);
    ASSERT_FALSE(r) << args.back();
    EXPECT_TRUE(r.error().Is(ErrHelp()));
    EXPECT_EQ(f.out, f.set.Usage());
  }
}

TEST(FlagSet, SetByNameReportsUnknownAndRejectedValues) {
  Fixture f;
  EXPECT_TRUE(f.set.Set("log-format", "json"));
  EXPECT_EQ(f.format.v_, "json");
  // An unknown name is reported with one dash here, whereas Parse writes "unknown flag: --nope"
  // for it.
  EXPECT_EQ(f.set.Set("nope", "1").error().Message(), "no such flag -nope");
  EXPECT_EQ(f.set.Set("log-format", "xml").error().Message(),
            R"(invalid argument "xml" for "--log-format" flag: must be "json" or "text")");
  EXPECT_EQ(f.format.v_, "json");
  EXPECT_EQ(f.out, "");  // Set alone writes nothing
}

TEST(FlagSet, MergedOptionsKeepWritingIntoTheirOwner) {
  std::string level = "x";
  std::vector<std::string> seen;
  {
    // Both sets end with this block; `level` and the copied names in `seen` outlive them.
    FlagSet log("log");
    log.StringVar(&level, "log-level", "info", "Log level.");
    FlagSet merged("logs-collector");
    log.VisitAll([&](const Flag& flag) {
      seen.push_back(flag.name);
      // AddFlag aborts on a name already defined, so a merge has to look it up first.
      if (merged.Lookup(flag.name) == nullptr) merged.AddFlag(flag);
    });
    ASSERT_TRUE(merged.Parse({"--log-level=debug"}));
    // Parsing changes the value but not the default recorded at definition.
    EXPECT_EQ(merged.Lookup("log-level")->def_value, "info");
    EXPECT_EQ(merged.Lookup("log-level")->value->String(), "debug");
  }
  EXPECT_EQ(level, "debug");
  EXPECT_EQ(seen, std::vector<std::string>{"log-level"});
}

TEST(FlagSet, VisitAllGoesInNameOrder) {
  Fixture f;
  std::vector<std::string> names;
  f.set.VisitAll([&](const Flag& flag) { names.push_back(flag.name); });
  // The fixture defines "log-format" first and "e" last, so this order comes from the names.
  EXPECT_EQ(names, (std::vector<std::string>{"e", "log-format", "log-tail-lines", "process-timeout",
                                             "workload-selector-key", "z"}));
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  // The block runs in a child process and its standard error is matched against the pattern. The
  // fixture's own output string would be lost with the child, hence the redirection to stderr.
  EXPECT_DEATH(
      {
        Fixture f;
        std::string s;
        f.set.SetOutput([](std::string_view t) { fputs(std::string(t).c_str(), stderr); });
        f.set.StringVar(&s, "log-format", "", "again");
      },
      "logs-collector flag redefined: log-format");
}

}  // namespace
}  // namespace support
