#include "support/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log.h"

namespace support {
namespace {

using ::testing::ElementsAre;

std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
}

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

// Writes each record as its level's initial, a colon and its message, so that the tests see the
// exact messages the line task cut (a message never holds a line feed).
class MessageFormatter : public Formatter {
 public:
  std::shared_ptr<const PreparedFields> Prepare(const Fields&) const override {
    return std::make_shared<PreparedFields>();
  }
  Result<void> Format(const PreparedFields&, const Record& r, int,
                      std::string& out) const override {
    out.push_back(LevelName(r.level)[0]);
    out.push_back(':');
    out.append(r.message);
    out.push_back('\n');
    return Ok();
  }
};

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    logger_ = Logger::New(out_.fd(), Level::kInfo, std::make_unique<MessageFormatter>());
  }
  // The info records, as messages.
  std::vector<std::string> Messages() {
    std::vector<std::string> msgs;
    for (auto& line : splitLines(out_.Contents())) {
      EXPECT_EQ(line.substr(0, 2), "i:");
      msgs.push_back(line.substr(2));
    }
    return msgs;
  }

  Capture out_;
  std::shared_ptr<Logger> logger_;
};

struct SplitCase {
  std::string name;
  std::string input;
  std::vector<std::string> want;
};

std::vector<SplitCase> splitCases() {
  const size_t k = LineWriter::kMaxRecordBytes;
  const std::string full(k, 'x');
  return {
      {"line feeds, carriage return before line feed, empty line, last line on close",
       "a\r\nb\n\nc",
       {"a", "b", "", "c"}},
      {"nothing written", "", {}},
      {"no trailing remainder", "a\nb\n", {"a", "b"}},
      {"several carriage returns all go", "abc\r\r\r\nd\r\r", {"abc", "d"}},
      {"carriage returns inside a line stay", "a\rb\r\n", {"a\rb"}},
      {"a lone carriage return at the end is an empty record", "a\n\r", {"a", ""}},
      {"two pieces and the rest", full + full + "tail\n", {full, full, "tail"}},
      {"exactly one buffer, then the line feed ends an empty record", full + "\n", {full, ""}},
      {"one byte short of a buffer", full.substr(1) + "\n", {full.substr(1)}},
      {"carriage returns at the end of a piece go too",
       full.substr(2) + "\r\r" + "\n",
       {full.substr(2), ""}},
      {"unterminated long line on close", full + "ab", {full, "ab"}},
      {"binary and non-UTF-8 bytes pass through",
       std::string("\x00\xff\x1b[m\n", 6),
       {std::string("\x00\xff\x1b[m", 5)}},
  };
}

// The same cuts whatever the write sizes: the whole input in one write, one byte at a time, and
// in chunks that do not line up with the buffer.
TEST_F(LineWriterTest, CutsRecords) {
  for (const auto& c : splitCases()) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7000}, size_t{65537}}) {
      if (chunk == 1 && c.input.size() > 1000) continue;  // byte by byte adds nothing there
      ASSERT_EQ(::ftruncate(out_.fd(), 0), 0);
      ASSERT_EQ(::lseek(out_.fd(), 0, SEEK_SET), 0);
      {
        auto w = logger_->Writer(Level::kInfo);
        size_t step = chunk == 0 ? c.input.size() : chunk;
        for (size_t at = 0; at < c.input.size(); at += step) {
          ASSERT_TRUE(w->Write(Context::Background(), std::string_view(c.input).substr(at, step)));
        }
      }
      EXPECT_EQ(Messages(), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

// Many short lines in one big write are each their own record, however far the write runs past
// the buffer.
TEST_F(LineWriterTest, ManyLinesInOneWrite) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i));
    input += want.back() + "\n";
  }
  {
    auto w = logger_->Writer(Level::kInfo);
    ASSERT_TRUE(w->Write(Context::Background(), input));
  }
  EXPECT_EQ(Messages(), want);
}

TEST_F(LineWriterTest, WritesFailOnceClosed) {
  auto w = logger_->Writer(Level::kInfo);
  ASSERT_TRUE(w->Write(Context::Background(), "partial"));
  w->Close();
  auto r = w->Write(Context::Background(), "more\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(LineWriter::Closed()));
  EXPECT_FALSE(w->Write(Context::Background(), ""));
  w.reset();
  EXPECT_THAT(Messages(), ElementsAre("partial"));
}

TEST_F(LineWriterTest, ReadFailureIsLoggedWithTheEntryFields) {
  auto json = Logger::New(out_.fd(), Level::kInfo, NewJsonFormatter());
  json->SetClock(&fixedNow);
  auto w = json->WithField("pod", "p").Writer(Level::kInfo);
  ASSERT_TRUE(w->Write(Context::Background(), "x\ny"));
  w->CloseWithError(Error("broken stream"));
  EXPECT_FALSE(w->Write(Context::Background(), "z\n"));
  w.reset();
  EXPECT_EQ(
      out_.Contents(),
      R"({"level":"info","msg":"x","pod":"p","time":"2024-03-05T14:07:09Z"})"
      "\n"
      R"({"level":"info","msg":"y","pod":"p","time":"2024-03-05T14:07:09Z"})"
      "\n"
      R"({"level":"error","msg":"Error while reading from Writer: broken stream","pod":"p","time":"2024-03-05T14:07:09Z"})"
      "\n");
}

TEST_F(LineWriterTest, DiscardedLevelStillConsumesInput) {
  logger_->SetLevel(Level::kWarning);
  auto w = logger_->Writer(Level::kInfo);
  const std::string lines(10 * LineWriter::kMaxRecordBytes, '\n');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(Context::Background(), lines));
  ASSERT_TRUE(w->Write(Context::Background(), "unterminated"));
  w.reset();
  EXPECT_EQ(out_.Contents(), "");
}

TEST_F(LineWriterTest, WriterAtAnotherLevel) {
  logger_->Writer(Level::kError)->Write(Context::Background(), "bad\n").value();
  EXPECT_EQ(out_.Contents(), "e:bad\n");
}

// With an output nobody reads, the line task stalls in its write and the producer is held back
// (no unbounded buffering); its wait ends with its context. Once the output drains, everything
// the task took comes out.
TEST(LineWriterBackPressureTest, StalledOutputHoldsTheProducerBack) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
  auto w = logger->Writer(Level::kInfo);
  const std::string line = std::string(99, 'x') + "\n";
  std::string input;
  for (int i = 0; i < 20000; ++i) input += line;  // 2 MB, far beyond the pipe's capacity

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = w->Write(ctx, input);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();

  std::string got;
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  w.reset();  // closes and waits for the line task
  logger.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  // What the task had taken when the producer gave up, and not a byte more: whole lines, then
  // the part of a line that the close turned into a last record.
  auto lines = splitLines(got);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LT(lines.size(), 20000u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], "i:" + line.substr(0, 99));
  EXPECT_LT(lines.back().size(), 101u);
}

// Sends standard error to /dev/null while alive: the give-up's note is the logger's to test.
class StderrSilencer {
 public:
  StderrSilencer() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~StderrSilencer() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A pipe nobody reads, filled to the brim.
void fillPipe(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, '#');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// The end of a run gives up an output nobody reads: a line task stuck on it stops waiting, so the
// writer can be closed and joined; a queueing writer never waited at all, and its line task hands
// everything on when closed.
TEST(LineWriterBackPressureTest, StalledOutputHoldsNoOneOnceGivenUp) {
  for (auto delivery : {LineWriter::Delivery::kHoldBack, LineWriter::Delivery::kQueue}) {
    const bool queue = delivery == LineWriter::Delivery::kQueue;
    SCOPED_TRACE(queue ? "queue" : "hold back");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    fillPipe(p[1]);
    auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
    auto w = logger->Writer(Level::kInfo, delivery);
    const std::string lines = std::string(99, 'x') + "\n" + std::string(99, 'y') + "\n";
    if (queue) {
      // Far beyond the inbox and the record buffer: each write returns once the task has it.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->Write(Context::Background(), lines));
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      EXPECT_TRUE(w->CloseAndWait(ctx)) << "the queueing writer's task waited for the reader";
    } else {
      ASSERT_TRUE(w->Write(Context::Background(), lines));
      // Stuck: only a give-up ends the line task's wait.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
      EXPECT_FALSE(w->CloseAndWait(ctx));
    }
    {
      StderrSilencer quiet;
      logger->GiveUpAt(Clock::now());
      w.reset();
      logger.reset();
    }
    ::close(p[0]);
    ::close(p[1]);
  }
}

// A writer that finds the output's pipe too full to take its records at once leaves them to the
// line task and returns without waiting for the pipe's reader; later writes queue behind them,
// and everything comes out in order once the pipe is read.
TEST(LineWriterOutputTest, RecordsThePipeCannotTakeAtOnceAreLeftToTheTask) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string filler(48 * 1024, 'f');  // over half the pipe, nobody reading yet
  ASSERT_EQ(::write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
  auto w = logger->Writer(Level::kInfo);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE(w->Write(ctx, "a\nb"));
  EXPECT_TRUE(w->Write(ctx, "\nc\n"));
  EXPECT_FALSE(ctx.IsDone());

  std::string got;
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  w.reset();
  logger.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, filler + "i:a\ni:b\ni:c\n");
}

// TryWrite, for a thread that must never be held up: into a file its records are ready to go
// out when it returns; a partial line waits for the rest; nothing is taken once closed.
TEST_F(LineWriterTest, TryWriteWritesWholeLinesAtOnce) {
  auto w = logger_->Writer(Level::kInfo);
  EXPECT_EQ(w->TryWrite("a\nb"), 3u);
  // The records wait in the logger for its next write or flush.
  EXPECT_EQ(out_.Contents(), "");
  logger_->FlushDeferred();
  EXPECT_EQ(out_.Contents(), "i:a\n");
  EXPECT_EQ(w->TryWrite("\nc\n"), 3u);
  logger_->FlushDeferred();
  EXPECT_EQ(out_.Contents(), "i:a\ni:b\ni:c\n");
  EXPECT_TRUE(w->Write(Context::Background(), "d"));
  w->Close();
  EXPECT_EQ(w->TryWrite("e\n"), 0u);
  w.reset();
  EXPECT_THAT(Messages(), ElementsAre("a", "b", "c", "d"));
}

// Into a pipe nobody reads, TryWrite takes what the line task can hold and no more, returns at
// once, and the bytes it left can follow with Write: everything comes out in order.
TEST(LineWriterOutputTest, TryWriteTakesOnlyWhatTheTaskCanHold) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string filler(48 * 1024, 'f');  // over half the pipe
  ASSERT_EQ(::write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
  auto w = logger->Writer(Level::kInfo);
  std::string input, want;
  for (int i = 0; i < 20000; ++i) {  // far more than the pipe, the task's buffers and the inbox
    input += "line " + std::to_string(i) + "\n";
    want += "i:line " + std::to_string(i) + "\n";
  }
  size_t took = w->TryWrite(input);
  EXPECT_GT(took, 0u);
  // Once the task is stuck on the pipe with its inbox full, nothing more is taken.
  while (size_t n = w->TryWrite(std::string_view(input).substr(took))) took += n;
  EXPECT_LT(took, input.size());

  std::string got;
  std::jthread reader([&] {
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(w->Write(Context::Background(), std::string_view(input).substr(took)));
  w.reset();
  logger.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, filler + want);
}

// A TryWrite does not wait for another writer's records to go out: here a line task is stuck
// writing to a pipe nobody reads, holding the output, and another writer's TryWrite still returns
// at once, its lines following once the pipe is read.
TEST(LineWriterOutputTest, TryWriteDoesNotWaitForAnotherWritersTurn) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
  auto stuck = logger->Writer(Level::kInfo);
  auto other = logger->Writer(Level::kInfo);
  const std::string line = std::string(99, 'x') + "\n";
  std::string input;
  for (int i = 0; i < 20000; ++i) input += line;  // far beyond the pipe's capacity
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  ASSERT_FALSE(stuck->Write(ctx, input));  // its task now waits in a write to the pipe

  auto tried = std::async(std::launch::async, [&] { return other->TryWrite("y\nz\n"); });
  const bool returned = tried.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

  std::string got;
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(tried.get(), 4u);
  stuck.reset();
  other.reset();
  logger.reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  // The other writer's two records, in order, among the stuck writer's.
  auto lines = splitLines(got);
  auto y = std::find(lines.begin(), lines.end(), "i:y");
  ASSERT_NE(y, lines.end());
  ASSERT_NE(y + 1, lines.end());
  EXPECT_EQ(*(y + 1), "i:z");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "i:y"), 1);
}

// A write never waits for the reader behind another write's turn at the output. Here a write
// holds the output of a pipe nobody reads, as a line task stuck on a stalled reader does. A write
// of a few lines leaves them to its line task and returns at once; a write of more than the task
// can take returns when its context ends. Once the pipe is read, the stuck records come out whole,
// then every line the write took, once each and in order (the last one maybe cut where the
// write stopped).
TEST(LineWriterOutputTest, WritesDoNotWaitBehindAWriteStuckOnTheReader) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int lines;
    bool ends_first;  // whether the context ends before the write could take every byte
  };
  const std::vector<Case> cases = {
      {"a few lines", 10, false},
      {"far more than the task can hold", 20000, true},
  };
  auto lineText = [](int i) { return fmt::format("line {:05}", i); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto logger = Logger::New(p[1], Level::kInfo, std::make_unique<MessageFormatter>());
    auto w = logger->Writer(Level::kInfo);
    const std::string stuck_records(256 * 1024 - 1, '#');  // far beyond the pipe's capacity
    std::jthread stuck([&] { logger->WriteRecords(stuck_records + "\n"); });
    // The pipe was empty: its first bytes come from the stuck write, which holds the output from
    // then on.
    struct pollfd pfd {
      p[0], POLLIN, 0
    };
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);

    std::string input;
    for (int i = 0; i < c.lines; ++i) input += lineText(i) + "\n";
    auto [ctx, cancel] = c.ends_first ? WithTimeout(Context::Background(), 100ms)
                                      : WithCancel(Context::Background());
    auto wrote = std::async(std::launch::async,
                            [&w, &input, ctx = ctx] { return w->Write(ctx, input); });
    const bool returned = wrote.wait_for(10s) == std::future_status::ready;

    std::string got;
    std::jthread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(returned) << "the write waited for the reader";
    auto r = wrote.get();
    if (c.ends_first) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
    stuck.join();
    w.reset();
    logger.reset();
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    cancel();

    ASSERT_EQ(got.substr(0, stuck_records.size() + 1), stuck_records + "\n");
    auto records = splitLines(got.substr(stuck_records.size() + 1));
    ASSERT_FALSE(records.empty());
    if (!c.ends_first) {
      ASSERT_EQ(records.size(), static_cast<size_t>(c.lines));
    } else {
      ASSERT_LT(records.size(), static_cast<size_t>(c.lines));
    }
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      ASSERT_EQ(records[i], "i:" + lineText(static_cast<int>(i)));
    }
    const std::string last = lineText(static_cast<int>(records.size() - 1));
    EXPECT_THAT(records.back(), ::testing::StartsWith("i:"));
    EXPECT_EQ(last.substr(0, records.back().size() - 2), records.back().substr(2));
    if (!c.ends_first) {
      EXPECT_EQ(records.back(), "i:" + last);
    }
  }
}

// Many line writers on one logger, fed from many threads in chunks that cut lines anywhere:
// every output line is one whole record, and each writer's lines arrive complete and in order.
// The output is a file, which takes records at once, or a pipe read in small pieces, which
// often cannot, so that writers keep leaving records to their line tasks.
class LineWriterConcurrencyTest : public ::testing::TestWithParam<bool> {
 protected:
  // The logger's output: a file, or a pipe whose reader takes 512 bytes at a time.
  void SetUp() override {
    if (!GetParam()) return;
    ASSERT_EQ(::pipe(pipe_), 0);
    reader_ = std::jthread([this] {
      char buf[512];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0)
        piped_.append(buf, static_cast<size_t>(n));
    });
  }
  void TearDown() override {
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    if (reader_.joinable()) reader_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  int OutputFd() const { return GetParam() ? pipe_[1] : file_.fd(); }
  // Everything written, once every writer and the logger are gone.
  std::string Output() {
    if (!GetParam()) return file_.Contents();
    ::close(pipe_[1]);
    pipe_[1] = -1;
    reader_.join();
    return piped_;
  }

 private:
  Capture file_;
  int pipe_[2] = {-1, -1};
  std::string piped_;
  std::jthread reader_;
};

TEST_P(LineWriterConcurrencyTest, RecordsOfManyWritersNeverMix) {
  setenv("TZ", "UTC0", 1);  // times of one length
  tzset();
  auto logger = Logger::New(OutputFd(), Level::kInfo, NewJsonFormatter());
  constexpr int kWriters = 12;
  constexpr int kLines = 2000;
  {
    std::vector<std::jthread> threads;
    for (int wi = 0; wi < kWriters; ++wi) {
      threads.emplace_back([&, wi] {
        auto w = logger->WithFields({{"container", "c" + std::to_string(wi)}}).Writer(Level::kInfo);
        std::string input;
        for (int i = 0; i < kLines; ++i) {
          input += "w" + std::to_string(wi) + " n" + std::to_string(i) + " " +
                   std::string(static_cast<size_t>(i % 300), 'z') + "\r\n";
        }
        std::mt19937 rng(static_cast<unsigned>(wi));
        size_t at = 0;
        while (at < input.size()) {
          size_t n = std::min(input.size() - at, size_t{1} + rng() % 5000);
          ASSERT_TRUE(w->Write(Context::Background(), std::string_view(input).substr(at, n)));
          at += n;
        }
      });
    }
  }
  logger.reset();
  std::vector<int> next(kWriters, 0);  // the next line number expected of each writer
  const std::string head = R"({"container":"c)";
  for (const auto& line : splitLines(Output())) {
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    int wi = std::stoi(line.substr(head.size()));
    ASSERT_TRUE(wi >= 0 && wi < kWriters) << line;
    int i = next[wi]++;
    const std::string want = head + std::to_string(wi) + R"(","level":"info","msg":"w)" +
                             std::to_string(wi) + " n" + std::to_string(i) + " " +
                             std::string(static_cast<size_t>(i % 300), 'z') + R"(","time":")";
    ASSERT_EQ(line.substr(0, want.size()), want);
    ASSERT_EQ(line.size(), want.size() + 22) << line;  // the time, a quote and the brace
    ASSERT_EQ(line.substr(line.size() - 2), "\"}") << line;
  }
  for (int wi = 0; wi < kWriters; ++wi) EXPECT_EQ(next[wi], kLines) << wi;
}

// Writes into one writer from several threads take turns: no write's bytes are split by another's,
// also when the output fills in the middle of a write. Each write is more than one batch of
// records (8 KiB), so a writer writing its own lines can find the pipe full halfway through.
TEST_P(LineWriterConcurrencyTest, ConcurrentWritesIntoOneWriterTakeTurns) {
  constexpr int kThreads = 6;
  constexpr int kWrites = 1000;
  constexpr size_t kLinesPerWrite = 6;
  auto logger = Logger::New(OutputFd(), Level::kInfo, std::make_unique<MessageFormatter>());
  {
    auto w = logger->Writer(Level::kInfo);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string lines;
        for (size_t i = 0; i < kLinesPerWrite; ++i)
          lines += std::string(2000, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(w->Write(Context::Background(), lines));
      });
    }
  }
  logger.reset();
  auto lines = splitLines(Output());
  ASSERT_EQ(lines.size(), kThreads * kWrites * kLinesPerWrite);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 2002u) << i;
    ASSERT_EQ(lines[i].substr(0, 2), "i:") << i;
    ASSERT_EQ(lines[i].find_first_not_of(lines[i][2], 2), std::string::npos) << i;
    if (i % kLinesPerWrite != 0) {
      ASSERT_EQ(lines[i][2], lines[i - 1][2]) << "a write split at line " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, LineWriterConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pipe" : "File"; });

}  // namespace
}  // namespace support
