#include "support/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "support/thread.h"

namespace support {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

namespace {

void appendDigits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

// errno text the way the records' readers know it: lower case, as in "broken pipe".
std::string errnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string descriptorName(int fd) {
  switch (fd) {
    case 1: return "/dev/stdout";
    case 2: return "/dev/stderr";
    default: return "fd " + std::to_string(fd);
  }
}

// One line on standard error; a failure there has nowhere left to go.
void writeStderr(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  appendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  appendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  appendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  appendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_sec, 2);
  long off = tm.tm_gmtoff / 60;  // whole minutes, as the form has no seconds
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendDigits(out, off / 60, 2);
  out.push_back(':');
  appendDigits(out, off % 60, 2);
}

bool IsTerminal(int fd) {
  if (fd < 0) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct termios attrs {};
  return ::ioctl(fd, TCGETS, &attrs) == 0;
}

// Entry

Entry Entry::WithField(std::string name, std::string value) const {
  auto fields = std::make_shared<Fields>(*fields_);
  (*fields)[std::move(name)] = std::move(value);
  auto prepared = logger_->GetFormatter().Prepare(*fields);
  return Entry(logger_, std::move(fields), std::move(prepared));
}

Entry Entry::WithFields(const Fields& more) const {
  auto fields = std::make_shared<Fields>(*fields_);
  for (const auto& [name, value] : more) (*fields)[name] = value;
  auto prepared = logger_->GetFormatter().Prepare(*fields);
  return Entry(logger_, std::move(fields), std::move(prepared));
}

bool Entry::Enabled(Level level) const { return logger_->Enabled(level); }

void Entry::Log(Level level, std::string_view msg) const {
  if (!logger_->Enabled(level)) return;
  // Kept per thread so that records written one by one reuse their buffers too.
  thread_local std::string time_text;
  thread_local std::string out;
  time_text.clear();
  out.clear();
  AppendRfc3339Local(time_text, logger_->Now());
  auto formatted = logger_->GetFormatter().Format(*prepared_, Record{time_text, level, msg},
                                                  logger_->Fd(), out);
  if (!formatted) {
    Logger::ReportFormatFailure(formatted.error());
    return;
  }
  // Never waits for the reader: the program's own work must go on while its output is stalled.
  logger_->QueueRecords(out);
  // A rare huge record should not pin its buffer for the thread's lifetime.
  if (out.capacity() > (256u << 10)) std::string().swap(out);
}

// Logger

namespace {

// Regular files and devices other than terminals take a write at once; a pipe does while it has
// room, which FIONREAD measures; sockets and terminals may wait at any time.
Logger::Output outputKind(const struct stat& st, int fd, size_t* pipe_size) {
  if (S_ISREG(st.st_mode)) return Logger::Output::kNeverWaits;
  if (S_ISCHR(st.st_mode))
    return ::isatty(fd) ? Logger::Output::kMayBlock : Logger::Output::kNeverWaits;
  if (S_ISFIFO(st.st_mode)) {
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0) return Logger::Output::kMayBlock;
    *pipe_size = static_cast<size_t>(size);
    return Logger::Output::kPipe;
  }
  return Logger::Output::kMayBlock;
}

constexpr int64_t kNever = INT64_MAX;

// The turn at an output: a lock whose holder says when it waits for the reader, so that a write
// that must not wait for the reader can give up its wait for the turn then (LockUnlessStalled).
// Otherwise an ordinary lock, as cheap as a mutex while nobody waits: one atomic word, and the
// waits on it (futex) only when the turn is taken.
class Turn {
 public:
  bool try_lock() {
    uint32_t s = 0;
    return state_.compare_exchange_strong(s, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    if (!try_lock()) wait(false);
  }
  void unlock() {
    if ((state_.exchange(0, std::memory_order_release) & kWaiters) != 0) state_.notify_one();
  }
  // Takes the turn, unless its holder waits for the reader, now or while this waits: false then,
  // without the turn.
  bool LockUnlessStalled() { return try_lock() || wait(true); }
  // The holder's, around a wait for the reader.
  void SetStalled(bool stalled) {
    if (!stalled) {
      state_.fetch_and(~kStalled, std::memory_order_relaxed);
    } else if ((state_.fetch_or(kStalled, std::memory_order_relaxed) & kWaiters) != 0) {
      state_.notify_all();
    }
  }

 private:
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaiters = 2;  // someone may wait: unlock wakes one of them
  static constexpr uint32_t kStalled = 4;  // the holder waits for the reader

  // The slow way of lock() and LockUnlessStalled(). An unlock clears the mark of waiters and
  // wakes one of them, which either takes the turn with the mark kept (others may still wait; at
  // worst its unlock wakes one for nothing) or sets the mark again before it waits or leaves: so
  // while anyone waits, the mark is set or a woken waiter is on its way to set it.
  bool wait(bool unless_stalled) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kHeld) == 0) {
        if (state_.compare_exchange_weak(s, kHeld | kWaiters, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return true;
        }
        continue;
      }
      if ((s & kWaiters) == 0) {
        if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) continue;
        s |= kWaiters;
        // The holder said it waits for the reader while the mark was missing, so its notice
        // woke nobody: the waiters that give up on such a holder are told here.
        if ((s & kStalled) != 0) state_.notify_all();
      }
      if (unless_stalled && (s & kStalled) != 0) return false;
      state_.wait(s, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> state_{0};
};

// Marks the turn's holder as waiting for the reader while alive, when `on`.
class StallMark {
 public:
  StallMark(Turn& turn, bool on) : turn_(on ? &turn : nullptr) {
    if (turn_ != nullptr) turn_->SetStalled(true);
  }
  ~StallMark() {
    if (turn_ != nullptr) turn_->SetStalled(false);
  }
  StallMark(const StallMark&) = delete;
  StallMark& operator=(const StallMark&) = delete;

 private:
  Turn* turn_;
};

int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One output descriptor as every logger writing to it sees it: the turn at the output, the records
// waiting for it, and the give-up deadline.
//
// Writes that may wait for the reader go to a non-blocking opening of the output of our own (or,
// for a socket, are sends that do not wait) and wait in poll(), beside an eventfd that a new
// give-up deadline signals; so a reader that stopped reading holds a writer only until the output
// is given up. Our own opening leaves the flags of the descriptor alone, which other processes
// (a shell, a terminal) may share.
struct OutputState {
  OutputState(int fd, const struct stat& st);
  ~OutputState();
  OutputState(const OutputState&) = delete;
  OutputState& operator=(const OutputState&) = delete;

  // Under `turn`. Writes all of `records`, waiting for the reader while the output is not given
  // up; false when they were not all written (given up, or a failure, which is reported).
  bool WriteAll(std::string_view records);
  // Under `turn`. Writes what the output takes without waiting; returns how many bytes are done
  // with (written, or lost to a failure or the give-up).
  size_t WriteSome(std::string_view records);
  // Under `turn`. The kept and queued records, waiting for the reader; then says how many queued
  // records were dropped, if any.
  void WriteKept();
  // Under `turn`. The same without waiting; false while some are left.
  bool TryWriteKept();
  void WriteDeferred() {  // under `turn`
    if (deferred.empty()) return;
    WriteAll(deferred);
    deferred.clear();
  }
  // Queues `records` for the drain task; past the bound they are dropped (and counted), unless
  // `whole`: the rest of a record partly written must follow it.
  void Enqueue(std::string_view records, bool whole, const Logger& by);
  void GiveUpAt(Clock::time_point deadline);
  bool GivenUp() const { return given_up.load(std::memory_order_acquire); }

  const int fd;
  dev_t dev = 0;
  ino_t ino = 0;
  Logger::Output kind = Logger::Output::kMayBlock;
  size_t pipe_size = 0;
  int wfd = -1;  // where records are written: `fd`, or an opening of our own
  bool own_wfd = false;
  bool send = false;  // a socket: writes are sends that do not wait
  bool can_poll = false;  // writes to `wfd` never block, so every wait is a poll the give-up ends
  bool write_may_block = false;  // no can_poll for an output that can wait: a write may block
  // SIGPIPE had its default action when the output was first used: a write that finds the
  // reader gone ends the process, whatever the action is at that moment (see brokenPipe).
  bool end_on_broken_pipe = false;

  Turn turn;  // held by whoever writes to the output
  size_t pipe_room = 0;  // what the pipe surely takes, as last measured (under `turn`)
  std::string deferred;  // records of kDeferred writes not yet written (under `turn`)
  std::string sending;  // queued records being written (under `turn`)

  std::mutex qmu;
  std::condition_variable qcv;
  std::string queue;  // records waiting for the output (under `qmu`)
  size_t in_flight = 0;  // queued bytes being written, which count against the bound (under `qmu`)
  size_t dropped = 0;  // records dropped since the last report (under `qmu`)
  std::string drop_report;  // the record that says so, formatted by the last dropper (under `qmu`)
  bool stop = false;  // under `qmu`
  std::jthread drainer;  // writes the queue out (see the constructor)

  std::atomic<int64_t> give_up_at{kNever};  // Clock ticks
  std::atomic<bool> given_up{false};
  int wake_fd = -1;  // signalled when the deadline moves

 private:
  void drain();
  bool waitWritable();
  void giveUp();
  void fail(const std::string& why) const;
  // After a failed write: a reader that closed the output ends the process as SIGPIPE ends any
  // writer to a closed pipe. The kernel's signal alone does not do it every time: libcurl sets
  // SIGPIPE to be ignored, process-wide, for moments while it closes connections, and a write in
  // such a moment gets EPIPE instead, after which the program ran on with nobody reading.
  void brokenPipe(int err) const;
};

namespace {

// Every output in use, so that the end of a run can reach them all.
std::mutex outputs_mu;
std::vector<std::weak_ptr<OutputState>> outputs;

std::shared_ptr<OutputState> outputFor(int fd) {
  struct stat st {};
  bool known = ::fstat(fd, &st) == 0;
  std::lock_guard lock(outputs_mu);
  std::erase_if(outputs, [](const std::weak_ptr<OutputState>& w) { return w.expired(); });
  if (known) {
    for (const auto& w : outputs) {
      auto o = w.lock();
      if (o && o->fd == fd && o->dev == st.st_dev && o->ino == st.st_ino) return o;
    }
  }
  auto o = std::make_shared<OutputState>(fd, st);
  if (known) outputs.push_back(o);
  return o;
}

std::vector<std::shared_ptr<OutputState>> liveOutputs() {
  std::lock_guard lock(outputs_mu);
  std::vector<std::shared_ptr<OutputState>> live;
  for (const auto& w : outputs) {
    if (auto o = w.lock()) live.push_back(std::move(o));
  }
  return live;
}

}  // namespace

OutputState::OutputState(int fd_in, const struct stat& st)
    : fd(fd_in), dev(st.st_dev), ino(st.st_ino), wfd(fd_in) {
  struct sigaction pipe_action {};
  end_on_broken_pipe = ::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 &&
                       pipe_action.sa_handler == SIG_DFL;
  if (st.st_mode == 0) return;  // fstat failed: writes report the failure
  kind = outputKind(st, fd, &pipe_size);
  if (kind == Logger::Output::kNeverWaits) return;
  if (S_ISSOCK(st.st_mode)) {
    send = true;
    can_poll = true;
  } else {
    // A pipe or a terminal opened again through /proc: the same pipe or terminal, with flags of
    // our own. Without a reader a pipe cannot be opened; writes then fail as they would anyway.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      wfd = own;
      own_wfd = true;
      can_poll = true;
    }
  }
  if (can_poll) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) can_poll = false;
  }
  write_may_block = !can_poll;
  // The drain task starts with the output, while threads are still to be had: a process at its
  // thread limit can still log that it is.
  if (auto t = StartThread([this] { drain(); })) drainer = std::move(*t);
}

OutputState::~OutputState() {
  {
    std::lock_guard lock(qmu);
    stop = true;
  }
  qcv.notify_all();
  if (drainer.joinable()) drainer.join();
  {
    std::lock_guard lock(turn);
    WriteKept();
  }
  if (own_wfd) ::close(wfd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void OutputState::brokenPipe(int err) const {
  if (err != EPIPE || !end_on_broken_pipe) return;
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
}

void OutputState::fail(const std::string& why) const {
  writeStderr(fmt::format("Failed to write to log, write {}: {}\n", descriptorName(fd), why));
}

void OutputState::giveUp() {
  if (!given_up.exchange(true, std::memory_order_acq_rel)) {
    fail("the reader took no more records before the end; the records still due are given up");
  }
}

void OutputState::GiveUpAt(Clock::time_point deadline) {
  int64_t at = ticks(deadline);
  int64_t cur = give_up_at.load();
  bool moved = false;
  while (at < cur) {
    if (give_up_at.compare_exchange_weak(cur, at)) {
      moved = true;
      break;
    }
  }
  if (moved && wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
}

bool OutputState::waitWritable() {
  // Only the holder of the turn waits here, so it alone takes the eventfd's signal.
  for (;;) {
    if (GivenUp()) return false;
    int timeout = -1;
    if (int64_t at = give_up_at.load(); at != kNever) {
      int64_t left = at - ticks(Clock::now());
      if (left <= 0) {
        giveUp();
        return false;
      }
      int64_t ms = (left + 999999) / 1000000;
      timeout = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd fds[2] = {{wfd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int n;
    {
      StallMark stalled(turn, true);
      n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errnoText(errno));
      return false;
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!::read(wake_fd, &v, sizeof v);
      continue;  // the deadline moved
    }
    if (fds[0].revents != 0) return true;  // room, or an error the next write reports
  }
}

size_t OutputState::WriteSome(std::string_view records) {
  if (GivenUp()) return records.size();
  if (!can_poll) {
    WriteAll(records);
    return records.size();
  }
  size_t done = 0;
  while (done < records.size()) {
    ssize_t n = send ? ::send(wfd, records.data() + done, records.size() - done, MSG_DONTWAIT)
                     : ::write(wfd, records.data() + done, records.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    if (n < 0) brokenPipe(errno);
    fail(n == 0 ? "short write" : errnoText(errno));
    return records.size();
  }
  return done;
}

bool OutputState::WriteAll(std::string_view records) {
  const char* p = records.data();
  size_t left = records.size();
  while (left > 0) {
    if (GivenUp()) return false;
    ssize_t n;
    {
      // A blocking write may wait for the reader as long as a poll would.
      StallMark stalled(turn, write_may_block);
      n = send ? ::send(wfd, p, left, MSG_DONTWAIT) : ::write(wfd, p, left);
    }
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait until it takes more, so a slow reader holds the writers back instead of losing
      // records; until the output is given up.
      if (can_poll) {
        if (!waitWritable()) return false;
        continue;
      }
      // A descriptor someone else put in non-blocking mode.
      struct pollfd pfd {
        wfd, POLLOUT, 0
      };
      StallMark stalled(turn, true);
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        fail(errnoText(errno));
        return false;
      }
      continue;
    }
    if (n < 0) brokenPipe(errno);
    fail(n == 0 ? "short write" : errnoText(errno));
    return false;
  }
  return true;
}

void OutputState::WriteKept() {
  WriteDeferred();
  {
    std::lock_guard lock(qmu);
    sending.swap(queue);
    in_flight = sending.size();
  }
  if (!sending.empty()) WriteAll(sending);
  sending.clear();
  {
    std::lock_guard lock(qmu);
    in_flight = 0;
    // Said once the queue has gone out, and only then, so the report stands after what was kept.
    if (drop_report.empty() || !queue.empty()) return;
    sending.swap(drop_report);
    dropped = 0;
  }
  WriteAll(sending);
  sending.clear();
}

bool OutputState::TryWriteKept() {
  if (!deferred.empty()) {
    deferred.erase(0, WriteSome(deferred));
    if (!deferred.empty()) return false;
  }
  {
    std::lock_guard lock(qmu);
    // A drop report is left to the drain task, which writes it after the queue.
    if (queue.empty()) return drop_report.empty();
    sending.swap(queue);
    in_flight = sending.size();
  }
  size_t n = WriteSome(sending);
  bool all = n == sending.size();
  std::lock_guard lock(qmu);
  if (!all) queue.insert(0, sending, n);  // the rest goes first, before what was queued meanwhile
  in_flight = 0;
  sending.clear();
  return all && drop_report.empty();
}

void OutputState::Enqueue(std::string_view records, bool whole, const Logger& by) {
  {
    std::lock_guard lock(qmu);
    if (!whole && queue.size() + in_flight + records.size() > Logger::kMaxQueuedBytes) {
      // Formatted here, by a logger that is surely alive, so the drain task never needs one.
      ++dropped;
      drop_report.clear();
      std::string time_text;
      AppendRfc3339Local(time_text, by.Now());
      std::string msg = fmt::format("dropped {} log records while the output was blocked", dropped);
      if (by.Enabled(Level::kError) &&
          !by.GetFormatter().Format(by.AsEntry().Prepared(), Record{time_text, Level::kError, msg},
                                    fd, drop_report)) {
        drop_report.clear();
      }
      return;
    }
    queue.append(records);
    if (!drainer.joinable()) {
      // Started with the output as a rule (see the constructor); without a thread for it then,
      // the records wait here, bounded as above, for a later record to start it or FlushOutputs.
      if (auto t = StartThread([this] { drain(); })) drainer = std::move(*t);
    }
  }
  qcv.notify_one();
}

void OutputState::drain() {
  std::unique_lock lock(qmu);
  for (;;) {
    qcv.wait(lock, [&] { return stop || !queue.empty() || !drop_report.empty(); });
    if (queue.empty() && (stop || GivenUp())) return;
    lock.unlock();
    {
      std::lock_guard t(turn);
      WriteKept();
    }
    lock.lock();
    if (GivenUp()) {
      queue.clear();  // nothing goes out any more
      drop_report.clear();
    }
  }
}

Logger::Logger(Passkey, int fd, Level level, std::unique_ptr<Formatter> formatter)
    : fd_(fd),
      level_(static_cast<uint32_t>(level)),
      formatter_(std::move(formatter)),
      no_fields_(std::make_shared<const Fields>()),
      no_fields_prepared_(formatter_->Prepare(Fields{})),
      now_(&std::chrono::system_clock::now),
      out_(outputFor(fd)) {
  output_ = out_->kind;
}

Logger::~Logger() {
  std::lock_guard lock(out_->turn);
  out_->WriteDeferred();
}

std::shared_ptr<Logger> Logger::New(int fd, Level level, std::unique_ptr<Formatter> formatter) {
  return std::make_shared<Logger>(Passkey{}, fd, level, std::move(formatter));
}

Entry Logger::AsEntry() const {
  return Entry(std::const_pointer_cast<Logger>(shared_from_this()), no_fields_,
               no_fields_prepared_);
}

Entry Logger::WithField(std::string name, std::string value) const {
  return AsEntry().WithField(std::move(name), std::move(value));
}

Entry Logger::WithFields(const Fields& fields) const { return AsEntry().WithFields(fields); }

void Logger::WriteRecords(std::string_view records) const {
  OutputState& o = *out_;
  std::lock_guard lock(o.turn);
  o.WriteKept();
  o.WriteAll(records);
  if (output_ == Output::kPipe) o.pipe_room = 0;  // the reader's pace is unknown again
}

void Logger::QueueRecords(std::string_view records) const {
  OutputState& o = *out_;
  if (o.GivenUp()) return;
  if (!o.can_poll || records.size() > kMaxQueuedBytes) {
    WriteRecords(records);
    return;
  }
  std::unique_lock lock(o.turn, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another write holds the output, maybe waiting for the reader: the drain task writes these
    // once it has had its turn.
    o.Enqueue(records, false, *this);
    return;
  }
  std::string_view rest = records;
  if (o.TryWriteKept()) rest.remove_prefix(o.WriteSome(records));
  if (output_ == Output::kPipe) o.pipe_room = 0;
  if (!rest.empty()) o.Enqueue(rest, rest.size() < records.size(), *this);
}

bool Logger::TryWriteRecords(std::string_view records, TryMode mode) const {
  if (output_ == Output::kMayBlock) return false;
  OutputState& o = *out_;
  std::unique_lock lock(o.turn, std::defer_lock);
  if (mode == TryMode::kWaitForTurn) {
    // Never behind a write that waits for the reader: the caller would wait with it.
    if (!o.turn.LockUnlessStalled()) return false;
    lock = std::unique_lock(o.turn, std::adopt_lock);
  } else if (!lock.try_lock()) {
    return false;
  }
  if (o.GivenUp()) return true;  // taken, and given up with the rest
  if (output_ == Output::kPipe && records.size() > o.pipe_room) {
    // A pipe's bytes sit in page-sized slots, and a write that does not fit the last one takes
    // new ones, so a pipe can be full well before it holds its size in bytes; half of it is kept
    // free for that. Kept records have their room set aside.
    int queued = 0;
    size_t held = o.deferred.size();
    if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued >= 0) held += static_cast<size_t>(queued);
    else held = o.pipe_size;
    size_t half = o.pipe_size / 2;
    o.pipe_room = held < half ? half - held : 0;
    if (records.size() > o.pipe_room) {
      // Whoever holds the output writes the kept records out (FlushDeferred does not wait for
      // its turn, and counts on that); they have their room.
      o.WriteDeferred();
      return false;
    }
  }
  if (mode == TryMode::kDeferred && o.deferred.size() + records.size() <= kMaxDeferredBytes) {
    if (o.deferred.capacity() == 0) o.deferred.reserve(kMaxDeferredBytes);
    o.deferred.append(records);
  } else {
    // Queued records are left to the drain task: they have no room set aside and might wait.
    o.WriteDeferred();
    o.WriteAll(records);
  }
  if (output_ == Output::kPipe) o.pipe_room -= std::min(o.pipe_room, records.size());
  return true;
}

void Logger::FlushDeferred() const {
  // When another write holds the output, it writes the kept records before it lets go.
  std::unique_lock lock(out_->turn, std::try_to_lock);
  if (lock.owns_lock()) out_->WriteDeferred();
}

void Logger::GiveUpAt(Clock::time_point deadline) const { out_->GiveUpAt(deadline); }

bool Logger::Flush(Clock::time_point deadline) const {
  OutputState& o = *out_;
  o.GiveUpAt(deadline);
  std::lock_guard lock(o.turn);
  o.WriteKept();
  return !o.GivenUp();
}

void GiveUpOutputsAt(Clock::time_point deadline) {
  for (const auto& o : liveOutputs()) o->GiveUpAt(deadline);
}

bool FlushOutputs(Clock::time_point deadline) {
  auto live = liveOutputs();
  // Every deadline first, so that no output waits on another one's reader past it.
  for (const auto& o : live) o->GiveUpAt(deadline);
  bool all = true;
  for (const auto& o : live) {
    std::lock_guard lock(o->turn);
    o->WriteKept();
    all = all && !o->GivenUp();
  }
  return all;
}

void Logger::ReportFormatFailure(const support::Error& err) {
  writeStderr(fmt::format("Failed to obtain reader, {}\n", err.Message()));
}

}  // namespace support
