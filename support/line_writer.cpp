#include "support/line_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "support/line_framer.h"
#include "support/log.h"

namespace support {
namespace {

// Output is handed to the logger in whole records once this much has gathered, so one chunk
// full of short lines costs one write request while the buffer stays bounded.
constexpr size_t kFlushBytes = 8 * 1024;
// What writers may put ahead of the line task: one read of a log stream.
constexpr size_t kInboxBytes = 8 * 1024;

}  // namespace

const Error& LineWriter::Closed() {
  static const Error e = Error::Sentinel("write on closed line writer");
  return e;
}

struct LineWriter::State {
  State(Entry e, Level l, Delivery d)
      : entry(std::move(e)),
        level(l),
        queue(d == Delivery::kQueue),
        buf(new char[kInboxBytes]),
        buf_cap(kInboxBytes) {
    // Room for a flush's worth and the record that crosses it; longer records grow it once.
    out.reserve(kFlushBytes + 1024);
  }

  const Entry entry;
  const Level level;
  const bool queue;  // Delivery::kQueue

  // Writers copy their bytes into the inbox themselves and go on at once while it has room; the
  // line task empties it. A producer therefore waits only while the task is a whole inbox behind,
  // and one hand-over per chunk wakes at most the task, instead of the task and then the producer
  // again: with hundreds of streams of small chunks these wake-ups were most of the CPU time.
  // Better still, a writer that finds the task idle writes its lines out itself (see Write).
  std::mutex mu;
  std::condition_variable task_cv;  // the line task waits here for input
  std::condition_variable writer_cv;  // writers wait here for room or for their turn
  // Made on its first use: while the output keeps up, writers write their lines out themselves
  // and never need it, and with hundreds of writers its memory adds up.
  std::unique_ptr<char[]> inbox;
  size_t inbox_len = 0;
  char* Inbox() {
    if (!inbox) inbox.reset(new char[kInboxBytes]);
    return inbox.get();
  }
  bool writing = false;  // a write is in progress; writes take turns, so a write's bytes stay whole
  bool closed = false;  // the input has ended
  std::optional<Error> read_error;
  bool stopped = false;  // the task takes no more input
  // The record buffer and the output below belong to whoever set `busy`: the line task, or a
  // writer writing its lines out itself.
  bool busy = false;
  // A writer left the task records the output could not take at once, and maybe whole lines
  // still in the record buffer.
  bool handed_over = false;
  // How the writer that holds `busy` hands records to the logger: TryWrite's never wait for
  // another write's turn at the output, and may be kept for a while.
  Logger::TryMode try_mode = Logger::TryMode::kWaitForTurn;

  // The bytes of the record under way, and the output being gathered. The buffer holds an
  // inbox's worth, and grows towards kMaxRecordBytes only while a line is longer than that: with
  // hundreds of writers, memory a short-lined stream never uses adds up.
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
  size_t len = 0;
  std::string out;
  TimeText time;
  std::string_view now;  // the time text of the records of the current batch

  void Run();
  // Appends what fits of `bytes` to the record under way and returns how many it took.
  size_t Append(std::string_view bytes);
  // Formats the whole lines of the buffer from `scan_from` on, and a full buffer without a line
  // feed as a record of its own, until a flush's worth of output has gathered; keeps the bytes
  // after the last line. Returns true when it stopped for the output, with lines maybe left.
  bool FormatLines(size_t scan_from);
  // Formats the whole lines at the start of `data` that are shorter than a record may be, until a
  // flush's worth of output has gathered (then sets `full`); returns the bytes it used. For a
  // writer's bytes while the record buffer is empty: the same records, without copying the lines.
  size_t FormatDirect(std::string_view data, bool& full);
  // Formats and writes out every whole line from `scan_from` on, waiting for the output.
  void WriteLines(size_t scan_from);
  // The same without waiting: false once the output cannot take the records at once; they are
  // then left in `out`, and the lines not yet formatted in the buffer.
  bool TryWriteLines(size_t scan_from);
  // Writes `out` if the output takes it at once; false, with `out` kept, if not.
  bool TryFlush();
  // A writer's own write of `bytes` (the caller set `busy`): formats and writes out their whole
  // lines while the output takes them at once, and keeps what follows the last line in the
  // buffer. Returns false once the output could not take the records; `bytes` is then left with
  // what was neither written nor taken into the buffer.
  bool TryWriteOwn(std::string_view& bytes);
  // Whether a write may write its lines out itself: no other write under way, the line task idle
  // with nothing handed to it, and an output that can take records at once. Under `mu`.
  bool CanWriteOwn() const {
    // Not for a queueing writer: its producers must not even wait for another write's turn at the
    // output, which a write stuck on a stalled reader may hold; its line task never waits.
    return !writing && !busy && !handed_over && inbox_len == 0 && !queue &&
           entry.GetLogger()->CanTryWrite();
  }
  // A writer's own write (CanWriteOwn held): takes the writer's turn and `busy`, writes the lines
  // of `bytes` out with `mode` outside `lock` while the output takes them, and, back under
  // `lock`, leaves the task what it could not write. The turn (`writing`) stays the caller's.
  void WriteOwn(std::unique_lock<std::mutex>& lock, std::string_view& bytes, Logger::TryMode mode);
  // Moves the first `n` bytes of `bytes` into the inbox, which has room for them. Under `mu`.
  void Enqueue(std::string_view& bytes, size_t n);
  void Emit(std::string_view record);
  void Flush();
};

void LineWriter::State::Emit(std::string_view record) {
  const Logger& logger = *entry.GetLogger();
  if (!logger.Enabled(level)) return;
  if (now.empty()) now = time.Get(logger.Now());
  size_t before = out.size();
  auto formatted = logger.GetFormatter().Format(
      entry.Prepared(), Record{now, level, TrimCarriageReturns(record)}, logger.Fd(), out);
  if (!formatted) {
    out.resize(before);
    Logger::ReportFormatFailure(formatted.error());
  }
}

void LineWriter::State::Flush() {
  if (!out.empty()) {
    if (queue) {
      entry.GetLogger()->QueueRecords(out);
    } else {
      entry.GetLogger()->WriteRecords(out);
    }
  }
  out.clear();
}

size_t LineWriter::State::Append(std::string_view bytes) {
  size_t n = std::min(bytes.size(), kMaxRecordBytes - len);
  if (len + n > buf_cap) {
    size_t cap = std::min(kMaxRecordBytes,
                          std::max(buf_cap + buf_cap / 2, (len + n + 4095) & ~size_t{4095}));
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), buf.get(), len);
    buf = std::move(grown);
    buf_cap = cap;
  }
  std::memcpy(buf.get() + len, bytes.data(), n);
  len += n;
  return n;
}

bool LineWriter::State::FormatLines(size_t scan_from) {
  size_t start = 0;
  bool full = false;
  while (!full && scan_from < len) {
    auto* lf = static_cast<const char*>(std::memchr(buf.get() + scan_from, '\n', len - scan_from));
    if (lf == nullptr) break;
    size_t at = static_cast<size_t>(lf - buf.get());
    Emit(std::string_view(buf.get() + start, at - start));
    start = scan_from = at + 1;
    full = out.size() >= kFlushBytes;
  }
  if (!full && start == 0 && len == kMaxRecordBytes) {
    Emit(std::string_view(buf.get(), len));
    start = len;
    full = out.size() >= kFlushBytes;
  }
  if (start > 0) {
    std::memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
  }
  return full;
}

size_t LineWriter::State::FormatDirect(std::string_view data, bool& full) {
  size_t start = 0;
  full = false;
  while (!full && start < data.size()) {
    size_t window = std::min(data.size() - start, kMaxRecordBytes);
    auto* lf = static_cast<const char*>(std::memchr(data.data() + start, '\n', window));
    if (lf == nullptr) break;  // no line, or one as long as a record: the buffer cuts it
    size_t at = static_cast<size_t>(lf - data.data());
    Emit(data.substr(start, at - start));
    start = at + 1;
    full = out.size() >= kFlushBytes;
  }
  return start;
}

void LineWriter::State::WriteLines(size_t scan_from) {
  now = {};
  while (FormatLines(scan_from)) {
    Flush();
    scan_from = 0;
  }
  Flush();
}

bool LineWriter::State::TryWriteLines(size_t scan_from) {
  now = {};
  for (;;) {
    bool more = FormatLines(scan_from);
    if (!TryFlush()) return false;
    if (!more) return true;
    scan_from = 0;
  }
}

bool LineWriter::State::TryFlush() {
  if (out.empty()) return true;
  if (!entry.GetLogger()->TryWriteRecords(out, try_mode)) return false;
  out.clear();
  return true;
}

bool LineWriter::State::TryWriteOwn(std::string_view& bytes) {
  while (!bytes.empty()) {
    if (len == 0) {
      // Nothing is held back from an earlier write: the whole lines go straight from the
      // writer's bytes, and only what follows the last of them is kept.
      now = {};
      bool full = true;
      while (full) {
        bytes.remove_prefix(FormatDirect(bytes, full));
        if (!TryFlush()) return false;
      }
      if (bytes.empty()) return true;
    }
    size_t scan_from = len;
    bytes.remove_prefix(Append(bytes));
    if (!TryWriteLines(scan_from)) return false;
  }
  return true;
}

void LineWriter::State::WriteOwn(std::unique_lock<std::mutex>& lock, std::string_view& bytes,
                                 Logger::TryMode mode) {
  busy = true;
  writing = true;
  try_mode = mode;
  lock.unlock();
  bool written = TryWriteOwn(bytes);
  lock.lock();
  try_mode = Logger::TryMode::kWaitForTurn;
  busy = false;
  handed_over = !written;
}

void LineWriter::State::Enqueue(std::string_view& bytes, size_t n) {
  std::memcpy(Inbox() + inbox_len, bytes.data(), n);
  inbox_len += n;
  bytes.remove_prefix(n);
}

void LineWriter::State::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    task_cv.wait(lock, [&] { return (inbox_len > 0 || closed || handed_over) && !busy; });
    if (inbox_len == 0 && !handed_over) break;  // closed, and every byte written has been taken
    busy = true;
    // After a hand-over the buffer may hold whole lines not yet formatted: look at all of it.
    bool resume = handed_over;
    handed_over = false;
    size_t scan_from = resume ? 0 : len;
    if (inbox_len > 0) {
      size_t n = Append(std::string_view(inbox.get(), inbox_len));
      if (n < inbox_len) std::memmove(inbox.get(), inbox.get() + n, inbox_len - n);
      inbox_len -= n;
    }
    lock.unlock();
    writer_cv.notify_all();
    if (resume) Flush();
    WriteLines(scan_from);
    lock.lock();
    busy = false;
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

LineWriter::LineWriter(const Entry& entry, Level level, Delivery delivery)
    : state_(std::make_unique<State>(entry, level, delivery)),
      task_([s = state_.get()] { s->Run(); }) {}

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
  bool own_turn = false;
  {
    // The usual case: no other write under way and room for every byte. Nothing waits, so no
    // hook on the context is needed (registering one costs an allocation and the context's lock).
    std::unique_lock lock(s.mu);
    if (s.closed || s.stopped) return Closed();
    if (s.CanWriteOwn()) {
      // The line task is idle: write the lines out here rather than wake it for them and let
      // this thread sleep meanwhile; a hand-over between threads costs more than formatting a
      // whole chunk. Only while the output takes the records at once, though: a writer must not
      // wait for the output past its context, so the task takes over when it would, and when
      // the write holding the output waits for the reader (TryWriteRecords does not wait for
      // its turn then).
      if (auto err = ctx.Err()) return *err;
      // This write's turn lasts until its last byte is written or queued.
      s.WriteOwn(lock, bytes, Logger::TryMode::kWaitForTurn);
      // The rest goes through the inbox, behind what was handed over and still in this write's
      // turn, so that no other write comes between its lines. The line task cannot have stopped
      // meanwhile: it waits for `busy` to clear before it looks at `closed`.
      if (!bytes.empty() && bytes.size() <= kInboxBytes - s.inbox_len)
        s.Enqueue(bytes, bytes.size());
      own_turn = !bytes.empty();
      if (!own_turn) s.writing = false;
      bool wake = s.handed_over || s.inbox_len > 0 || s.closed;
      lock.unlock();
      if (wake) s.task_cv.notify_one();
      if (!own_turn) {
        s.writer_cv.notify_all();
        return Ok();
      }
    } else if (!s.writing && bytes.size() <= kInboxBytes - s.inbox_len) {
      if (auto err = ctx.Err()) return *err;
      s.Enqueue(bytes, bytes.size());
      lock.unlock();
      s.task_cv.notify_one();
      return Ok();
    }
  }
  // Registering for cancellation costs an allocation; the background context never ends.
  std::optional<ContextWaker> waker;
  if (!(ctx == Context::Background())) waker.emplace(ctx, s.mu, s.writer_cv);
  std::unique_lock lock(s.mu);
  if (!own_turn) {
    s.writer_cv.wait(lock, [&] { return !s.writing || s.closed || s.stopped || ctx.IsDone(); });
    if (s.closed || s.stopped) return Closed();
    if (auto err = ctx.Err()) return *err;
    s.writing = true;
  }
  while (!bytes.empty()) {
    s.writer_cv.wait(lock, [&] { return s.inbox_len < kInboxBytes || s.stopped || ctx.IsDone(); });
    if (s.stopped || ctx.IsDone()) break;
    s.Enqueue(bytes, std::min(bytes.size(), kInboxBytes - s.inbox_len));
    s.task_cv.notify_one();
  }
  s.writing = false;
  s.writer_cv.notify_all();
  if (bytes.empty()) return Ok();
  if (s.stopped) return Closed();
  return *ctx.Err();
}

size_t LineWriter::TryWrite(std::string_view bytes) {
  State& s = *state_;
  const size_t total = bytes.size();
  std::unique_lock lock(s.mu);
  if (s.closed || s.stopped || s.writing || bytes.empty()) return 0;
  if (s.CanWriteOwn()) {
    // As in Write: the lines go out from here while the output takes them at once.
    s.WriteOwn(lock, bytes, Logger::TryMode::kDeferred);
    s.writing = false;
  }
  // Whatever is left waits in the inbox behind the line task's work, as far as there is room.
  if (size_t n = std::min(bytes.size(), kInboxBytes - s.inbox_len); n > 0) s.Enqueue(bytes, n);
  bool wake = s.handed_over || s.inbox_len > 0;
  lock.unlock();
  if (wake) s.task_cv.notify_one();
  s.writer_cv.notify_all();
  return total - bytes.size();
}

const std::shared_ptr<Logger>& LineWriter::GetLogger() const { return state_->entry.GetLogger(); }

void LineWriter::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->task_cv.notify_one();
  state_->writer_cv.notify_all();
}

bool LineWriter::CloseAndWait(const Context& ctx) {
  State& s = *state_;
  Close();
  ContextWaker waker(ctx, s.mu, s.writer_cv);
  std::unique_lock lock(s.mu);
  s.writer_cv.wait(lock, [&] { return s.stopped || ctx.IsDone(); });
  return s.stopped;
}

void LineWriter::CloseWithError(const Error& err) {
  std::lock_guard lock(state_->mu);
  if (!state_->closed) state_->read_error = err;
  state_->closed = true;
  state_->task_cv.notify_one();
  state_->writer_cv.notify_all();
}

std::unique_ptr<LineWriter> Entry::Writer(Level level, LineWriter::Delivery delivery) const {
  return std::make_unique<LineWriter>(*this, level, delivery);
}

}  // namespace support
