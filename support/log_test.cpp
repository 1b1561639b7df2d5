#include "support/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace support {
namespace {

using ::testing::HasSubstr;

// 2024-03-05T14:07:09Z
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
}

void setTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A file in memory standing in for standard output.
class Capture {
 public:
  Capture() : fd_(memfd_create("log-output", 0)) { EXPECT_GE(fd_, 0); }
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

// Sends standard error to a memory file while alive.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(2)) { ::dup2(file_.fd(), 2); }
  ~StderrCapture() { Restore(); }
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string Contents() const { return file_.Contents(); }

 private:
  Capture file_;
  int saved_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { setTimeZone("UTC0"); }
  void TearDown() override { setTimeZone("UTC0"); }

  std::shared_ptr<Logger> NewLogger(std::unique_ptr<Formatter> f, Level level = Level::kInfo) {
    auto logger = Logger::New(out_.fd(), level, std::move(f));
    logger->SetClock(&fixedNow);
    return logger;
  }

  Capture out_;
};

TEST(LevelTest, Names) {
  EXPECT_EQ(LevelName(Level::kPanic), "panic");
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(Level::kTrace), "trace");
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
}

TEST(TimeTest, Rfc3339InLocalTime) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-05T14:07:09Z"},
      {"IST-5:30", "2024-03-05T19:37:09+05:30"},
      {"BRT3", "2024-03-05T11:07:09-03:00"},
      {"NPT-5:45", "2024-03-05T19:52:09+05:45"},
  };
  for (const auto& c : cases) {
    setTimeZone(c.tz);
    std::string out;
    AppendRfc3339Local(out, fixedNow() + std::chrono::milliseconds(999));
    EXPECT_EQ(out, c.want) << c.tz;
  }
  setTimeZone("UTC0");
}

struct FormatCase {
  std::string name;
  Fields fields;
  Level level;
  std::string msg;
  std::string want;
};

std::string format(const Formatter& f, const FormatCase& c) {
  std::string out;
  auto prepared = f.Prepare(c.fields);
  auto r = f.Format(*prepared, Record{"2024-03-05T14:07:09Z", c.level, c.msg}, -1, out);
  EXPECT_TRUE(r.has_value());
  return out;
}

const Fields kContainer = {{"pod", "web-1"}, {"container", "app"}, {"namespace", "prod"}};

TEST(JsonFormatTest, Records) {
  const FormatCase cases[] = {
      {"container line", kContainer, Level::kInfo, "GET /healthz 200",
       R"({"container":"app","level":"info","msg":"GET /healthz 200","namespace":"prod","pod":"web-1","time":"2024-03-05T14:07:09Z"})"
       "\n"},
      {"no fields, empty message",
       {},
       Level::kError,
       "",
       R"({"level":"error","msg":"","time":"2024-03-05T14:07:09Z"})"
       "\n"},
      {"member order",
       {{"name", "ext"},
        {"desired_version", "2"},
        {"actual_version", "1"},
        {"previous_version", "0"},
        {"component", "collector"}},
       Level::kInfo,
       "extension",
       R"({"actual_version":"1","component":"collector","desired_version":"2","level":"info","msg":"extension","name":"ext","previous_version":"0","time":"2024-03-05T14:07:09Z"})"
       "\n"},
      {"names clashing with the record's own members",
       {{"level", "x"}, {"msg", "m"}, {"time", "t"}, {"zone", "z"}},
       Level::kWarning,
       "w",
       R"({"fields.level":"x","fields.msg":"m","fields.time":"t","level":"warning","msg":"w","time":"2024-03-05T14:07:09Z","zone":"z"})"
       "\n"},
      {"escapes",
       {{"k<", R"(v&"q"\)"}},
       Level::kInfo,
       "<a> & \xe2\x80\xa8\xe2\x80\xa9 \x01\t\n\r \xff\xc3(",
       R"({"k\u003c":"v\u0026\"q\"\\","level":"info","msg":"\u003ca\u003e \u0026 \u2028\u2029 \u0001\t\n\r \ufffd\ufffd(","time":"2024-03-05T14:07:09Z"})"
       "\n"},
      {"non-ASCII kept",
       {{"who", "Jürgen"}},
       Level::kDebug,
       "日本",
       R"({"level":"debug","msg":"日本","time":"2024-03-05T14:07:09Z","who":"Jürgen"})"
       "\n"},
  };
  auto f = NewJsonFormatter();
  for (const auto& c : cases) EXPECT_EQ(format(*f, c), c.want) << c.name;
}

TEST(TextFormatTest, PlainRecords) {
  const std::string t = R"(time="2024-03-05T14:07:09Z")";
  const FormatCase cases[] = {
      {"container line", kContainer, Level::kInfo, "started",
       t + " level=info msg=started container=app namespace=prod pod=web-1\n"},
      {"empty message has no msg pair",
       {{"pod", "p"}},
       Level::kInfo,
       "",
       t + " level=info pod=p\n"},
      {"quoting",
       {{"a", "my-pod_1.2"},
        {"b", "has space"},
        {"c", "k=v"},
        {"d", "say \"hi\""},
        {"e", ""},
        {"f", "x/y@z^1+2"},
        {"g", "back\\slash"}},
       Level::kWarning,
       "two words",
       t + " level=warning msg=\"two words\" a=my-pod_1.2 b=\"has space\" c=\"k=v\" "
           "d=\"say \\\"hi\\\"\" e= f=x/y@z^1+2 g=\"back\\\\slash\"\n"},
      {"non-printable escaped, printable non-ASCII kept",
       {{"v", "é\xe2\x80\xa8"}},
       Level::kError,
       "\x1b[31mred\t\xff\n",
       t + " level=error msg=\"\\x1b[31mred\\t\\xff\\n\" v=\"é\\u2028\"\n"},
      {"clash",
       {{"level", "x"}, {"time", "y"}},
       Level::kInfo,
       "m",
       t + " level=info msg=m fields.level=x fields.time=y\n"},
  };
  auto f = NewTextFormatter(Colors::kNever);
  for (const auto& c : cases) EXPECT_EQ(format(*f, c), c.want) << c.name;
}

TEST(TextFormatTest, ColoredRecords) {
  const std::string t = "[2024-03-05T14:07:09Z] ";
  const std::string pad40(40, ' ');
  const FormatCase cases[] = {
      {"info with fields", kContainer, Level::kInfo, "done\n",
       "\x1b[36mINFO\x1b[0m" + t + "done" + pad40 +
           "  \x1b[36mcontainer\x1b[0m=app "
           "\x1b[36mnamespace\x1b[0m=prod \x1b[36mpod\x1b[0m=web-1\n"},
      {"padding counts characters",
       {},
       Level::kWarning,
       "héhé",
       "\x1b[33mWARN\x1b[0m" + t + "héhé" + pad40 + " \n"},
      {"long message not cut, one line feed removed",
       {{"e", "a b"}},
       Level::kError,
       std::string(50, 'x') + "\n\n",
       "\x1b[31mERRO\x1b[0m" + t + std::string(50, 'x') + "\n  \x1b[31me\x1b[0m=\"a b\"\n"},
      {"empty message",
       {},
       Level::kDebug,
       "",
       "\x1b[37mDEBU\x1b[0m" + t + std::string(44, ' ') + " \n"},
      {"severe levels",
       {{"level", "v"}},
       Level::kPanic,
       "p",
       "\x1b[31mPANI\x1b[0m" + t + "p" + std::string(43, ' ') +
           "  \x1b[31mfields.level\x1b[0m=v\n"},
      {"trace",
       {},
       Level::kTrace,
       "t",
       "\x1b[37mTRAC\x1b[0m" + t + "t" + std::string(43, ' ') + " \n"},
      {"fatal",
       {},
       Level::kFatal,
       "f",
       "\x1b[31mFATA\x1b[0m" + t + "f" + std::string(43, ' ') + " \n"},
  };
  auto f = NewTextFormatter(Colors::kAlways);
  for (const auto& c : cases) EXPECT_EQ(format(*f, c), c.want) << c.name;
}

TEST_F(LogTest, EntriesCarryFieldsAndLevelsDiscard) {
  auto logger = NewLogger(NewJsonFormatter(), Level::kWarning);
  auto entry =
      logger->WithField("component", "collector").WithFields({{"pod", "p"}, {"component", "c2"}});
  entry.Info("dropped");
  entry.Errorf("failed to get extension, err: {}", "boom");
  logger->Warn("plain");
  logger->Logf(Level::kDebug, "dropped {}", 1);
  EXPECT_TRUE(entry.Enabled(Level::kWarning));
  EXPECT_FALSE(entry.Enabled(Level::kInfo));
  logger->SetLevel(Level::kInfo);
  EXPECT_EQ(logger->GetLevel(), Level::kInfo);
  entry.Info("");
  EXPECT_EQ(
      out_.Contents(),
      R"({"component":"c2","level":"error","msg":"failed to get extension, err: boom","pod":"p","time":"2024-03-05T14:07:09Z"})"
      "\n"
      R"({"level":"warning","msg":"plain","time":"2024-03-05T14:07:09Z"})"
      "\n"
      R"({"component":"c2","level":"info","msg":"","pod":"p","time":"2024-03-05T14:07:09Z"})"
      "\n");
}

TEST_F(LogTest, RecordTimeIsLocalTime) {
  setTimeZone("IST-5:30");
  auto logger = NewLogger(NewTextFormatter(Colors::kNever));
  logger->Info("hi");
  EXPECT_EQ(out_.Contents(), "time=\"2024-03-05T19:37:09+05:30\" level=info msg=hi\n");
}

TEST_F(LogTest, WallClockTimeIsUsedByDefault) {
  auto logger = Logger::New(out_.fd(), Level::kInfo, NewJsonFormatter());
  logger->Info("now");
  EXPECT_THAT(
      out_.Contents(),
      ::testing::MatchesRegex(
          R"(\{"level":"info","msg":"now","time":"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z"\})"
          "\n"));
}

class FailingFormatter : public Formatter {
 public:
  std::shared_ptr<const PreparedFields> Prepare(const Fields&) const override {
    return std::make_shared<PreparedFields>();
  }
  Result<void> Format(const PreparedFields&, const Record&, int, std::string& out) const override {
    out.append("partial");
    return Error("unsupported value type");
  }
};

TEST_F(LogTest, FailuresGoToStandardError) {
  StderrCapture err;
  NewLogger(std::make_unique<FailingFormatter>())->Info("lost");

  int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  auto unwritable = Logger::New(read_only, Level::kInfo, NewJsonFormatter());
  unwritable->Info("lost too");
  ::close(read_only);
  err.Restore();

  EXPECT_EQ(out_.Contents(), "");
  EXPECT_EQ(err.Contents(),
            "Failed to obtain reader, unsupported value type\n"
            "Failed to write to log, write fd " +
                std::to_string(read_only) + ": bad file descriptor\n");
}

// A non-blocking pipe fills up long before a big record is through: the logger must wait for the
// reader instead of dropping or cutting the record.
TEST_F(LogTest, NonBlockingOutputWaitsForTheReader) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  auto logger = Logger::New(p[1], Level::kInfo, NewTextFormatter(Colors::kNever));
  logger->SetClock(&fixedNow);
  const std::string big(300000, 'x');
  const std::string want = "time=\"2024-03-05T14:07:09Z\" level=info msg=" + big + "\n";

  std::string got;
  std::jthread reader([&] {
    int flags = ::fcntl(p[0], F_GETFL);
    ::fcntl(p[0], F_SETFL, flags & ~O_NONBLOCK);
    char buf[8192];
    while (got.size() < 2 * want.size()) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  logger->Info(big);
  logger->Info(big);
  reader.join();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(got == want + want) << "got " << got.size() << " bytes";
}

// TryWriteRecords writes only where nothing waits for a reader: always to files and to devices
// other than terminals, to a pipe while it stays at most half full, never to a socket.
TEST(TryWriteTest, WritesOnlyWhatTheOutputTakesAtOnce) {
  auto queued = [](int fd) {
    int n = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return n;
  };
  {
    Capture file;
    auto logger = Logger::New(file.fd(), Level::kInfo, NewJsonFormatter());
    EXPECT_TRUE(logger->CanTryWrite());
    EXPECT_TRUE(logger->TryWriteRecords("a\n"));
    EXPECT_EQ(file.Contents(), "a\n");
  }
  {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    auto logger = Logger::New(null, Level::kInfo, NewJsonFormatter());
    EXPECT_TRUE(logger->TryWriteRecords("a\n"));
    ::close(null);
  }
  {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto logger = Logger::New(sv[1], Level::kInfo, NewJsonFormatter());
    EXPECT_FALSE(logger->CanTryWrite());
    EXPECT_FALSE(logger->TryWriteRecords("a\n"));
    EXPECT_EQ(queued(sv[0]), 0);
    ::close(sv[0]);
    ::close(sv[1]);
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int size = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 8192);
  auto logger = Logger::New(p[1], Level::kInfo, NewJsonFormatter());
  EXPECT_TRUE(logger->CanTryWrite());
  EXPECT_TRUE(logger->TryWriteRecords("a\n"));
  EXPECT_EQ(queued(p[0]), 2);
  // More than half the pipe at once is never taken, even by an empty pipe.
  EXPECT_FALSE(logger->TryWriteRecords(std::string(static_cast<size_t>(size / 2) + 1, 'x')));
  EXPECT_EQ(queued(p[0]), 2);
  // Records that would fill the pipe past half wait for its reader.
  const std::string filler(static_cast<size_t>(size / 2) - 1000, 'f');
  logger->WriteRecords(filler);
  EXPECT_FALSE(logger->TryWriteRecords(std::string(1000, 'y')));
  EXPECT_TRUE(logger->TryWriteRecords(std::string(500, 'y')));
  EXPECT_EQ(queued(p[0]), 2 + static_cast<int>(filler.size()) + 500);
  // Once the reader has taken them, there is room again.
  std::string drained(static_cast<size_t>(queued(p[0])), '\0');
  ASSERT_EQ(::read(p[0], drained.data(), drained.size()), static_cast<ssize_t>(drained.size()));
  EXPECT_TRUE(logger->TryWriteRecords(std::string(1000, 'z')));
  EXPECT_EQ(queued(p[0]), 1000);
  ::close(p[0]);
  ::close(p[1]);
}

// Deferred records wait in the logger until FlushDeferred, or go out ahead of the next write of
// any kind (or when the logger goes away), so the output keeps the order they were handed in;
// past kMaxDeferredBytes they are written at once.
TEST(TryWriteTest, DeferredRecordsGoOutInOrder) {
  using Mode = Logger::TryMode;
  Capture file;
  auto logger = Logger::New(file.fd(), Level::kInfo, NewJsonFormatter());
  EXPECT_TRUE(logger->TryWriteRecords("a\n", Mode::kDeferred));
  EXPECT_TRUE(logger->TryWriteRecords("b\n", Mode::kDeferred));
  EXPECT_EQ(file.Contents(), "");
  logger->WriteRecords("c\n");
  EXPECT_EQ(file.Contents(), "a\nb\nc\n");
  EXPECT_TRUE(logger->TryWriteRecords("d\n", Mode::kDeferred));
  EXPECT_TRUE(logger->TryWriteRecords("e\n", Mode::kNoWait));
  EXPECT_EQ(file.Contents(), "a\nb\nc\nd\ne\n");
  EXPECT_TRUE(logger->TryWriteRecords("f\n", Mode::kDeferred));
  logger->FlushDeferred();
  EXPECT_EQ(file.Contents(), "a\nb\nc\nd\ne\nf\n");
  logger->FlushDeferred();  // nothing kept: nothing written twice
  EXPECT_EQ(file.Contents(), "a\nb\nc\nd\ne\nf\n");

  const std::string big(Logger::kMaxDeferredBytes / 2 + 1, 'x');
  EXPECT_TRUE(logger->TryWriteRecords(big, Mode::kDeferred));
  EXPECT_TRUE(logger->TryWriteRecords("g\n", Mode::kDeferred));
  EXPECT_TRUE(logger->TryWriteRecords(big, Mode::kDeferred));  // past the bound: out at once
  EXPECT_EQ(file.Contents(), "a\nb\nc\nd\ne\nf\n" + big + "g\n" + big);
  EXPECT_TRUE(logger->TryWriteRecords("h\n", Mode::kDeferred));
  logger.reset();
  EXPECT_EQ(file.Contents(), "a\nb\nc\nd\ne\nf\n" + big + "g\n" + big + "h\n");
}

// Into a pipe, deferred records keep their room: a later write that would need it is refused,
// and the refusal writes the kept records out, so they never wait on a full pipe.
TEST(TryWriteTest, DeferredRecordsKeepTheirRoomInAPipe) {
  using Mode = Logger::TryMode;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const size_t size = static_cast<size_t>(::fcntl(p[1], F_GETPIPE_SZ));
  auto logger = Logger::New(p[1], Level::kInfo, NewJsonFormatter());
  const std::string part(size / 2 * 3 / 5, 'k');  // 0.3 of the pipe
  EXPECT_TRUE(logger->TryWriteRecords(part, Mode::kDeferred));
  int queued = -1;
  EXPECT_EQ(::ioctl(p[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  // Together with the kept records these would fill the pipe past half.
  EXPECT_FALSE(logger->TryWriteRecords(part, Mode::kDeferred));
  EXPECT_EQ(::ioctl(p[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, static_cast<int>(part.size()));
  ::close(p[0]);
  ::close(p[1]);
}

// Many threads logging through one logger: every line of the output is one whole record.
TEST_F(LogTest, ConcurrentRecordsNeverMix) {
  auto logger = NewLogger(NewJsonFormatter());
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto entry = logger->WithField("thread", std::to_string(t));
        for (int i = 0; i < kRecords; ++i) {
          entry.Infof("{}", std::string(100 + i % 900, static_cast<char>('a' + t)));
        }
      });
    }
  }
  std::string out = out_.Contents();
  std::vector<int> count(kThreads);
  size_t start = 0;
  int lines = 0;
  const std::string head = R"({"level":"info","msg":")";
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    start = end + 1;
    ++lines;
    // {"level":"info","msg":"<one letter, repeated>","thread":"<digit>","time":"..."}
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    size_t msg_end = line.find('"', head.size());
    ASSERT_NE(msg_end, std::string::npos) << line;
    std::string msg = line.substr(head.size(), msg_end - head.size());
    ASSERT_FALSE(msg.empty());
    ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << line;
    int t = msg[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string rest = line.substr(msg_end);
    const std::string mid = R"(","thread":")" + std::to_string(t) + R"(","time":")";
    ASSERT_EQ(rest.substr(0, mid.size()), mid) << line;
    ASSERT_EQ(rest.size(), mid.size() + 22) << line;
    ASSERT_EQ(rest.substr(rest.size() - 2), "\"}") << line;
    ++count[t];
  }
  EXPECT_EQ(lines, kThreads * kRecords);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kRecords);
}

// A pipe whose reader has stopped reading: filled to the brim behind the logger's back.
struct StalledPipe {
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '#');
    for (;;) {
      ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
      if (n > 0) {
        filled += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  ~StalledPipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Reads until the output holds `text` or the write end is closed.
  std::string ReadUntil(std::string_view text) {
    std::string got;
    char buf[8192];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int fds[2] = {-1, -1};
  size_t filled = 0;
};

// Records logged one by one never wait for a reader that stopped reading: they queue, up to a
// bound, and those past it are dropped and counted in one error record that follows the queued
// ones once the reader reads again. Nothing is lost or reordered before the bound.
TEST(QueueRecordsTest, StalledReaderNeitherHoldsNorReordersTheRecords) {
  setTimeZone("UTC0");
  StalledPipe pipe;
  auto logger = Logger::New(pipe.fds[1], Level::kInfo, NewTextFormatter(Colors::kNever));
  logger->SetClock(&fixedNow);
  constexpr int kRecords = 1000;
  // Past the bound of queued bytes well before the end.
  const std::string pad(100, 'p');
  for (int i = 0; i < kRecords; ++i) logger->Infof("r{:04} {}", i, pad);

  std::string got = pipe.ReadUntil("log records while the output was blocked\"\n");
  ASSERT_GE(got.size(), pipe.filled);
  EXPECT_EQ(got.find_first_not_of('#'), pipe.filled);
  std::vector<std::string> lines;
  for (size_t start = pipe.filled, end; start < got.size(); start = end + 1) {
    end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(got.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 2u);
  const std::string head = R"(time="2024-03-05T14:07:09Z" level=info msg="r)";
  const size_t queued = lines.size() - 1;
  for (size_t i = 0; i < queued; ++i) {
    ASSERT_EQ(lines[i], head + fmt::format("{:04} {}\"", i, pad)) << i;
  }
  EXPECT_LE(queued * (lines[0].size() + 1), Logger::kMaxQueuedBytes);
  EXPECT_GT(queued * (lines[0].size() + 1), Logger::kMaxQueuedBytes - lines[0].size() - 1);
  EXPECT_EQ(lines.back(), fmt::format("time=\"2024-03-05T14:07:09Z\" level=error msg=\"dropped {} "
                                      "log records while the output was blocked\"",
                                      kRecords - queued));

  // With the reader back, records go out again, after the report.
  logger->Info("after");
  EXPECT_THAT(pipe.ReadUntil("msg=after\n"), HasSubstr("msg=after\n"));
}

// A write stuck on a reader that stopped reading is given up at the deadline, and so is every
// later write, without waiting: the reader then finds nothing after the gap. Said once on
// standard error.
TEST(GiveUpTest, DeadlineEndsWaitsForTheReader) {
  StderrCapture err;
  StalledPipe pipe;
  const int fd = pipe.fds[1];
  auto logger = Logger::New(fd, Level::kInfo, NewTextFormatter(Colors::kNever));
  std::jthread stuck([&] { logger->WriteRecords("stuck\n"); });
  logger->GiveUpAt(Clock::now() + std::chrono::milliseconds(100));
  stuck.join();
  // Every later write returns at once, whatever its kind.
  logger->WriteRecords("later\n");
  EXPECT_TRUE(logger->TryWriteRecords("later\n"));
  logger->Info("later");
  EXPECT_FALSE(logger->Flush(Clock::now() + std::chrono::seconds(60)));
  logger.reset();
  err.Restore();
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  EXPECT_EQ(pipe.ReadUntil("\n"), std::string(pipe.filled, '#'));
  EXPECT_EQ(err.Contents(), "Failed to write to log, write fd " + std::to_string(fd) +
                                ": the reader took no more records before the end; the records "
                                "still due are given up\n");
}

// Two loggers on one pipe (the program's entry-point and collector loggers share standard
// output): records longer than the pipe writes atomically, written while the pipe fills and
// empties, never have the other logger's records cut into them.
TEST(SharedOutputTest, LoggersOfOneDescriptorNeverCutIntoEachOther) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto a = Logger::New(p[1], Level::kInfo, NewJsonFormatter());
  auto b = Logger::New(p[1], Level::kInfo, NewJsonFormatter());
  constexpr int kThreads = 3;
  constexpr int kRecords = 150;
  std::string got;
  std::jthread reader([&] {
    char buf[1024];  // small reads: the pipe fills and empties all the time
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Batches as a line writer hands them over, bigger than a pipe writes at once.
        std::string batch;
        for (int i = 0; i < kRecords; ++i) {
          batch.clear();
          for (int r = 0; r < 4; ++r) {
            batch += R"({"a":")" + std::string(3000, static_cast<char>('a' + t)) + "\"}\n";
          }
          a->WriteRecords(batch);
        }
      });
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) b->Info(std::string(2000, static_cast<char>('A' + t)));
      });
    }
  }
  a.reset();
  b.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t start = 0;
  int a_lines = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(R"({"a":")")) {
      ++a_lines;
      ASSERT_EQ(line.size(), 3000u + 8) << line.substr(0, 80);
      ASSERT_EQ(line.find_first_not_of(line[6], 6), 3006u) << line.substr(0, 80);
      continue;
    }
    // {"level":"info","msg":"<2000 times one letter>","time":"..."}, or the drop report
    const std::string head = R"({"level":"info","msg":")";
    if (line.find("log records while the output was blocked") != std::string::npos) continue;
    ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 80);
    ASSERT_EQ(line.find_first_not_of(line[head.size()], head.size()), head.size() + 2000)
        << line.substr(0, 80);
  }
  EXPECT_EQ(a_lines, kThreads * kRecords * 4);
}

TEST(TerminalTest, PipesAndBadDescriptorsAreNotTerminals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[1]));
  EXPECT_FALSE(IsTerminal(-1));
  ::close(p[0]);
  ::close(p[1]);
}

// A pseudo-terminal is a terminal; a non-blocking one is switched to blocking mode, and the text
// formatter in automatic mode colours its records there.
TEST(TerminalTest, PseudoTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);

  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0);

  auto logger = Logger::New(slave, Level::kInfo, NewTextFormatter());
  logger->Info("on a terminal");
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)),
              ::testing::StartsWith("\x1b[36mINFO\x1b[0m["));
  ::close(slave);
  ::close(master);
}

// Colouring is decided once, at the first record, on the descriptor of that record's logger.
TEST_F(LogTest, AutomaticColoringIsDecidedOnce) {
  auto logger = NewLogger(NewTextFormatter(Colors::kAuto));
  logger->Info("a");
  logger->Info("b");
  EXPECT_EQ(out_.Contents(),
            "time=\"2024-03-05T14:07:09Z\" level=info msg=a\n"
            "time=\"2024-03-05T14:07:09Z\" level=info msg=b\n");
}

// A reader that closed the output ends the writer as SIGPIPE would, even when SIGPIPE happens to
// be ignored at the moment of the write (libcurl ignores it, process-wide, for moments): the
// program must not run on with nobody reading. When SIGPIPE was ignored from the start, the
// failure is only reported.
TEST(BrokenPipeTest, AClosedReaderEndsTheWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool ignored_from_start : {false, true}) {
    SCOPED_TRACE(ignored_from_start ? "ignored from the start" : "ignored at the write");
    auto write_to_closed_reader = [ignored_from_start] {
      ::signal(SIGPIPE, ignored_from_start ? SIG_IGN : SIG_DFL);
      int fds[2];
      if (::pipe(fds) != 0) std::_Exit(3);
      auto logger = Logger::New(fds[1], Level::kInfo, NewJsonFormatter());
      logger->Info("before");
      ::close(fds[0]);
      ::signal(SIGPIPE, SIG_IGN);  // as libcurl does while it closes a connection
      logger->WriteRecords("{\"msg\":\"after\"}\n");
      std::_Exit(0);
    };
    if (ignored_from_start) {
      EXPECT_EXIT(write_to_closed_reader(), ::testing::ExitedWithCode(0), "broken pipe");
    } else {
      EXPECT_EXIT(write_to_closed_reader(), ::testing::KilledBySignal(SIGPIPE), "");
    }
  }
}

}  // namespace
}  // namespace support
