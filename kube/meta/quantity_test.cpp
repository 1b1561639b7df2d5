/*
 * Pins what callers can observe of kube::Quantity: accepted and refused text, canonical printing,
 * rounding, saturation, ordering and the trip through the JSON codec. The first three tests walk
 * tables and stream the input text into their failure messages, so covering a new case usually
 * means adding a row. The JSON test uses a small local record instead of calling the quantity's
 * own hooks, which also covers how the codec reports field errors and treats empty values.
 */
#include "kube/meta/quantity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/codec/codec.h"

namespace {

using kube::Quantity;

TEST(QuantityTest, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The expected text follows from the largest suffix that leaves an integer: 1.5Gi is 1610612736,
  // no whole number of Gi but 1536 * 2^20, hence 1536Mi. 1.1Ki is 1126.4, so it falls back to
  // decimal as 1126400m. 1e100 becomes 10e99 because 99 is the nearest lower multiple of three.
  // 10Ei passes 2^63 (8Ei) and is capped, while 7Ei still fits.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"000", "0"},
      {"0Ki", "0"},
      {"100m", "100m"},
      {"1", "1"},
      {"+5", "5"},
      {"-5", "-5"},
      {"5.", "5"},
      {".5", "500m"},
      {"1.5", "1500m"},
      {"0.1", "100m"},
      {"0.0001", "100u"},
      {"1n", "1n"},
      {"1000", "1k"},
      {"1500", "1500"},
      {"1000000", "1M"},
      {"1k", "1k"},
      {"12M", "12M"},
      {"1E", "1E"},
      {"1Ki", "1Ki"},
      {"1Gi", "1Gi"},
      {"1024Mi", "1Gi"},
      {"1000Mi", "1000Mi"},
      {"1.5Gi", "1536Mi"},
      {"-1.5Gi", "-1536Mi"},
      {"0.5Ki", "512"},     // below 1024: decimal
      {"1.1Ki", "1126400m"},  // not whole: decimal
      {"1023", "1023"},
      {"2e3", "2e3"},
      {"2E3", "2e3"},
      {"1.5e3", "1500"},
      {"3e-3", "3e-3"},
      {"12e6", "12e6"},
      {"1e100", "10e99"},  // exponents come in multiples of three
      // Finer than a nano-unit rounds up, away from zero.
      {"0.0000000001", "1n"},
      {"1e-12", "1e-9"},
      {"-1e-12", "-1e-9"},
      {"1.0000000001", "1000000001n"},
      // More than 18 digits or a binary suffix: capped at 2^63-1.
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775807"},
      {"99999999999999999999999", "9223372036854775807"},
      {"-99999999999999999999999", "-9223372036854775807"},
      {"10Ei", "9223372036854775807"},
      {"7Ei", "7Ei"},
      // Beyond the SI prefixes the value survives in exponent form.
      {"1000E", "1e21"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    // ASSERT rather than EXPECT, since the next line dereferences the result; it leaves the test,
    // so later rows do not run.
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.out) << c.in;
    // The canonical text reads back to the same value.
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.has_value()) << q->String();
    // Equality ignores the format, which this check relies on: 0.5Ki prints as 512 and reads back
    // as decimal SI.
    EXPECT_EQ(*again, *q) << c.in;
  }
}

TEST(QuantityTest, RejectsMalformedText) {
  const std::string_view format_wrong =
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::string_view bad_suffix = "unable to parse quantity's suffix";
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // 1K, 1e, 1Mi1 and 1kk all fit the quoted expression, so they get past its character set and
  // fail on the suffix instead.
  const Case cases[] = {
      {"", format_wrong},
      {"abc", format_wrong},
      {" 1", format_wrong},
      {"1 ", format_wrong},
      {"1.2.3", format_wrong},
      {"1e1.5", format_wrong},
      {"1Mix", format_wrong},
      {"1K", bad_suffix},
      {"1e", bad_suffix},
      {"1Mi1", bad_suffix},
      {"--1", bad_suffix},
      {"1kk", bad_suffix},
      {"1e99999999999", bad_suffix},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    // The streamed q->String() is evaluated only when the assertion fails, that is, when q does
    // hold a value.
    ASSERT_FALSE(q.has_value()) << c.in << " gave " << q->String();
    EXPECT_EQ(q.error().Message(), c.error) << c.in;
  }
}

TEST(QuantityTest, ValuesRoundAwayFromZeroAndSaturate) {
  struct Case {
    std::string_view in;
    int64_t value;
    int64_t milli;
  };
  // 1n gives 1 in both units because any remainder rounds away from zero. The last row fits as
  // whole units, but a thousand times as much does not, so its milli value saturates.
  const Case cases[] = {
      {"1.5", 2, 1500},
      {"-1.5", -2, -1500},
      {"100m", 1, 100},
      {"1n", 1, 1},
      {"1Gi", 1073741824, 1073741824000},
      {"0", 0, 0},
      {"1e100", INT64_MAX, INT64_MAX},
      {"-1e100", INT64_MIN, INT64_MIN},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    Quantity q = kube::MustParse(c.in);
    EXPECT_EQ(q.Value(), c.value) << c.in;
    EXPECT_EQ(q.MilliValue(), c.milli) << c.in;
  }
  EXPECT_EQ(Quantity::NewMilliQuantity(1500).String(), "1500m");
  EXPECT_EQ(Quantity(5, Quantity::Format::BinarySI).String(), "5");
  EXPECT_EQ(Quantity(2048, Quantity::Format::BinarySI).String(), "2Ki");
  EXPECT_EQ(Quantity(3, 9, Quantity::Format::DecimalSI).String(), "3G");
}

TEST(QuantityTest, ComparesByValueAcrossFormats) {
  using kube::MustParse;
  EXPECT_EQ(MustParse("1k"), MustParse("1000"));
  EXPECT_EQ(MustParse("1k"), MustParse("1e3"));
  EXPECT_EQ(MustParse("0.5"), MustParse("500m"));
  EXPECT_LT(MustParse("1k"), MustParse("1Ki"));
  EXPECT_LT(MustParse("-1"), MustParse("0"));
  EXPECT_LT(MustParse("-2"), MustParse("-1"));
  // Comparing through Value() would call these equal, as both give INT64_MAX; Cmp has to work on
  // the exact values.
  EXPECT_GT(MustParse("1e100"), MustParse("9223372036854775807"));
  EXPECT_LT(MustParse("1n"), MustParse("1u"));
  EXPECT_EQ(MustParse("1Ki").GetFormat(), Quantity::Format::BinarySI);
  EXPECT_EQ(MustParse("1e3").GetFormat(), Quantity::Format::DecimalExponent);
}

// One field has omitEmpty and the other does not, so encoding a default record shows that the
// option does not drop a zero quantity.
struct Resources {
  Quantity Requests;
  Quantity Capacity;
  static constexpr auto json = kube::fields(
      kube::field("requests", &Resources::Requests),
      kube::field("capacity", &Resources::Capacity, kube::omitEmpty));
};

TEST(QuantityTest, TravelsAsJsonText) {
  // A zero quantity is still written: it is a record, not an empty value.
  EXPECT_EQ(kube::Encode(Resources{}), R"({"requests":"0","capacity":"0"})");

  // Surrounding spaces are accepted here although Quantity::Parse refuses them, so the tolerance
  // belongs to JSON decoding. The bare number 5 is written back as a string.
  auto r = kube::Decode<Resources>(R"({"requests":" 1.5Gi ","capacity":5})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(kube::Encode(*r), R"({"requests":"1536Mi","capacity":"5"})");

  auto f = kube::Decode<Resources>(R"({"requests":1.5})");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Requests.String(), "1500m");

  auto bad = kube::Decode<Resources>(R"({"requests":"1K"})");
  ASSERT_FALSE(bad.has_value());
  // The codec puts the field name in front of the parser's message.
  EXPECT_EQ(bad.error().Message(), "json: field requests: unable to parse quantity's suffix");
  EXPECT_FALSE(kube::Decode<Resources>(R"({"capacity":true})").has_value());
}

}  // namespace
