/*
 * Checks field selectors from text to terms and back, the exact errors for malformed text, and
 * matching against field sets.
 */
#include "kube/labels/fields.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(FieldSelectorTest, ParseAndText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The output is a normal form: "==" becomes "=", terms are sorted, and empty terms vanish, while
  // escapes survive the round trip.
  const std::vector<Case> cases = {
      {"", ""},
      {"status.phase=Running", "status.phase=Running"},
      {"status.phase==Running", "status.phase=Running"},
      {"spec.nodeName!=n1,metadata.name=a", "metadata.name=a,spec.nodeName!=n1"},
      {R"(a=x\,y\=z\\)", R"(a=x\,y\=z\\)"},
      {"a=,", "a="},
  };
  for (const auto& c : cases) {
    auto s = ParseFieldSelector(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.want) << c.text;
  }
  // Looks at the stored term, which must hold a real comma without its backslash. The printed text
  // alone would not show that.
  auto escaped = ParseFieldSelector("a=x\\,y");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->Terms(), (std::vector<FieldTerm>{{"a", true, "x,y"}}));
  EXPECT_EQ(FieldSelector::OneTermEqual("status.phase", "Running").String(),
            "status.phase=Running");
  EXPECT_EQ(FieldSelector::OneTermEqual("a", "b,c").String(), "a=b\\,c");
}

TEST(FieldSelectorTest, RejectsMalformedTerms) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 61 is the code of "=", the second one in "a=b=c". The whole selector is quoted beside the bad
  // term only when an operator is missing.
  const std::vector<Case> cases = {
      {"status.phase", "invalid selector: 'status.phase'; can't understand 'status.phase'"},
      {"a=b,c", "invalid selector: 'a=b,c'; can't understand 'c'"},
      {"a=b=c", "invalid field selector: unescaped character in value: 61"},
      {"a=b\\x", "invalid field selector: invalid escape sequence: \\x"},
      {"a=b\\", "invalid field selector: invalid escape sequence: \\"},
  };
  for (const auto& c : cases) {
    auto s = ParseFieldSelector(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
}

TEST(FieldSelectorTest, Matches) {
  auto s = ParseFieldSelector("status.phase=Running,spec.nodeName!=n1");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Matches({{"status.phase", "Running"}, {"spec.nodeName", "n2"}}));
  // The absent spec.nodeName reads as empty, which differs from "n1", so the term holds.
  EXPECT_TRUE(s->Matches({{"status.phase", "Running"}}));
  EXPECT_FALSE(s->Matches({{"status.phase", "Running"}, {"spec.nodeName", "n1"}}));
  EXPECT_FALSE(s->Matches({{"status.phase", "Pending"}}));
  // Here the equality term fails, because empty is not "Running".
  EXPECT_FALSE(s->Matches({}));
  EXPECT_TRUE(FieldSelector().Matches({}));
  // A missing field reads as empty.
  EXPECT_TRUE(FieldSelector::OneTermEqual("a", "").Matches({}));
  EXPECT_EQ(s->RequiresExactMatch("status.phase"), "Running");
  // A "!=" term rules out one value but pins none.
  EXPECT_EQ(s->RequiresExactMatch("spec.nodeName"), std::nullopt);
}

}  // namespace
}  // namespace kube
