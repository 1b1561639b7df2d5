/*
 * Checks the two option values alone, then bound to flags, and finally through a logger that
 * writes to the real descriptor 1. Two pieces of process-wide state are changed on the way, the
 * isTerminal function and standard output, and each is put back by a fixture or a destructor, so
 * that later tests see the originals.
 */
#include "logconfig/config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logconfig {
namespace {

using support::Level;

TEST(LevelValTest, Set) {
  struct Case {
    std::string text;
    uint32_t want;
    std::string shown;
  };
  const Case cases[] = {
      {"panic", 0, "panic"},  {"FATAL", 1, "fatal"},     {"Error", 2, "error"},
      {"WARN", 3, "warning"}, {"warning", 3, "warning"}, {"info", 4, "info"},
      {"DeBuG", 5, "debug"},  {"trace", 6, "trace"},
  };
  for (const auto& c : cases) {
    levelVal v;
    ASSERT_TRUE(v.Set(c.text)) << c.text;
    EXPECT_EQ(v.Number(), c.want) << c.text;
    EXPECT_EQ(v.String(), c.shown) << c.text;
  }
}

TEST(LevelValTest, RejectsOtherNamesAndKeepsTheValue) {
  // Starts at error (2) rather than the default 0, so a failed Set that cleared the level would
  // show. "4" is refused although it is the number of info: only names are accepted.
  levelVal v(Level::kError);
  for (std::string text : {"xyz", "", "warn ", "information", "4"}) {
    auto r = v.Set(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "not a valid level: \"" + text + "\"");
    EXPECT_EQ(v.Number(), 2u);
  }
  EXPECT_EQ(v.Set("bad\n").error().Message(), "not a valid level: \"bad\\n\"");
  EXPECT_EQ(v.Type(), "level");
  // 7 is one past trace (6), the last level with a name.
  EXPECT_EQ(levelVal(static_cast<Level>(7)).String(), "unknown");
}

TEST(FormatValTest, Set) {
  formatVal v("auto");
  // "auto" has to stay last: the loop of refused texts below expects it to be the value still
  // stored.
  for (auto [text, want] : {std::pair{"TEXT", "text"}, {"Json", "json"}, {"auto", "auto"}}) {
    ASSERT_TRUE(v.Set(text)) << text;
    EXPECT_EQ(v.String(), want);
  }
  for (std::string text : {"xml", "", "jsonl"}) {
    auto r = v.Set(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "must be \"json\" or \"text\"");
    EXPECT_EQ(v.String(), "auto");
  }
  EXPECT_EQ(v.Type(), "format");
}

// The formatter of each stored format, told apart by the record it writes into a file.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = isTerminal; }
  void TearDown() override { isTerminal = saved_; }

  std::string Record(const std::string& format, bool terminal) {
    // Replaced before Formatter is called, because that call is where "auto" asks the question.
    isTerminal = [terminal] { return terminal; };
    // The constructor stores the text without the check that Set makes, which is how the empty
    // format can be tried.
    formatVal v(format);
    auto f = v.Formatter();
    std::string out;
    auto prepared = f->Prepare({{"pod", "p"}});
    int fd = memfd_create("out", 0);  // not a terminal: the text formatter writes plain text
    EXPECT_TRUE(f->Format(*prepared, {"2024-03-05T14:07:09Z", Level::kInfo, "m"}, fd, out));
    ::close(fd);
    return out;
  }

  std::function<bool()> saved_;
};

TEST_F(FormatterTest, ChoosesByStoredFormat) {
  const std::string json = R"({"level":"info","msg":"m","pod":"p","time":"2024-03-05T14:07:09Z"})"
                           "\n";
  const std::string text = "time=\"2024-03-05T14:07:09Z\" level=info msg=m pod=p\n";
  // Each explicit format is paired with the terminal answer that would make "auto" pick the other
  // one: "json" with a terminal, "text" without. A formatter chosen by the terminal alone would
  // therefore fail here.
  EXPECT_EQ(Record("auto", false), json);
  EXPECT_EQ(Record("auto", true), text);
  EXPECT_EQ(Record("json", true), json);
  EXPECT_EQ(Record("text", false), text);
  EXPECT_EQ(Record("", false), text);
}

TEST(ConfigTest, FlagsSetDefaultsAndBindTheValues) {
  Config config;
  auto flags = config.Flags();
  EXPECT_EQ(flags->Name(), "log");
  EXPECT_EQ(config.LevelValue().Number(), 4u);
  EXPECT_EQ(config.FormatValue().String(), "auto");

  const support::Flag* level = flags->Lookup("log-level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->usage, "Log level (\"debug\", \"info\", \"warn\", or \"error\").");
  EXPECT_EQ(level->def_value, "info");
  EXPECT_EQ(level->value->Type(), "level");
  const support::Flag* format = flags->Lookup("log-format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->usage, "Log format (\"json\", \"text\", or \"auto\").");
  EXPECT_EQ(format->def_value, "auto");
  EXPECT_EQ(format->value->Type(), "format");

  // Options merged into another set still write into this configuration.
  support::FlagSet command("logs-collector");
  flags->VisitAll([&](const support::Flag& f) { command.AddFlag(f); });
  ASSERT_TRUE(command.Parse({"ext", "--log-level", "WARN", "--log-format=TEXT"}));
  EXPECT_EQ(config.LevelValue().Number(), 3u);
  EXPECT_EQ(config.FormatValue().String(), "text");
}

// Redirects standard output to a file while alive.
class StdoutToFile {
 public:
  // The old standard output is duplicated in the initialiser list, before dup2 replaces descriptor
  // 1; the other way round, saved_ would refer to the file and the destructor could not restore
  // anything.
  StdoutToFile() : file_(memfd_create("stdout", 0)), saved_(::dup(1)) { ::dup2(file_, 1); }
  ~StdoutToFile() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(file_);
  }
  std::string Contents() const {
    char buf[4096];
    // Descriptor 1 shares its file offset with file_, so after a write a plain read would start at
    // the end and find nothing. pread reads from offset 0 and leaves the shared offset alone.
    ssize_t n = ::pread(file_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int file_;
  int saved_;
};

// With "auto" and standard output in a file, the real terminal test picks JSON; every logger is
// new and has its own level.
TEST(ConfigTest, LoggerOnStandardOutput) {
  Config config;
  auto flags = config.Flags();
  ASSERT_TRUE(flags->Set("log-level", "error"));
  // Must exist before the loggers are built: "auto" looks at standard output during Logger().
  StdoutToFile out;
  auto a = config.Logger();
  auto b = config.Logger();
  ASSERT_NE(a, b);
  EXPECT_EQ(a->Fd(), 1);
  EXPECT_EQ(a->GetLevel(), Level::kError);
  b->SetLevel(Level::kInfo);
  EXPECT_EQ(a->GetLevel(), Level::kError);
  // Info (4) is less severe than this logger's error level (2), so the record is dropped. The
  // regular expression has to match the whole contents, which proves that only the second record
  // was written. That record's own "level" field moves to "fields.level" to keep clear of the real
  // level.
  a->Info("not written");
  a->WithField("level", "x").Error("written");
  EXPECT_THAT(out.Contents(),
              ::testing::MatchesRegex(
                  R"(\{"fields.level":"x","level":"error","msg":"written","time":"[^"]+"\})"
                  "\n"));
}

}  // namespace
}  // namespace logconfig
