/*
 * Checks requirements and selectors through their public functions: the construction rules, the
 * text form, matching and parsing. Several tests are tables whose rows give an input and the exact
 * text or outcome expected, with a loop that runs them. Error messages are compared whole, so the
 * long regex texts of the label rules are kept as shared constants. Parsed selectors are judged by
 * their String() form, so the parsing tests depend on printing being right.
 */
#include "kube/labels/selector.h"

#include <gtest/gtest.h>

#include "kube/labels/validation.h"

namespace kube {
namespace {

// Compared character by character, so the double blank after 'MyName', belongs to the expected
// message.
const std::string kNameRegexText =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
    "with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
const std::string kValueRegexText =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
    "'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
const std::string kPrefixRegexText =
    "prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
    "characters, '-' or '.', and must start and end with an alphanumeric character (e.g. "
    "'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// One NewRequirement call and its expected outcome; name only labels failures. op is a view, so it
// must refer to text that outlives the table, as the selection constants and the literal "~" do.
struct RequirementCase {
  std::string name;
  std::string key;
  std::string_view op;
  std::vector<std::string> values;
  std::string error;  // empty: valid
};

// Rows that break two rules show how texts combine: within one field they are joined by "; ", as
// for a value of 63 letters plus a dash, and across fields they become a bracketed list.
TEST(NewRequirementTest, AppliesTheLabelRulesWithTheirTexts) {
  // The longest name or value allowed and one character more, to test both sides of the
  // 63-character limit.
  const std::string n63(63, 'a');
  const std::string n64(64, 'a');
  const std::vector<RequirementCase> cases = {
      {"plain in", "app", selection::In, {"alpha", "beta"}, ""},
      {"prefixed key", "zelto.tessaly.com/owner", selection::In, {"x"}, ""},
      {"name of 63", n63, selection::Exists, {}, ""},
      {"empty value", "app", selection::Equals, {""}, ""},
      {"value of 63", "app", selection::NotIn, {n63}, ""},
      {"underscores and dots", "A_b.c-D", selection::In, {"X_y.z-9"}, ""},
      {"gt integer", "replicas", selection::GreaterThan, {"3"}, ""},
      // A negative number is an integer but not a label value.
      {"gt negative",
       "replicas",
       selection::GreaterThan,
       {"-3"},
       "values[0][replicas]: Invalid value: \"-3\": " + kValueRegexText},
      {"empty key",
       "",
       selection::In,
       {"a"},
       "key: Invalid value: \"\": name part must be non-empty; " + kNameRegexText},
      {"key of 64",
       n64,
       selection::Exists,
       {},
       "key: Invalid value: \"" + n64 + "\": name part must be no more than 63 characters"},
      {"key starts with dash",
       "-app",
       selection::Exists,
       {},
       "key: Invalid value: \"-app\": " + kNameRegexText},
      {"empty prefix",
       "/app",
       selection::Exists,
       {},
       "key: Invalid value: \"/app\": prefix part must be non-empty"},
      {"upper-case prefix",
       "Example.com/app",
       selection::Exists,
       {},
       "key: Invalid value: \"Example.com/app\": " + kPrefixRegexText},
      {"two slashes",
       "a/b/c",
       selection::Exists,
       {},
       "key: Invalid value: \"a/b/c\": a qualified name must consist of alphanumeric "
       "characters, '-', '_' or '.', and must start and end with an alphanumeric character "
       "(e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
       "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and "
       "'/' (e.g. 'example.com/MyName')"},
      {"value with leading blank",
       "app",
       selection::In,
       {"a", " b"},
       "values[1][app]: Invalid value: \" b\": " + kValueRegexText},
      {"value of 64",
       "app",
       selection::In,
       {n64},
       "values[0][app]: Invalid value: \"" + n64 + "\": must be no more than 63 characters"},
      {"value too long and badly ended",
       "app",
       selection::In,
       {n63 + "-"},
       "values[0][app]: Invalid value: \"" + n63 + "-\": must be no more than 63 characters; " +
           kValueRegexText},
      {"in without values",
       "app",
       selection::In,
       {},
       "values: Invalid value: []string{}: for 'in', 'notin' operators, values set can't be "
       "empty"},
      {"equals with two values",
       "app",
       selection::Equals,
       {"a", "b"},
       "values: Invalid value: []string{\"a\", \"b\"}: exact-match compatibility requires one "
       "single value"},
      {"exists with a value",
       "app",
       selection::Exists,
       {"a"},
       "values: Invalid value: []string{\"a\"}: values set must be empty for exists and does "
       "not exist"},
      {"gt not an integer",
       "n",
       selection::LessThan,
       {"1.5"},
       "values[0]: Invalid value: \"1.5\": for 'Gt', 'Lt' operators, the value must be an "
       "integer"},
      {"unknown operator",
       "app",
       "~",
       {"a"},
       "operator: Unsupported value: \"~\": supported values: \"in\", \"notin\", \"=\", "
       "\"==\", \"!=\", \"exists\", \"!\", \"gt\", \"lt\""},
      {"several violations are bracketed",
       "",
       selection::In,
       {},
       "[key: Invalid value: \"\": name part must be non-empty; " + kNameRegexText +
           ", values: Invalid value: []string{}: for 'in', 'notin' operators, values set can't "
           "be empty]"},
      {"non-printing bytes are escaped",
       "a\tb",
       selection::Exists,
       {},
       R"(key: Invalid value: "a\tb": )" + kNameRegexText},
  };
  for (const auto& c : cases) {
    auto r = NewRequirement(c.key, c.op, c.values);
    if (c.error.empty()) {
      // The fatal ASSERT is needed because the lines after it read the value. Its failure text is
      // built only when the assertion fails, so r.error() is not called on a success.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Key(), c.key) << c.name;
      EXPECT_EQ(r->Values(), c.values) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

// The good value in the middle shows that the index in the field name is the position in the
// caller's list: the two errors are for 0 and 2. Two errors also mean a bracketed message.
TEST(NewRequirementTest, ViolationsStayReachableAsFieldErrors) {
  auto r = NewRequirement("app", selection::In, {"a b", "ok", "c d"});
  ASSERT_FALSE(r.has_value());
  const auto* detail = r.error().As<FieldErrorsDetail>();
  // Must be fatal, as detail is dereferenced next; the size check after it guards the indexing in
  // the same way.
  ASSERT_NE(detail, nullptr);
  ASSERT_EQ(detail->Errors().size(), 2u);
  EXPECT_EQ(detail->Errors()[0].Field, "values[0][app]");
  EXPECT_EQ(detail->Errors()[1].Field, "values[2][app]");
  EXPECT_EQ(r.error().Message().front(), '[');
}

// Builds a requirement the test expects to be valid. ASSERT_TRUE works only in functions returning
// void, so a failure is recorded with EXPECT_TRUE.
Requirement req(const std::string& key, std::string_view op, std::vector<std::string> values) {
  auto r = NewRequirement(key, op, std::move(values));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

// Adds the same two requirements in opposite orders and expects one text, since Add sorts by key.
// The values are given as beta, alpha to tell the sorted text from the stored order.
TEST(SelectorTest, TextIsOrderedByKeyWithSortedValues) {
  Selector a;
  a.Add(req("app", selection::In, {"beta", "alpha"}))
      .Add(req("do-not-collect-logs", selection::NotIn, {"yes"}));
  Selector b;
  b.Add(req("do-not-collect-logs", selection::NotIn, {"yes"}))
      .Add(req("app", selection::In, {"beta", "alpha"}));
  EXPECT_EQ(a.String(), "app in (alpha,beta),do-not-collect-logs notin (yes)");
  EXPECT_EQ(b.String(), a.String());
  // The requirement keeps the caller's order; only the text is sorted.
  EXPECT_EQ(a.Requirements()[0].Values(), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(Selector().String(), "");
}

// The keys are added as e, d, n, x, y, g, l, a, so the expected text shows the key order as well.
// Exists and ! have no values and print as x and !y.
TEST(SelectorTest, EveryOperatorHasItsTextForm) {
  Selector s;
  s.Add(req("e", selection::Equals, {"1"}))
      .Add(req("d", selection::DoubleEquals, {"2"}))
      .Add(req("n", selection::NotEquals, {"3"}))
      .Add(req("x", selection::Exists, {}))
      .Add(req("y", selection::DoesNotExist, {}))
      .Add(req("g", selection::GreaterThan, {"4"}))
      .Add(req("l", selection::LessThan, {"5"}))
      .Add(req("a", selection::NotIn, {"c", "b", "a"}));
  EXPECT_EQ(s.String(), "a notin (a,b,c),d==2,e=1,g>4,l<5,n!=3,x,!y");
}

// The later k must land behind the earlier one. Inserting at std::lower_bound instead would put it
// in front and give "a in (1),k notin (2),k".
TEST(SelectorTest, SameKeyKeepsInsertionOrder) {
  Selector s;
  s.Add(req("k", selection::Exists, {}))
      .Add(req("a", selection::In, {"1"}))
      .Add(req("k", selection::NotIn, {"2"}));
  EXPECT_EQ(s.String(), "a in (1),k,k notin (2)");
}

// Combines a condition that needs its label with one that holds without it: app=alpha alone passes
// although do-not-collect-logs is missing, while the empty set fails on app.
TEST(SelectorTest, Matches) {
  Selector s;
  s.Add(req("app", selection::In, {"alpha", "beta"}))
      .Add(req("do-not-collect-logs", selection::NotIn, {"yes"}));
  EXPECT_TRUE(s.Matches({{"app", "alpha"}}));
  EXPECT_TRUE(s.Matches({{"app", "beta"}, {"do-not-collect-logs", "no"}}));
  EXPECT_FALSE(s.Matches({{"app", "beta"}, {"do-not-collect-logs", "yes"}}));
  EXPECT_FALSE(s.Matches({{"app", "gamma"}}));
  EXPECT_FALSE(s.Matches({}));
  EXPECT_TRUE(Everything().Matches({}));

  struct Case {
    Requirement r;
    Labels labels;
    bool want;
  };
  // The label "-2" works because Matches does not validate labels, though a requirement could not
  // hold that value. "9" is below "10" only when compared as numbers. The last row separates a
  // missing label from one with an empty value.
  const std::vector<Case> cases = {
      {req("a", selection::Equals, {"1"}), {{"a", "1"}}, true},
      {req("a", selection::NotEquals, {"1"}), {}, true},
      {req("a", selection::NotEquals, {"1"}), {{"a", "1"}}, false},
      {req("a", selection::Exists, {}), {{"a", ""}}, true},
      {req("a", selection::DoesNotExist, {}), {{"a", ""}}, false},
      {req("a", selection::GreaterThan, {"5"}), {{"a", "6"}}, true},
      {req("a", selection::GreaterThan, {"5"}), {{"a", "5"}}, false},
      {req("a", selection::GreaterThan, {"5"}), {{"a", "x"}}, false},
      {req("a", selection::GreaterThan, {"5"}), {}, false},
      {req("a", selection::LessThan, {"1"}), {{"a", "-2"}}, true},
      {req("a", selection::LessThan, {"10"}), {{"a", "9"}}, true},
      {req("a", selection::Equals, {""}), {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].r.Matches(cases[i].labels), cases[i].want)
        << i << ": " << cases[i].r.String();
  }
}

// want is the normal form rather than the input: keys and values are sorted, blanks go and repeats
// drop out, so "x in (a,a,b)" gives "x in (a,b)". In "x in (in,notin)" the operator words must be
// read as plain values.
TEST(ParseTest, ReadsTheSelectorSyntax) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"x=a,y=b", "x=a,y=b"},
      {"y==b, x=a", "x=a,y==b"},
      {"x!=a", "x!=a"},
      {"app in (beta, alpha),do-not-collect-logs notin (yes)",
       "app in (alpha,beta),do-not-collect-logs notin (yes)"},
      {"x in (a,a,b)", "x in (a,b)"},
      {"x in ()", "x in ()"},
      {"x in (,a)", "x in (,a)"},
      {"x,!y", "x,!y"},
      {"!y", "!y"},
      {"x>1,y<2", "x>1,y<2"},
      {"x=", "x="},
      {"x=,y=b", "x=,y=b"},
      {"x in (in,notin)", "x in (in,notin)"},
      {"example.com/x=y", "example.com/x=y"},
  };
  for (const auto& c : cases) {
    auto s = ParseSelector(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->String(), c.want) << c.text;
    // The text form reads back to the same selector.
    auto again = ParseSelector(s->String());
    ASSERT_TRUE(again.has_value()) << s->String();
    EXPECT_EQ(again->String(), c.want);
  }
}

// "x=a b" fails without the requirement prefix because x=a is complete and b is a stray word after
// it. Quotes with nothing between them, as for "x in (a", stand for the end of the text.
TEST(ParseTest, RejectsWithTheParserTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In "x=>a" the scanner gives = and then >, because => is no token, so the parser finds > where
  // a value belongs. In "x=!=" it likewise splits off the first = and reads != whole.
  const std::vector<Case> cases = {
      {"x=a,", "found '', expected: identifier after ','"},
      {"x=a y", "found 'y', expected: ',' or 'end of string'"},
      {"=a", "found '=', expected: !, identifier, or 'end of string'"},
      {"x in a", "unable to parse requirement: found 'a' expected: '('"},
      {"x in (a", "unable to parse requirement: found '', expected: ',' or ')'"},
      {"x in (a b)", "unable to parse requirement: found 'b', expected: ',' or ')'"},
      {"x (a)", "unable to parse requirement: found '(', expected: in, notin, =, ==, !=, gt, lt"},
      {"x=(", "unable to parse requirement: found '(', expected: identifier"},
      {"x>a",
       "unable to parse requirement: values[0]: Invalid value: \"a\": for 'Gt', 'Lt' "
       "operators, the value must be an integer"},
      {"x=a b", "found 'b', expected: ',' or 'end of string'"},
      {"x=!=", "unable to parse requirement: found '!=', expected: identifier"},
      {"x=>a", "unable to parse requirement: found '>', expected: identifier"},
      {"-x", "unable to parse requirement: key: Invalid value: \"-x\": " + kNameRegexText},
      {"x=a,(", "found '(', expected: identifier after ','"},
      {"x~y", "unable to parse requirement: key: Invalid value: \"x~y\": " + kNameRegexText},
  };
  for (const auto& c : cases) {
    auto s = ParseSelector(c.text);
    ASSERT_FALSE(s.has_value()) << c.text << " parsed as " << s->String();
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
}

// b is pinned because in with one value amounts to =, while c allows two values, d only excludes
// one and z is not mentioned. An empty optional is unequal to any string, so these comparisons
// also check that a value is present.
TEST(SelectorTest, RequiresExactMatch) {
  auto s = ParseSelector("a=1,b in (2),c in (3,4),d!=5");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RequiresExactMatch("a"), "1");
  EXPECT_EQ(s->RequiresExactMatch("b"), "2");
  EXPECT_EQ(s->RequiresExactMatch("c"), std::nullopt);
  EXPECT_EQ(s->RequiresExactMatch("d"), std::nullopt);
  EXPECT_EQ(s->RequiresExactMatch("z"), std::nullopt);
}

// b is given first, yet a leads the text. The bad value breaks one rule, so its message has no
// brackets.
TEST(SelectorTest, ValidatedSelectorFromSet) {
  auto s = ValidatedSelectorFromSet({{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "a=1,b=2");
  auto bad = ValidatedSelectorFromSet({{"a", "x y"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "values[0][a]: Invalid value: \"x y\": " + kValueRegexText);
}

}  // namespace
}  // namespace kube
