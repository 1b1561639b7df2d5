/*
 * Converts times between Unix seconds with nanoseconds, system_clock and RFC 3339 text, and reads
 * and writes the JSON forms of Time, MicroTime and Duration. A time is held as seconds plus a
 * nanosecond part that FromUnix brings into 0 to 999999999, so instants before 1970 have negative
 * seconds and a positive fraction. The formatters share appendDateTime and differ in how they
 * treat the fraction. Parsing goes through ParseRFC3339, which checks the syntax from left to
 * right before most ranges and then removes the zone offset to get UTC.
 */
#include "kube/meta/time.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "support/duration.h"
#include "support/json_text.h"
#include "support/quote.h"

namespace kube {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Used for error texts; the parser has its own positions, so changing this string would not change
// what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Integer division in C++ rounds toward zero, while this rounds down. For -1 and 86400 the
// quotient 0 becomes -1, so one second before the epoch falls on the previous day, at second
// 86399.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Appends the date and clock of `seconds` since the epoch, UTC: "2006-01-02T15:04:05".
void appendDateTime(std::string& out, int64_t seconds) {
  int64_t day = floorDiv(seconds, 86400);
  int64_t secs_of_day = seconds - day * 86400;
  year_month_day ymd{sys_days{days{day}}};
  int year = static_cast<int>(ymd.year());
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year,
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
}

support::Error cannotParse(std::string_view text, std::string_view rest, std::string_view element) {
  return support::Errorf("parsing time {} as \"{}\": cannot parse {} as \"{}\"",
                         support::Quote(text), kLayout, support::Quote(rest), element);
}

support::Error outOfRange(std::string_view text, std::string_view what) {
  return support::Errorf("parsing time {}: {} out of range", support::Quote(text), what);
}

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t n, int& value) {
  // The length is checked before any character is read, so callers may pass a position past the
  // end. On failure value may hold a partial number.
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Whole seconds move out of nanos in either direction: 5 seconds and -1 nanos become 4 seconds
  // and 999999999 nanos.
  int64_t extra = floorDiv(nanos, 1000000000);
  t.seconds_ = seconds + extra;
  t.nanos_ = static_cast<int32_t>(nanos - extra * 1000000000);
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = floorDiv(ns, 1000000000);
  return FromUnix(s, static_cast<int32_t>(ns - s * 1000000000));
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::TimePoint() const {
  using std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970. Times beyond
  // (the zero time among them) saturate.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The test must come before the sum, which would overflow in nanoseconds. The 1 taken off kLimit
  // leaves room for the fraction.
  if (seconds_ > kLimit) return system_clock::time_point::max();
  if (seconds_ < -kLimit) return system_clock::time_point::min();
  auto d = std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

void AppendRFC3339(std::string& out, const Time& t) {
  appendDateTime(out, t.Unix());
  out.push_back('Z');
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  appendDateTime(out, t.Unix());
  if (t.Nanos() != 0) {
    // Padding to nine digits keeps leading zeros, then trailing ones are cut: 500000000 gives ".5"
    // and 1000000 gives ".001". The test for 0 above guarantees a digit that stops the loop.
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Micro(const Time& t) {
  std::string out;
  appendDateTime(out, t.Unix());
  // Six digits are written even when they are zero, and the rest is cut off, not rounded: 1999
  // nanos give ".000001".
  fmt::format_to(std::back_inserter(out), ".{:06d}Z", t.Nanos() / 1000);
  return out;
}

support::Result<Time> ParseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  struct Step {
    size_t pos;
    size_t len;
    int* value;
    std::string_view element;
  };
  // Number positions of "2006-01-02T15:04:05"; separators are checked below.
  const Step numbers[] = {{0, 4, &year, "2006"}, {5, 2, &month, "01"},   {8, 2, &day, "02"},
                          {11, 2, &hour, "15"},  {14, 2, &minute, "04"}, {17, 2, &second, "05"}};
  const std::pair<size_t, char> separators[] = {
      {4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}};
  size_t sep = 0;
  for (const Step& s : numbers) {
    // Separators are checked just before the number that follows them, so the error points at the
    // leftmost mistake: "2024/05" fails at "/05" against "-".
    while (sep < std::size(separators) && separators[sep].first < s.pos) {
      auto [at, ch] = separators[sep++];
      if (at >= text.size() || text[at] != ch) {
        // The position is capped because substr throws when it starts past the end of the text.
        return cannotParse(text, text.substr(std::min(at, text.size())), std::string_view(&ch, 1));
      }
    }
    if (!digits(text, s.pos, s.len, *s.value)) {
      return cannotParse(text, text.substr(std::min(s.pos, text.size())), s.element);
    }
  }
  // The loop has read the digits at 17 and 18, so the text holds at least 19 characters here.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is truncated and not
      // refused.
      if (count < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return cannotParse(text, text.substr(start - 1), "05");
    // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten give 250000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The offset must be a sign, two digits, a colon and two digits, which is why pos moves on by
    // 6 below.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return cannotParse(text, text.substr(pos), "Z07:00");
    }
    if (oh > 23 || om > 59) return outOfRange(text, "time zone offset");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannotParse(text, text.substr(std::min(pos, text.size())), "Z07:00");
  }
  if (pos != text.size()) {
    return support::Errorf("parsing time {}: extra text: {}", support::Quote(text),
                           support::Quote(text.substr(pos)));
  }
  // These ranges are checked after the syntax, so a text with month 13 and no zone is reported for
  // the zone.
  if (month < 1 || month > 12) return outOfRange(text, "month");
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years: 2023-02-29 is refused and 2024-02-29 passes.
  if (day < 1 || !ymd.ok()) return outOfRange(text, "day");
  if (hour > 23) return outOfRange(text, "hour");
  if (minute > 59) return outOfRange(text, "minute");
  if (second > 59) return outOfRange(text, "second");
  int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted because local time east of UTC runs ahead: 1970-01-02T00:00:00+01:00
  // gives 86400 - 3600 = 82800.
  int64_t seconds = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset;
  // An offset can carry the instant past year 9999 or before year 0 in UTC, where it would be
  // written as text that no RFC 3339 parser reads back (the API server's own writer included).
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return outOfRange(text, "year");
  return Time::FromUnix(seconds, static_cast<int32_t>(nanos));
}

void Time::EncodeJson(std::string& out) const {
  // The zero time is written as null, which DecodeJson turns back into the zero time. Other values
  // lose their fraction, since AppendRFC3339 writes whole seconds.
  if (IsZero()) {
    out.append("null");
    return;
  }
  out.push_back('"');
  AppendRFC3339(out, *this);
  out.push_back('"');
}

support::Result<void> Time::DecodeJson(const nlohmann::json& j) {
  if (j.is_null()) {
    *this = Time();
    return support::Ok();
  }
  if (!j.is_string())
    return support::Errorf("json: cannot unmarshal {} into a time", j.type_name());
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return t.error();
  *this = *t;
  return support::Ok();
}

void MicroTime::EncodeJson(std::string& out) const {
  if (IsZero()) {
    out.append("null");
    return;
  }
  out.push_back('"');
  out.append(FormatRFC3339Micro(time_));
  out.push_back('"');
}

// Accepts the same text as Time and keeps up to nine fraction digits; the cut to microseconds
// happens on encoding.
support::Result<void> MicroTime::DecodeJson(const nlohmann::json& j) { return time_.DecodeJson(j); }

void Duration::EncodeJson(std::string& out) const {
  support::AppendJsonString(out, support::FormatDuration(Value));
}

support::Result<void> Duration::DecodeJson(const nlohmann::json& j) {
  // Unlike the times above, null is refused here as well.
  if (!j.is_string()) {
    return support::Errorf("json: cannot unmarshal {} into a duration", j.type_name());
  }
  auto d = support::ParseDuration(j.get_ref<const std::string&>());
  if (!d) return d.error();
  Value = *d;
  return support::Ok();
}

}  // namespace kube
