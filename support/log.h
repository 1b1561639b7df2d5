// The structured logger: levels, entries with named fields, the JSON and text record formats, and
// line writers that turn byte streams into records.
//
// A Logger has an output descriptor, a minimum level and a formatter. Every record leaves under the
// lock of its output, which all loggers writing to one descriptor share, so records never mix
// within a line, whichever thread or logger writes them. Collected container lines go through
// line writers, which format all whole lines of a chunk into one buffer and hand them over in one
// write request; they wait for a slow reader, which holds the streams back. Records logged one by
// one (Entry::Log) never wait for the reader: they queue, boundedly, so that a stalled reader
// cannot stop the program's own work (its status polls, its time-out). Waits for the reader end
// when the output is given up (GiveUpOutputsAt), so that a reader that stopped reading cannot
// keep the process from ending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/error.h"
#include "support/line_writer.h"

namespace support {

// Most severe first; a record is written when its level is not greater than the logger's level.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for anything else.
std::string_view LevelName(Level level);

// The program's field values are text.
using Fields = std::map<std::string, std::string>;

// One record as a formatter sees it. The time comes as text (RFC 3339, whole seconds, local
// time) since every format writes it alike and callers writing many records reuse it.
struct Record {
  std::string_view time;
  Level level = Level::kInfo;
  std::string_view message;
};

// A formatter's own encoding of an entry's fields, made once per entry (or line writer) so that
// records carrying the same fields do not encode them again.
class PreparedFields {
 public:
  virtual ~PreparedFields() = default;
};

// Turns records into bytes. Formatters are shared by every thread logging through one logger and
// must be safe for concurrent use.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::shared_ptr<const PreparedFields> Prepare(const Fields& fields) const = 0;
  // Appends one record, ending in a line feed, to `out`. `fields` comes from this formatter's
  // Prepare; `fd` is the output descriptor of the logger the record is meant for.
  virtual Result<void> Format(const PreparedFields& fields, const Record& record, int fd,
                              std::string& out) const = 0;
};

// One JSON object per line, members in ascending byte order of their names.
std::unique_ptr<Formatter> NewJsonFormatter();

// Whether the text formatter colours its records. kAuto decides once, at the first record, by
// the terminal test on the output descriptor.
enum class Colors { kAuto, kAlways, kNever };
std::unique_ptr<Formatter> NewTextFormatter(Colors colors = Colors::kAuto);

// True when `fd` is a terminal. A descriptor in non-blocking mode is switched to blocking mode
// first, as writes to a terminal expect.
bool IsTerminal(int fd);

// Appends `t` as RFC 3339 local time with whole seconds ("2024-05-01T10:20:30+02:00", "Z" for a
// zero offset).
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t);

class Logger;
struct OutputState;

// A logger with fields. Cheap to copy; the fields are shared and never change.
class Entry {
 public:
  Entry WithField(std::string name, std::string value) const;
  Entry WithFields(const Fields& fields) const;

  void Log(Level level, std::string_view msg) const;
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), f, std::forward<A>(a)...);
    Log(level, std::string_view(buf.data(), buf.size()));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }

  bool Enabled(Level level) const;
  // A new line writer bound to this entry's fields at `level`; its line task starts at once.
  std::unique_ptr<LineWriter> Writer(
      Level level, LineWriter::Delivery delivery = LineWriter::Delivery::kHoldBack) const;

  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }
  const Fields& GetFields() const { return *fields_; }
  const PreparedFields& Prepared() const { return *prepared_; }

 private:
  friend class Logger;
  Entry(std::shared_ptr<Logger> logger, std::shared_ptr<const Fields> fields,
        std::shared_ptr<const PreparedFields> prepared)
      : logger_(std::move(logger)), fields_(std::move(fields)), prepared_(std::move(prepared)) {}

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Fields> fields_;
  std::shared_ptr<const PreparedFields> prepared_;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  using NowFunc = std::chrono::system_clock::time_point (*)();

  // Output to `fd` (1 in production); the logger does not own the descriptor.
  static std::shared_ptr<Logger> New(int fd, Level level, std::unique_ptr<Formatter> formatter);

  void SetLevel(Level level) {
    level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  Entry WithField(std::string name, std::string value) const;
  Entry WithFields(const Fields& fields) const;
  Entry AsEntry() const;

  void Log(Level level, std::string_view msg) const { AsEntry().Log(level, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    AsEntry().Logf(level, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  std::unique_ptr<LineWriter> Writer(
      Level level, LineWriter::Delivery delivery = LineWriter::Delivery::kHoldBack) const {
    return AsEntry().Writer(level, delivery);
  }

  int Fd() const { return fd_; }
  const Formatter& GetFormatter() const { return *formatter_; }

  // The record time source; tests fix it. Not meant to change while records are written.
  void SetClock(NowFunc now) { now_ = now; }
  std::chrono::system_clock::time_point Now() const { return now_(); }

  // Hands whole formatted records to the output as one write request under the output's lock,
  // going on after short writes and interruptions until every byte is out or the output is given
  // up. A failure is reported on standard error and the records are lost.
  void WriteRecords(std::string_view records) const;
  // Writes the records if the output takes them at once; otherwise queues them, to go out ahead
  // of any later write as soon as the output takes them. Never waits for the reader, nor for
  // another write's turn. Past kMaxQueuedBytes queued, records are dropped and counted, and once
  // the queue has gone out one error record says how many. Outputs that never wait (files,
  // devices other than terminals) are written at once; records longer than the bound, and those
  // for an output whose writes cannot be made non-blocking, are written as WriteRecords does.
  void QueueRecords(std::string_view records) const;
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;
  // What a write to the output may wait for.
  enum class Output : uint8_t { kNeverWaits, kPipe, kMayBlock };
  // Whether TryWriteRecords can ever succeed: the output is a pipe, a regular file or a device
  // other than a terminal. Fixed when the logger is made.
  bool CanTryWrite() const { return output_ != Output::kMayBlock; }
  // Writes the records as WriteRecords does if the output takes them without waiting for its
  // reader, and returns true; returns false, having written none of them, when it might wait
  // (records kept from earlier kDeferred writes may go out then). A pipe counts as ready while
  // what it holds, the kept records and these fill at most half of it.
  //  kWaitForTurn: waits while another write holds the output, but not behind one that waits
  //    for the reader: returns false as soon as the holder does, so that the caller never waits
  //    for the reader through another write's turn.
  //  kNoWait: returns false whenever another write holds the output, rather than wait for it.
  //  kDeferred: as kNoWait, and the records may be kept (with the output's room for them set
  //    aside) until FlushDeferred or the next write, so that records of many writers go out in
  //    one write request. Up to kMaxDeferredBytes are kept.
  enum class TryMode : uint8_t { kWaitForTurn, kNoWait, kDeferred };
  bool TryWriteRecords(std::string_view records, TryMode mode = TryMode::kWaitForTurn) const;
  // Writes out the records kept by kDeferred writes; never waits (the output has room for them,
  // and when another write holds it, that write takes them along).
  void FlushDeferred() const;
  static constexpr size_t kMaxDeferredBytes = 64 * 1024;
  // Reports a formatting failure on standard error.
  static void ReportFormatFailure(const support::Error& err);

  // From `deadline` on, no write to this logger's output waits for its reader: a write that would
  // wait then gives up, and so does every later one, so the reader never sees a record after a
  // gap (the record under way when the output is given up is left cut). Reported once on
  // standard error. Only ever moves the deadline earlier; a wait under way notices at once.
  void GiveUpAt(Clock::time_point deadline) const;
  // Writes out every record queued or kept for this logger's output, waiting for the reader until
  // `deadline` at the latest, and gives the output up then (GiveUpAt). True when all went out.
  bool Flush(Clock::time_point deadline) const;

 private:
  struct Passkey {};

 public:
  Logger(Passkey, int fd, Level level, std::unique_ptr<Formatter> formatter);
  ~Logger();  // writes out any records still kept
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  int fd_;
  Output output_ = Output::kMayBlock;
  std::atomic<uint32_t> level_;
  std::unique_ptr<Formatter> formatter_;
  std::shared_ptr<const Fields> no_fields_;
  std::shared_ptr<const PreparedFields> no_fields_prepared_;
  NowFunc now_;
  // Shared by every logger of the process that writes to the same descriptor.
  std::shared_ptr<OutputState> out_;
};

// GiveUpAt for the output of every logger alive: the end of a run, after which a reader that does
// not read must not keep the process alive.
void GiveUpOutputsAt(Clock::time_point deadline);
// Flush for the output of every logger alive; true when everything went out.
bool FlushOutputs(Clock::time_point deadline);

}  // namespace support
