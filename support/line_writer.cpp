#include "support/line_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "support/log.h"

namespace support {
namespace {

// Output is handed to the logger in whole records once this much has gathered, so one chunk
// full of short lines costs one write request while the buffer stays bounded.
constexpr size_t kFlushBytes = 8 * 1024;
// What writers may put ahead of the line task: one read of a log stream.
constexpr size_t kInboxBytes = 8 * 1024;

// The time text of the current second, made again only when the second changes.
class TimeText {
 public:
  std::string_view Get(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (text_.empty() || secs != secs_) {
      text_.clear();
      AppendRfc3339Local(text_, t);
      secs_ = secs;
    }
    return text_;
  }

 private:
  int64_t secs_ = 0;
  std::string text_;
};

std::string_view trimCarriageReturns(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

const Error& LineWriter::Closed() {
  static const Error e = Error::Sentinel("write on closed line writer");
  return e;
}

struct LineWriter::State {
  State(const Entry& e, Level l)
      : entry(e), level(l), inbox(new char[kInboxBytes]), buf(new char[kInboxBytes]),
        buf_cap(kInboxBytes) {
    // Room for a flush's worth and the record that crosses it; longer records grow it once.
    out.reserve(kFlushBytes + 1024);
  }

  const Entry entry;
  const Level level;

  // Writers copy their bytes into the inbox themselves and go on at once while it has room; the
  // line task empties it. A producer therefore waits only while the task is a whole inbox behind,
  // and one hand-over per chunk wakes at most the task, instead of the task and then the producer
  // again: with hundreds of streams of small chunks these wake-ups were most of the CPU time.
  std::mutex mu;
  std::condition_variable task_cv;    // the line task waits here for input
  std::condition_variable writer_cv;  // writers wait here for room or for their turn
  std::unique_ptr<char[]> inbox;
  size_t inbox_len = 0;
  bool writing = false;  // a write is in progress; writes take turns, so a write's bytes stay whole
  bool closed = false;   // the input has ended
  std::optional<Error> read_error;
  bool stopped = false;  // the task takes no more input

  // The line task's own: the bytes of the record under way, and the output being gathered.
  // It holds an inbox's worth, and grows towards kMaxRecordBytes only while a line is longer than
  // that: with hundreds of writers, memory a short-lined stream never uses adds up.
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
  size_t len = 0;
  std::string out;
  TimeText time;
  std::string_view now;  // the time text of the records of the current batch

  void Run();
  void Emit(std::string_view record);
  void Flush();
};

void LineWriter::State::Emit(std::string_view record) {
  const Logger& logger = *entry.GetLogger();
  if (!logger.Enabled(level)) return;
  if (now.empty()) now = time.Get(logger.Now());
  size_t before = out.size();
  auto formatted = logger.GetFormatter().Format(
      entry.Prepared(), Record{now, level, trimCarriageReturns(record)}, logger.Fd(), out);
  if (!formatted) {
    out.resize(before);
    Logger::ReportFormatFailure(formatted.error());
    return;
  }
  if (out.size() >= kFlushBytes) Flush();
}

void LineWriter::State::Flush() {
  if (!out.empty()) entry.GetLogger()->WriteRecords(out);
  out.clear();
}

void LineWriter::State::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    task_cv.wait(lock, [&] { return inbox_len > 0 || closed; });
    if (inbox_len == 0) break;  // closed, and every byte written has been taken
    size_t scan_from = len;
    size_t n = std::min(inbox_len, kMaxRecordBytes - len);
    if (len + n > buf_cap) {
      size_t cap = std::min(kMaxRecordBytes, std::max(buf_cap + buf_cap / 2, (len + n + 4095) & ~size_t{4095}));
      std::unique_ptr<char[]> grown(new char[cap]);
      std::memcpy(grown.get(), buf.get(), len);
      buf = std::move(grown);
      buf_cap = cap;
    }
    std::memcpy(buf.get() + len, inbox.get(), n);
    len += n;
    if (n < inbox_len) std::memmove(inbox.get(), inbox.get() + n, inbox_len - n);
    inbox_len -= n;
    lock.unlock();
    writer_cv.notify_all();

    // Every whole line of what arrived, then a full buffer without a line feed as a record of
    // its own.
    now = {};
    size_t start = 0;
    while (scan_from < len) {
      auto* lf = static_cast<const char*>(std::memchr(buf.get() + scan_from, '\n', len - scan_from));
      if (lf == nullptr) break;
      size_t at = static_cast<size_t>(lf - buf.get());
      Emit(std::string_view(buf.get() + start, at - start));
      start = scan_from = at + 1;
    }
    if (start == 0 && len == kMaxRecordBytes) {
      Emit(std::string_view(buf.get(), len));
      start = len;
    }
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, len - start);
      len -= start;
    }
    Flush();
    lock.lock();
  }
  lock.unlock();

  now = {};
  if (len > 0) Emit(std::string_view(buf.get(), len));
  len = 0;
  Flush();

  lock.lock();
  std::optional<Error> failed = read_error;
  stopped = true;
  writer_cv.notify_all();
  lock.unlock();
  if (failed) entry.Errorf("Error while reading from Writer: {}", failed->Message());
}

LineWriter::LineWriter(const Entry& entry, Level level)
    : state_(std::make_unique<State>(entry, level)), task_([s = state_.get()] { s->Run(); }) {}

LineWriter::~LineWriter() {
  Close();
  if (task_.joinable()) task_.join();
}

Result<void> LineWriter::Write(const Context& ctx, std::string_view bytes) {
  State& s = *state_;
  if (bytes.empty()) {
    std::lock_guard lock(s.mu);
    if (s.closed || s.stopped) return Closed();
    return Ok();
  }
  {
    // The usual case: no other write under way and room for every byte. Nothing waits, so no
    // hook on the context is needed (registering one costs an allocation and the context's lock).
    std::unique_lock lock(s.mu);
    if (s.closed || s.stopped) return Closed();
    if (!s.writing && bytes.size() <= kInboxBytes - s.inbox_len) {
      if (auto err = ctx.Err()) return *err;
      std::memcpy(s.inbox.get() + s.inbox_len, bytes.data(), bytes.size());
      s.inbox_len += bytes.size();
      lock.unlock();
      s.task_cv.notify_one();
      return Ok();
    }
  }
  // Registering for cancellation costs an allocation; the background context never ends.
  std::optional<ContextWaker> waker;
  if (!(ctx == Context::Background())) waker.emplace(ctx, s.mu, s.writer_cv);
  std::unique_lock lock(s.mu);
  s.writer_cv.wait(lock, [&] { return !s.writing || s.closed || s.stopped || ctx.IsDone(); });
  if (s.closed || s.stopped) return Closed();
  if (auto err = ctx.Err()) return *err;
  s.writing = true;
  while (!bytes.empty()) {
    s.writer_cv.wait(lock, [&] { return s.inbox_len < kInboxBytes || s.stopped || ctx.IsDone(); });
    if (s.stopped || ctx.IsDone()) break;
    size_t n = std::min(bytes.size(), kInboxBytes - s.inbox_len);
    std::memcpy(s.inbox.get() + s.inbox_len, bytes.data(), n);
    s.inbox_len += n;
    bytes.remove_prefix(n);
    s.task_cv.notify_one();
  }
  s.writing = false;
  s.writer_cv.notify_all();
  if (bytes.empty()) return Ok();
  if (s.stopped) return Closed();
  return *ctx.Err();
}

void LineWriter::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->task_cv.notify_one();
  state_->writer_cv.notify_all();
}

void LineWriter::CloseWithError(const Error& err) {
  std::lock_guard lock(state_->mu);
  if (!state_->closed) state_->read_error = err;
  state_->closed = true;
  state_->task_cv.notify_one();
  state_->writer_cv.notify_all();
}

std::unique_ptr<LineWriter> Entry::Writer(Level level) const {
  return std::make_unique<LineWriter>(*this, level);
}

}  // namespace support
