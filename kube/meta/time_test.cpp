/*
 * Checks that RFC 3339 text, Time values and JSON fields convert into one another exactly, down to
 * the wording of the errors. Two tests run tables of accepted and rejected text through
 * ParseRFC3339, a third covers the formatters and the system_clock conversions, and the last sends
 * a small record through kube::Encode and kube::Decode. Many expectations use one instant,
 * 1714557600, which is 2024-05-01T10:00:00Z, so a misread offset or fraction shows as a difference
 * from a known number.
 */
#include "kube/meta/time.h"

#include <gtest/gtest.h>

#include <optional>

#include "kube/codec/codec.h"

namespace {

using kube::Time;

TEST(TimeTest, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view in;
    int64_t unix;
    int32_t nanos;
  };
  // The offset is subtracted from the local time: 12:00 at +02:00 and 08:30 at -01:30 are both
  // 10:00 UTC. Before the epoch the seconds round down and the nanoseconds count forward, so
  // 23:59:59.75 on 1969-12-31 is -1 s plus 750000000 ns. A comma may stand for the point before
  // the fraction.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T08:30:00-01:30", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"2024-05-01T10:00:00.1234567891234Z", 1714557600, 123456789},  // beyond ns: dropped
      {"2024-05-01T10:00:00,25+00:00", 1714557600, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0000-01-01T00:00:00-00:01", -62167219140, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"2024-01-01T00:30:00+01:00", 1704065400, 0},  // the day before in UTC
  };
  for (const auto& c : cases) {
    auto t = kube::ParseRFC3339(c.in);
    // ASSERT leaves the test at once, so an error result is not dereferenced below; the remaining
    // cases then do not run.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.in;
  }
}

TEST(TimeTest, RejectsMalformedTimes) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Two message shapes are pinned. Text that does not fit the layout gives the long form: the
  // layout, the unread rest and the layout element expected there. A well-formed field that is out
  // of range, such as month 13, and text after the zone give the short form without the layout.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00z",
       R"(parsing time "2024-05-01T10:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-5-01T10:00:00Z",
       R"(parsing time "2024-5-01T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5-01T10:00:00Z" as "01")"},
      {"2024-05-01T10:00:00.Z",
       R"(parsing time "2024-05-01T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "05")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-00T00:00:00Z", R"(parsing time "2024-05-00T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:60Z", R"(parsing time "2024-05-01T10:00:60Z": second out of range)"},
      {"2024-05-01T10:00:00+24:00",
       R"(parsing time "2024-05-01T10:00:00+24:00": time zone offset out of range)"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:00:00Zjunk",
       R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      // Valid fields whose offset carries the instant outside years 0 to 9999 in UTC: written
      // out again, such a time would not parse.
      {"9999-12-31T23:59:59.999999999-23:59",
       R"(parsing time "9999-12-31T23:59:59.999999999-23:59": year out of range)"},
      {"0000-01-01T00:00:00+00:01",
       R"(parsing time "0000-01-01T00:00:00+00:01": year out of range)"},
  };
  for (const auto& c : cases) {
    auto t = kube::ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.error);
  }
}

TEST(TimeTest, FormatsInUtcWholeSeconds) {
  EXPECT_EQ(kube::FormatRFC3339(Time::FromUnix(1714557600, 999999999)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(kube::FormatRFC3339(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(kube::FormatRFC3339Nano(Time::FromUnix(1714557600, 120000000)),
            "2024-05-01T10:00:00.12Z");
  EXPECT_EQ(kube::FormatRFC3339Nano(Time::FromUnix(1714557600)), "2024-05-01T10:00:00Z");
  // 1500 ns is 1.5 microseconds and comes out as .000001: the seventh digit is cut, not rounded.
  EXPECT_EQ(kube::FormatRFC3339Micro(Time::FromUnix(1714557600, 1500)),
            "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(kube::FormatRFC3339(Time()), "0001-01-01T00:00:00Z");

  auto now = std::chrono::system_clock::now();
  Time t = Time::FromTimePoint(now);
  EXPECT_EQ(t.TimePoint(), std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  // Year 1 lies before the earliest instant that a clock counting 64-bit nanoseconds can hold (in
  // 1677), so the zero time is expected to clamp to min() rather than overflow.
  EXPECT_EQ(Time().TimePoint(), std::chrono::system_clock::time_point::min());
}

// Puts plain, omit-empty, optional, microsecond and duration fields side by side. The order inside
// json is the order of the keys in the expected text.
struct Stamped {
  Time At;
  Time Omitted;
  std::optional<Time> Deleted;
  kube::MicroTime Renewed;
  kube::Duration Every;
  static constexpr auto json = kube::fields(
      kube::field("at", &Stamped::At), kube::field("omitted", &Stamped::Omitted, kube::omitEmpty),
      kube::field("deleted", &Stamped::Deleted, kube::omitEmpty),
      kube::field("renewed", &Stamped::Renewed, kube::omitEmpty),
      kube::field("every", &Stamped::Every, kube::omitEmpty));
};

TEST(TimeTest, JsonForms) {
  // Zero times are null even under omit-empty; an absent optional time is left out.
  EXPECT_EQ(kube::Encode(Stamped{}), R"({"at":null,"omitted":null,"renewed":null,"every":"0s"})");

  // The 5 ns of At vanish, 123456789 ns is cut to .123456 and 90 seconds become 1m30s. Deleted
  // holds the Unix epoch, which is not the zero time and so is written out.
  Stamped s;
  s.At = Time::FromUnix(1714557600, 5);
  s.Deleted = Time::FromUnix(0);
  s.Renewed = kube::MicroTime(Time::FromUnix(1714557600, 123456789));
  s.Every.Value = std::chrono::seconds(90);
  EXPECT_EQ(kube::Encode(s),
            R"({"at":"2024-05-01T10:00:00Z","omitted":null,"deleted":"1970-01-01T00:00:00Z",)"
            R"("renewed":"2024-05-01T10:00:00.123456Z","every":"1m30s"})");

  auto d = kube::Decode<Stamped>(
      R"({"at":"2024-05-01T12:00:00.5+02:00","omitted":null,"deleted":null,"every":"1h"})");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->At, Time::FromUnix(1714557600, 500000000));
  EXPECT_TRUE(d->Omitted.IsZero());
  EXPECT_FALSE(d->Deleted.has_value());
  EXPECT_EQ(d->Every.Value, std::chrono::hours(1));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The expected text is the field's path, such as "json: field at: ", followed by the error of
  // the value itself.
  const Case bad[] = {
      {R"({"at":5})", "json: field at: json: cannot unmarshal number into a time"},
      {R"({"at":"yesterday"})",
       R"(json: field at: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"every":"5"})", R"(json: field every: time: missing unit in duration "5")"},
      {R"({"every":5})", "json: field every: json: cannot unmarshal number into a duration"},
  };
  for (const auto& c : bad) {
    auto r = kube::Decode<Stamped>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
