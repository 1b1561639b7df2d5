#include "support/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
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
  struct tm tm{};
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
  struct termios attrs{};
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
  auto formatted =
      logger_->GetFormatter().Format(*prepared_, Record{time_text, level, msg}, logger_->Fd(), out);
  if (!formatted) {
    Logger::ReportFormatFailure(formatted.error());
    return;
  }
  logger_->WriteRecords(out);
  // A rare huge record should not pin its buffer for the thread's lifetime.
  if (out.capacity() > (256u << 10)) std::string().swap(out);
}

// Logger

namespace {

// Regular files and devices other than terminals take a write at once; a pipe does while it has
// room, which FIONREAD measures; sockets and terminals may wait at any time.
Logger::Output outputKind(int fd, size_t* pipe_size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Logger::Output::kMayBlock;
  if (S_ISREG(st.st_mode)) return Logger::Output::kNeverWaits;
  if (S_ISCHR(st.st_mode)) return ::isatty(fd) ? Logger::Output::kMayBlock : Logger::Output::kNeverWaits;
  if (S_ISFIFO(st.st_mode)) {
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0) return Logger::Output::kMayBlock;
    *pipe_size = static_cast<size_t>(size);
    return Logger::Output::kPipe;
  }
  return Logger::Output::kMayBlock;
}

}  // namespace

Logger::Logger(Passkey, int fd, Level level, std::unique_ptr<Formatter> formatter)
    : fd_(fd),
      level_(static_cast<uint32_t>(level)),
      formatter_(std::move(formatter)),
      no_fields_(std::make_shared<const Fields>()),
      no_fields_prepared_(formatter_->Prepare(Fields{})),
      now_(&std::chrono::system_clock::now) {
  output_ = outputKind(fd, &pipe_size_);
}

Logger::~Logger() { writeDeferred(); }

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
  std::lock_guard lock(write_mu_);
  writeLocked(records);
  if (output_ == Output::kPipe) pipe_room_ = 0;  // the reader's pace is unknown again
}

bool Logger::TryWriteRecords(std::string_view records, TryMode mode) const {
  if (output_ == Output::kMayBlock) return false;
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (mode == TryMode::kWaitForTurn) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  if (output_ == Output::kPipe && records.size() > pipe_room_) {
    // A pipe's bytes sit in page-sized slots, and a write that does not fit the last one takes
    // new ones, so a pipe can be full well before it holds its size in bytes; half of it is kept
    // free for that. Kept records have their room set aside.
    int queued = 0;
    size_t held = deferred_.size();
    if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued >= 0) held += static_cast<size_t>(queued);
    else held = pipe_size_;
    size_t half = pipe_size_ / 2;
    pipe_room_ = held < half ? half - held : 0;
    if (records.size() > pipe_room_) {
      // Whoever holds the output writes the kept records out (FlushDeferred does not wait for
      // its turn, and counts on that); they have their room.
      writeDeferred();
      return false;
    }
  }
  if (mode == TryMode::kDeferred && deferred_.size() + records.size() <= kMaxDeferredBytes) {
    if (deferred_.capacity() == 0) deferred_.reserve(kMaxDeferredBytes);
    deferred_.append(records);
  } else {
    writeLocked(records);
  }
  if (output_ == Output::kPipe) pipe_room_ -= std::min(pipe_room_, records.size());
  return true;
}

void Logger::FlushDeferred() const {
  // When another write holds the output, it writes the kept records before it lets go.
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (lock.owns_lock()) writeDeferred();
}

void Logger::writeLocked(std::string_view records) const {
  writeDeferred();
  writeOut(records);
}

void Logger::writeDeferred() const {
  if (deferred_.empty()) return;
  writeOut(deferred_);
  deferred_.clear();
}

void Logger::writeOut(std::string_view records) const {
  const char* p = records.data();
  size_t left = records.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor in non-blocking mode: wait until it takes more, so a slow reader holds
      // the writers back instead of losing records.
      struct pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        writeStderr(fmt::format("Failed to write to log, write {}: {}\n", descriptorName(fd_),
                                errnoText(errno)));
        return;
      }
      continue;
    }
    std::string why = n == 0 ? "short write" : errnoText(errno);
    writeStderr(
        fmt::format("Failed to write to log, write {}: {}\n", descriptorName(fd_), why));
    return;
  }
}

void Logger::ReportFormatFailure(const support::Error& err) {
  writeStderr(fmt::format("Failed to obtain reader, {}\n", err.Message()));
}

}  // namespace support
