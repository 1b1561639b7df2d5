// The times a log stream asked for with timestamps carries at the start of each line: cut off
// before the lines become records, and remembered, so that a stream that broke can be opened
// again from its last complete line without a line lost or handed on twice.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace operations {

// A line's time: seconds since the Unix epoch and nanoseconds within that second. The default
// value stands for "not known" and sorts before every real time.
struct LineTime {
  static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();
  int64_t sec = kUnknown;
  int32_t nsec = 0;

  bool Known() const { return sec != kUnknown; }
  auto operator<=>(const LineTime&) const = default;
};

enum class TimeParse { kNeedMore, kNone, kFound };

// Reads the time at the start of a line, "2006-01-02T15:04:05[.fraction](Z|+07:00)" followed
// by one blank, the fraction of 1 to 9 digits (the kubelet writes 9, trimmed or not). kNeedMore
// when `s` ends before the shape is complete or broken; kFound sets `t` and `len` (the blank
// included).
//
// The lines of a stream mostly share their date and time of day with the line before, so a
// caller that reads many may keep the last one read ("2006-01-02T15:04:05", checked, and its
// seconds) in a LineTimeCache: a line that starts with the same 19 bytes is not checked and
// converted again. The answers are the same with or without it.
struct LineTimeCache {
  static constexpr size_t kSize = 19;
  char text[kSize] = {};
  int64_t sec = 0;  // UTC seconds of `text`, before the line's offset
  bool valid = false;
};
TimeParse ParseLineTime(std::string_view s, LineTime& t, size_t& len,
                        LineTimeCache* cache = nullptr);

// The state of one container instance's log as it is handed on: where the line being read
// stands, the last complete line's time and how many complete lines carried that same time,
// and, after a reopen, what of the new stream was handed on before. Fixed size; the bytes pass
// through without being kept.
class TimestampedLines {
 public:
  // The longest time prefix ParseLineTime may need to see, blank included.
  static constexpr size_t kMaxPrefix = 36;

  struct Fed {
    size_t in = 0;   // bytes of the input taken
    size_t out = 0;  // bytes written into the output
  };

  // Moves the bytes of `in` into `out` (room for `room` bytes), without the line times and
  // without what was handed on before the last Resume. Stops early when the output is full,
  // when `in` ends inside a line's time (hand those bytes again with what follows; at the
  // stream's end pass `at_end`, and they are taken as a line without a time), and when the new
  // stream shows a gap (see TakeGap). A line without a time is taken to have the time of the
  // line before it.
  Fed Feed(std::string_view in, char* out, size_t room, bool at_end = false);

  // Prepares for the same instance's log opened again: answers the time to ask for lines since
  // (none when no line's time is known: then the whole log) and drops from the new stream
  // every line before it, the complete lines at that time already handed on, and the part of
  // an unfinished line already handed on.
  std::optional<LineTime> Resume();

  // Forgets everything: a new instance's log starts.
  void Reset() { *this = TimestampedLines(); }

  // After a Resume, the new stream did not bring back the line it should have started with:
  // the lines from the first time to the second may be missing. Feed takes nothing more until
  // the gap is taken.
  bool GapPending() const { return gap_; }
  std::optional<std::pair<LineTime, LineTime>> TakeGap();
  // The pending gap is no gap of this log: the new stream was another instance's (the container
  // restarted meanwhile). Forgets it and what the new stream brought, so that the next Resume
  // asks this log for the same lines again.
  void RetractGap();
  // After a gap was taken, for a stream closed at the first line after the gap: prepares the
  // log opened again to start at that line, and answers the time to ask for lines since.
  LineTime ResumeAfterGap();

  // Complete lines handed on since the start.
  uint64_t Lines() const { return lines_; }
  // The time of the last complete line handed on, if any.
  std::optional<LineTime> LastTime() const {
    return have_last_ ? std::optional<LineTime>(last_) : std::nullopt;
  }

 private:
  // Decides what becomes of a line of the new stream that starts at time `t`; false when it
  // shows a gap (the line is then left for the next Feed).
  bool decideResumed(LineTime t);
  void lineDone();

  bool at_start_ = true;    // the next byte begins a line
  bool dropping_ = false;   // the current line was handed on before the reopen
  uint64_t skip_ = 0;  // bytes of the current line handed on before the reopen, still to drop
  uint64_t partial_ = 0;  // bytes of the current line handed on
  LineTime cur_;  // the current line's time
  LineTime seen_;  // the last time read, for lines without one
  bool have_last_ = false;
  LineTime last_;  // the last complete line handed on
  uint64_t last_count_ = 0;  // complete lines handed on at time last_
  uint64_t lines_ = 0;

  // Set by Resume until the first line the new stream brings that was not handed on before.
  bool resuming_ = false;
  LineTime since_;
  uint64_t skip_equal_ = 0;  // lines at since_ still to drop
  bool expect_partial_ = false;  // an unfinished line was handed on in part
  LineTime partial_time_;
  uint64_t resume_partial_ = 0;  // how much of it
  bool newline_owed_ = false;  // that line is lost: end its part before the next line

  bool gap_ = false;
  LineTime gap_from_, gap_to_;

  LineTimeCache time_cache_;
};

}  // namespace operations
