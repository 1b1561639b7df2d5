// LineWriter: a byte sink whose every line becomes one record of a logger entry.
//
// Behind each writer runs a line task of its own (a thread the writer owns) with a buffer of
// kMaxRecordBytes and an inbox of one stream read (8 KiB). A write that finds the task idle
// writes its lines out itself as long as the output takes them at once (see
// Logger::TryWriteRecords: it waits for another write's turn at the output, but never behind one
// that waits for the reader), and leaves the rest to the task; otherwise it copies its bytes into
// the inbox and returns once all of them are in, or once its context ends. Either way a producer
// is held back to the pace at which its lines are written out, never waits for the output past
// its context, and nothing is stored beyond those two buffers. Made by Entry::Writer or
// Logger::Writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "support/context.h"
#include "support/error.h"

namespace support {

class Entry;
class Logger;
enum class Level : uint32_t;

class LineWriter {
 public:
  // The longest record: a longer line is cut into records of this many bytes.
  static constexpr size_t kMaxRecordBytes = 65536;

  // How the line task hands its records to the logger.
  enum class Delivery : uint8_t {
    // Waits for the output: producers are held back to the pace at which the reader takes the
    // records (container logs, whose streams a slow reader must hold back, not memory).
    kHoldBack,
    // Never waits for the output: records queue with the logger's own (Logger::QueueRecords) and
    // are dropped past its bound. For producers that must never be held up by the reader, such as
    // a client library logging from the threads of its callers.
    kQueue,
  };

  // Starts the line task for `entry` at `level`.
  LineWriter(const Entry& entry, Level level, Delivery delivery = Delivery::kHoldBack);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Closes if needed and waits for the line task, which writes out the last unterminated line.
  ~LineWriter();

  // Returns once the writer has taken every byte. Fails once the task has stopped or the
  // writer is closed, or with the context's error when `ctx` ends first (the writer may then have
  // taken part of the bytes).
  Result<void> Write(const Context& ctx, std::string_view bytes);

  // Takes the first bytes of `bytes` without waiting for anything, not even for another write's
  // turn at the output, and returns how many it took (0 once closed, or while another write is
  // under way). For a thread that must never be held up, such as one that serves many streams:
  // whatever it leaves is written later with Write, after the bytes it took. The records it
  // writes may be kept by the logger until its FlushDeferred (Logger::TryMode::kDeferred), so
  // that one write request carries the records of many such writes.
  size_t TryWrite(std::string_view bytes);

  // The logger the records go to.
  const std::shared_ptr<Logger>& GetLogger() const;

  // Ends the input: the bytes after the last line feed, if any, become one last record, and the
  // task stops. Later writes fail.
  void Close();

  // Close, then waits until the line task has handed every record to the logger and stopped, or
  // until `ctx` ends; true when the task stopped. For a way out that cannot join the task.
  bool CloseAndWait(const Context& ctx);

  // Ends the input as a failed read: the task writes out what it holds, logs
  // "Error while reading from Writer: <err>" at error level and stops.
  void CloseWithError(const Error& err);

  // The failure later writes report: "write on closed line writer".
  static const Error& Closed();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::jthread task_;
};

}  // namespace support
