// Timestamps and durations in the forms the API server reads and writes.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.h"

namespace kube {

// A point in time with nanosecond resolution, in UTC. The default value is the zero time (Go's
// 0001-01-01T00:00:00Z), which is distinct from the Unix epoch and travels as JSON null.
class Time {
 public:
  constexpr Time() = default;

  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  static Time Now();

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  // Seconds since the Unix epoch (negative before it) and the nanoseconds within that second.
  int64_t Unix() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  std::chrono::system_clock::time_point TimePoint() const;
  // The same time without its fraction of a second: what survives a round trip through JSON.
  Time TruncateToSeconds() const { return FromUnix(seconds_, 0); }

  auto operator<=>(const Time&) const = default;

  // "2006-01-02T15:04:05Z" (UTC, whole seconds), or null for the zero time. Written even where
  // the field is omit-empty, as every record-typed field is.
  void EncodeJson(std::string& out) const;
  // Accepts RFC 3339 text with any offset and fraction; null gives the zero time.
  support::Result<void> DecodeJson(const nlohmann::json& j);

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
};

// A Time that travels with microseconds: "2006-01-02T15:04:05.000000Z" (events, leases).
class MicroTime {
 public:
  constexpr MicroTime() = default;
  explicit MicroTime(Time t) : time_(t) {}

  static MicroTime Now() { return MicroTime(Time::Now()); }
  bool IsZero() const { return time_.IsZero(); }
  const Time& AsTime() const { return time_; }

  auto operator<=>(const MicroTime&) const = default;

  void EncodeJson(std::string& out) const;
  support::Result<void> DecodeJson(const nlohmann::json& j);

 private:
  Time time_;
};

// RFC 3339 text ("2024-05-01T10:00:00Z", "2024-05-01T12:00:00.25+02:00"): 'T' and 'Z' in upper
// case, an optional fraction of up to any length (digits past nanoseconds are dropped), an offset
// of at most 23:59. Fails with `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": <reason>`.
support::Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// "2006-01-02T15:04:05.123456789Z": UTC with the fraction, trailing zeros removed (Go's
// RFC3339Nano).
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05.000000Z": UTC with exactly six fraction digits (MicroTime's form).
std::string FormatRFC3339Micro(const Time& t);

// A span of time that travels as Go duration text ("1h0m0s", "30s", "1.5ms").
struct Duration {
  std::chrono::nanoseconds Value{0};

  auto operator<=>(const Duration&) const = default;

  void EncodeJson(std::string& out) const;
  support::Result<void> DecodeJson(const nlohmann::json& j);
  bool IsEmptyJson() const { return false; }
};

}  // namespace kube
