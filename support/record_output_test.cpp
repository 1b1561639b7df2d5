/*
 * Checks how bytes are cut into records and how records get past a slow reader. The framer tests
 * send the same bytes through a LineWriter into a memory file and take that text as the expected
 * one, whatever the size of the pieces the framer is fed. The last test runs twenty coroutines on
 * an event loop that share one small output, while a thread drains the pipe behind it. It then
 * takes everything down in a fixed order and checks the numbers in the text that was read.
 */
#include "support/record_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_framer.h"
#include "support/line_writer.h"
#include "support/log.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// A constant time keeps runs alike; BracketFormatter leaves the time out, so the value never shows
// in the compared text.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
}

// Each record as its message in brackets, so that the tests see exactly where records were cut.
class BracketFormatter : public Formatter {
 public:
  std::shared_ptr<const PreparedFields> Prepare(const Fields&) const override {
    return std::make_shared<PreparedFields>();
  }
  // Adds three bytes to the message: "aaaa" becomes "[aaaa]\n", 7 bytes, which the limit test
  // counts on.
  Result<void> Format(const PreparedFields&, const Record& r, int,
                      std::string& out) const override {
    out.push_back('[');
    out.append(r.message);
    out.append("]\n");
    return Ok();
  }
};

// Reads with an offset of its own, so it starts at the first byte wherever writing has left the
// descriptor's position. An error ends the loop just as the end of the file does, and what was
// read so far is returned.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// What a line writer makes of `bytes`, written in one go.
std::string lineWriterRecords(const std::string& bytes) {
  int fd = memfd_create("records", 0);
  auto logger = Logger::New(fd, Level::kInfo, std::make_unique<BracketFormatter>());
  logger->SetClock(fixedNow);
  {
    // The inner block destroys the writer before the file is read, so anything it still puts out
    // at its end is in the expected text.
    auto w = logger->Writer(Level::kInfo);
    EXPECT_TRUE(w->Write(Context::Background(), bytes));
  }
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

TEST(LineFramer, MakesTheRecordsALineWriterMakesHoweverTheBytesCome) {
  const std::string long_line(LineWriter::kMaxRecordBytes * 2 + 10, 'x');
  const std::string max_line(LineWriter::kMaxRecordBytes, 'y');
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"lines", "one\ntwo\nthree\n"},
      {"no last line feed", "one\ntwo"},
      {"empty lines and carriage returns", "\n\na\r\n\r\nb\r\r\n"},
      {"a line longer than a record", "a\n" + long_line + "\nb\n"},
      {"a line exactly a record long", max_line + "\nz\n"},
      {"unterminated long line", long_line},
  };
  int fd = memfd_create("unused", 0);
  auto logger = Logger::New(fd, Level::kInfo, std::make_unique<BracketFormatter>());
  logger->SetClock(fixedNow);
  // The fixed seed gives the same random pieces on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& [name, bytes] : inputs) {
    const std::string want = lineWriterRecords(bytes);
    // Size 0 stands for pieces of random length. Size 1 cuts at every possible place, between a
    // carriage return and its line feed too.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{8192}}) {
      SCOPED_TRACE(std::string(name) + ", chunks of " + std::to_string(chunk));
      LineFramer framer(logger->AsEntry(), Level::kInfo);
      std::string out;
      size_t pos = 0;
      while (pos < bytes.size()) {
        // The random length is 1 to 300, never 0, which would leave `pos` standing still. The last
        // piece may be shorter than `n`, so `pos` moves by the piece's own size.
        size_t n = chunk == 0 ? 1 + rng() % 300 : chunk;
        std::string_view piece = std::string_view(bytes).substr(pos, n);
        // The whole piece is taken when there is no limit to stop at.
        EXPECT_EQ(framer.Feed(piece, out, SIZE_MAX), piece.size());
        pos += piece.size();
      }
      // Inputs such as "one\ntwo" end in an open line, so the framer must be told that no more
      // comes before the texts are compared.
      framer.Finish(out);
      EXPECT_FALSE(framer.Holding());
      EXPECT_EQ(out, want);
    }
  }
  ::close(fd);
}

TEST(LineFramer, StopsAtTheLimitAndGoesOnWhereItStopped) {
  int fd = memfd_create("unused", 0);
  auto logger = Logger::New(fd, Level::kInfo, std::make_unique<BracketFormatter>());
  LineFramer framer(logger->AsEntry(), Level::kInfo);
  const std::string bytes = "aaaa\nbbbb\ncccc\ndddd\n";
  std::string out;
  // Each record is 7 bytes: the first pass stops once 10 are there, after two records.
  const size_t used = framer.Feed(bytes, out, 10);
  // The limit counts bytes put out, the result counts bytes taken in. After one record `out` holds
  // 7 bytes, still under 10, so a second goes in whole and makes 14; the two lines behind them are
  // 5 input bytes each.
  EXPECT_EQ(used, 10u);
  EXPECT_EQ(out, "[aaaa]\n[bbbb]\n");
  EXPECT_EQ(framer.Feed(std::string_view(bytes).substr(used), out, SIZE_MAX), bytes.size() - used);
  EXPECT_EQ(out, "[aaaa]\n[bbbb]\n[cccc]\n[dddd]\n");
  ::close(fd);
}

// Tasks on a loop writing through a RecordOutput with a small limit into a pipe that is read
// slowly: they are held back while the output is full, and every record comes out whole, once,
// and in each task's order.
TEST(RecordOutput, HoldsWritersBackWhileFullAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto logger = Logger::New(fds[1], Level::kInfo, std::make_unique<BracketFormatter>());
  constexpr size_t kLimit = 4096;
  auto output = RecordOutput::New(logger, kLimit);
  ASSERT_TRUE(output);
  // The loop's hook holds a bare pointer to the output, so the loop must be gone before the output
  // is.
  auto loop = EventLoop::New(1, [o = output->get()] { o->Flush(); });
  ASSERT_TRUE(loop);

  constexpr int kTasks = 20;
  constexpr int kLines = 2000;
  std::atomic<int> refusals{0};
  std::atomic<int> done{0};
  std::latch written(kTasks);
  // The coroutines reach their captures through this lambda object, so it has to outlive them;
  // `id` is a parameter and is copied into each frame.
  auto writer = [&](int id) -> Task<void> {
    Waker w(**loop);
    RecordOutput::Wait wait;
    LineFramer framer(logger->AsEntry(), Level::kInfo);
    std::string line;
    for (int i = 0; i < kLines; ++i) {
      line = std::to_string(id) + ":" + std::to_string(i) + "\n";
      // `rest` points into `line`, which is not reassigned until `rest` is empty.
      std::string_view rest = line;
      while (!rest.empty()) {
        // A refusal leaves `rest` as it was, because the callback is not run, and the same bytes
        // are offered again after the wait. When it does run, the framer may stop early at the
        // limit, so the loop goes by what is left and not by `took`.
        const bool took = (*output)->TryAppend([&](std::string& batch, size_t limit) {
          rest.remove_prefix(framer.Feed(rest, batch, limit));
        });
        if (took) continue;
        ++refusals;
        co_await (*output)->WaitUntil(w, wait, [&] { return (*output)->HasRoom(); });
      }
    }
    // The count covers the records of all tasks. Bytes go out in the order they were appended, so
    // once Written reaches this mark, this task's last record is out as well.
    const uint64_t mark = (*output)->Appended();
    co_await (*output)->WaitUntil(w, wait, [&] { return (*output)->Written() >= mark; });
    ++done;
    written.count_down();
  };
  for (int i = 0; i < kTasks; ++i) (*loop)->Spawn(writer(i));

  std::string got;
  // The tasks produce 357,800 bytes in all, far beyond the 4096-byte limit and a Linux pipe's
  // usual 64 KiB, so a reader taking at most 512 bytes between pauses makes the output fill up.
  // `got` belongs to this thread until the join.
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(100us);  // a slow reader
    }
  });
  const auto deadline = Clock::now() + 60s;
  while (!written.try_wait() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(written.try_wait()) << "appended " << (*output)->Appended() << ", written "
                                  << (*output)->Written() << ", room " << (*output)->HasRoom()
                                  << ", done " << done.load();
  // The order matters: the loop goes first because its hook calls the output, then the output,
  // which writes its remainder while the reader still runs. The reader sees the end of the pipe
  // only after the last write end is closed, the logger's included; with one left open the join
  // would not return.
  loop->reset();
  output->reset();
  logger.reset();  // the logger keeps a descriptor of its own on the pipe
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_GT(refusals.load(), 0) << "the output never filled up";
  // Holds the line number due next from each task, so a gap, a repeat or a swap fails at the first
  // wrong record.
  std::vector<int> next(kTasks, 0);
  size_t pos = 0;
  while (pos < got.size()) {
    size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string rec = got.substr(pos, end - pos);
    pos = end + 1;
    ASSERT_TRUE(rec.size() > 2 && rec.front() == '[' && rec.back() == ']') << rec;
    // stoi stops at the first character that is no digit: "[7:42]" gives 7 here and 42 from the
    // text after the colon.
    int id = std::stoi(rec.substr(1));
    int i = std::stoi(rec.substr(rec.find(':') + 1));
    ASSERT_EQ(i, next[id]) << "task " << id;
    ++next[id];
  }
  // Records missing from a task's end leave no gap for the loop above to notice; the totals show
  // them.
  for (int id = 0; id < kTasks; ++id) EXPECT_EQ(next[id], kLines) << "task " << id;
}

}  // namespace
}  // namespace support
