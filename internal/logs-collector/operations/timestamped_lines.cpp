#include "internal/logs-collector/operations/timestamped_lines.h"

#include <algorithm>
#include <cstring>

namespace operations {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

TimeParse ParseLineTime(std::string_view s, LineTime& t, size_t& len, LineTimeCache* cache) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  static_assert(kShape.size() == LineTimeCache::kSize);
  size_t i = 0;
  const bool cached = cache != nullptr && cache->valid && s.size() >= kShape.size() &&
                      std::memcmp(s.data(), cache->text, kShape.size()) == 0;
  if (cached) {
    i = kShape.size();
  } else {
    for (; i < kShape.size(); ++i) {
      if (i == s.size()) return TimeParse::kNeedMore;
      if (kShape[i] == 'd' ? !isDigit(s[i]) : s[i] != kShape[i]) return TimeParse::kNone;
    }
  }
  int32_t nanos = 0;
  if (i == s.size()) return TimeParse::kNeedMore;
  if (s[i] == '.') {
    ++i;
    int n = 0;
    while (true) {
      if (i == s.size()) return TimeParse::kNeedMore;
      if (!isDigit(s[i])) break;
      if (++n > 9) return TimeParse::kNone;
      nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (n == 0) return TimeParse::kNone;
    for (; n < 9; ++n) nanos *= 10;
  }
  if (i == s.size()) return TimeParse::kNeedMore;
  int64_t offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int64_t sign = s[i] == '+' ? 1 : -1;
    const size_t at = ++i;
    static constexpr std::string_view kOffset = "dd:dd";
    for (size_t k = 0; k < kOffset.size(); ++k, ++i) {
      if (i == s.size()) return TimeParse::kNeedMore;
      if (kOffset[k] == 'd' ? !isDigit(s[i]) : s[i] != kOffset[k]) return TimeParse::kNone;
    }
    const int oh = digits(s, at, 2), om = digits(s, at + 3, 2);
    if (oh > 23 || om > 59) return TimeParse::kNone;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return TimeParse::kNone;
  }
  if (i == s.size()) return TimeParse::kNeedMore;
  if (s[i] != ' ') return TimeParse::kNone;
  ++i;

  int64_t base = 0;  // seconds of the date and time of day
  if (cached) {
    base = cache->sec;
  } else {
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
      return TimeParse::kNone;
    }
    base = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (cache != nullptr) {
      std::memcpy(cache->text, s.data(), kShape.size());
      cache->sec = base;
      cache->valid = true;
    }
  }
  t.sec = base - offset;
  t.nsec = nanos;
  len = i;
  return TimeParse::kFound;
}

void TimestampedLines::lineDone() {
  if (have_last_ && cur_ == last_) {
    ++last_count_;
  } else {
    have_last_ = true;
    last_ = cur_;
    last_count_ = 1;
  }
  ++lines_;
  partial_ = 0;
  at_start_ = true;
}

bool TimestampedLines::decideResumed(LineTime t) {
  if (t < since_) {
    dropping_ = true;
    return true;
  }
  if (t == since_ && skip_equal_ > 0) {
    --skip_equal_;
    dropping_ = true;
    return true;
  }
  // The first line the new stream brings that was not handed on whole before.
  resuming_ = false;
  if (expect_partial_ && t == partial_time_) {
    partial_ = resume_partial_;
    skip_ = resume_partial_;
    return true;
  }
  // Either the unfinished line did not come back, or lines already handed on are gone from the
  // server: what lay between them and this line may be gone too.
  if (!expect_partial_ && skip_equal_ == 0) return true;
  newline_owed_ = expect_partial_;
  gap_ = true;
  gap_from_ = since_;
  gap_to_ = t;
  return false;
}

TimestampedLines::Fed TimestampedLines::Feed(std::string_view in, char* out, size_t room,
                                             bool at_end) {
  Fed fed;
  while (!gap_) {
    if (newline_owed_) {
      if (fed.out == room) break;
      out[fed.out++] = '\n';
      newline_owed_ = false;
      continue;
    }
    if (fed.in == in.size()) break;
    if (at_start_) {
      LineTime t;
      size_t len = 0;
      const TimeParse r = ParseLineTime(in.substr(fed.in), t, len, &time_cache_);
      if (r == TimeParse::kNeedMore && !at_end) break;
      if (r == TimeParse::kFound) {
        seen_ = t;
      } else {
        len = 0;
      }
      cur_ = seen_;
      partial_ = 0;
      dropping_ = false;
      skip_ = 0;
      if (resuming_ && !decideResumed(cur_)) break;
      fed.in += len;
      at_start_ = false;
      continue;
    }
    const char* start = in.data() + fed.in;
    const size_t avail = in.size() - fed.in;
    const void* nl = std::memchr(start, '\n', avail);
    const bool ends = nl != nullptr;
    const size_t seg = ends ? static_cast<const char*>(nl) - start + 1 : avail;
    if (dropping_) {
      fed.in += seg;
      if (ends) {
        at_start_ = true;
        dropping_ = false;
      }
      continue;
    }
    if (skip_ > 0) {
      // The part of the line handed on before the reopen; the line feed is never part of it.
      const size_t content = ends ? seg - 1 : seg;
      const size_t k = std::min<uint64_t>(skip_, content);
      fed.in += k;
      skip_ -= k;
      if (ends && k == content) skip_ = 0;
      if (k > 0) continue;
    }
    const size_t n = std::min(seg, room - fed.out);
    std::memcpy(out + fed.out, start, n);
    fed.out += n;
    fed.in += n;
    if (ends && n == seg) {
      lineDone();
    } else {
      partial_ += n;
    }
    if (fed.out == room) break;
  }
  return fed;
}

std::optional<LineTime> TimestampedLines::Resume() {
  const bool unfinished = !at_start_ && partial_ > 0 && !dropping_;
  const bool again = resuming_;  // broken again before anything new came: the same drop again
  at_start_ = true;
  dropping_ = false;
  skip_ = 0;
  gap_ = false;  // taken by now; a line still to be ended stays owed
  if (again) {
    skip_equal_ = have_last_ && last_ == since_ ? last_count_ : 0;
    return since_.Known() ? std::optional<LineTime>(since_) : std::nullopt;
  }
  if (!have_last_ && !unfinished) {
    resuming_ = false;
    return std::nullopt;
  }
  since_ = have_last_ ? last_ : cur_;
  skip_equal_ = have_last_ ? last_count_ : 0;
  expect_partial_ = unfinished;
  partial_time_ = cur_;
  resume_partial_ = unfinished ? partial_ : 0;
  partial_ = 0;
  resuming_ = true;
  return since_.Known() ? std::optional<LineTime>(since_) : std::nullopt;
}

void TimestampedLines::RetractGap() {
  if (!gap_) return;
  gap_ = false;
  newline_owed_ = false;
  resuming_ = true;  // Resume then asks for since_ again, with the same lines to drop
}

LineTime TimestampedLines::ResumeAfterGap() {
  at_start_ = true;
  dropping_ = false;
  skip_ = 0;
  partial_ = 0;
  gap_ = false;
  // Every line before the gap's end was handed on or dropped; a line handed on in part before
  // the gap stays owed its line feed.
  since_ = gap_to_;
  skip_equal_ = have_last_ && last_ == gap_to_ ? last_count_ : 0;
  expect_partial_ = false;
  resume_partial_ = 0;
  resuming_ = true;
  return since_;
}

std::optional<std::pair<LineTime, LineTime>> TimestampedLines::TakeGap() {
  if (!gap_) return std::nullopt;
  gap_ = false;
  return std::make_pair(gap_from_, gap_to_);
}

}  // namespace operations
