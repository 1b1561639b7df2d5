// LineFramer: turns a byte stream into the records of a logger entry, one per line, without a
// thread or a buffer of its own beyond the line not ended yet: the caller says where the records
// go (see RecordOutput). The records are those a LineWriter makes of the same bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/log.h"

namespace support {

// The time text of the current second, made again only when the second changes.
class TimeText {
 public:
  TimeText() { text_.reserve(40); }  // an RFC 3339 time with a zone offset, allocated up front
  std::string_view Get(std::chrono::system_clock::time_point t);

 private:
  int64_t secs_ = 0;
  std::string text_;
};

// A line without the carriage returns that end it.
std::string_view TrimCarriageReturns(std::string_view s);

class LineFramer {
 public:
  LineFramer(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}

  // Appends a record for each whole line of `bytes` to `out`, until `out` holds `limit` bytes or
  // more, and returns how many bytes of `bytes` it used. Bytes after the last line feed are kept
  // until the line ends; a line longer than LineWriter::kMaxRecordBytes is cut into records of
  // that many bytes.
  size_t Feed(std::string_view bytes, std::string& out, size_t limit);
  // Appends the bytes kept of a line that never ended as one last record.
  void Finish(std::string& out);
  // Whether part of a line is kept.
  bool Holding() const { return !partial_.empty(); }
  const Entry& GetEntry() const { return entry_; }

 private:
  void emit(std::string_view line, std::string& out);

  Entry entry_;
  Level level_;
  std::string partial_;
  TimeText time_;
  std::string_view now_;  // the time text of the records of the current Feed
};

}  // namespace support
