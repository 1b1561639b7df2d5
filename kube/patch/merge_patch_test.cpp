#include "kube/patch/merge_patch.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

JsonValue J(std::string_view s) { return *ParseJson(s); }

TEST(MergePatch, Rfc7386AppendixA) {
  struct Case {
    const char *target, *patch, *want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", R"(null)", R"(null)"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(MergePatch(J(c.target), J(c.patch))), c.want)
        << c.target << " + " << c.patch;
  }
}

TEST(MergePatch, CreateIsTheInverseOfApply) {
  struct Case {
    const char *original, *modified, *want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", R"({})"},
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"b":null})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"({"a":{"y":3}})"},
      {R"({"l":[1,2,3]})", R"({"l":[1,2]})", R"({"l":[1,2]})"},
      {R"({"n":1})", R"({"n":1.0})", R"({})"},
      {R"({"n":1})", R"({"n":"1"})", R"({"n":"1"})"},
      {R"({"a":{"x":1}})", R"({"a":"flat"})", R"({"a":"flat"})"},
  };
  for (const auto& c : cases) {
    JsonValue patch = CreateMergePatch(J(c.original), J(c.modified));
    EXPECT_EQ(EncodeJson(patch), c.want) << c.original << " -> " << c.modified;
    EXPECT_EQ(MergePatch(J(c.original), patch), J(c.modified));
  }
}

TEST(ThreeWayMergePatch, Cases) {
  struct Case {
    const char* name;
    const char *original, *modified, *current, *want;
  } cases[] = {
      {"nothing changed", R"({"kind":"K","spec":{"a":1}})", R"({"kind":"K","spec":{"a":1}})",
       R"({"kind":"K","spec":{"a":1},"status":{"x":1}})", "{}"},
      {"field dropped since last apply is deleted", R"({"spec":{"a":1,"b":2}})",
       R"({"spec":{"a":1}})", R"({"spec":{"a":1,"b":2}})", R"({"spec":{"b":null}})"},
      {"field added by another client is kept", R"({"spec":{"a":1}})", R"({"spec":{"a":2}})",
       R"({"spec":{"a":1,"other":true}})", R"({"spec":{"a":2}})"},
      {"field changed on the server is set back", R"({"spec":{"a":1}})", R"({"spec":{"a":1}})",
       R"({"spec":{"a":5}})", R"({"spec":{"a":1}})"},
      {"lists are replaced whole", R"({"spec":{"l":[1,2]}})", R"({"spec":{"l":[1,2,3]}})",
       R"({"spec":{"l":[1,2]}})", R"({"spec":{"l":[1,2,3]}})"},
      {"nested deletion and addition", R"({"a":{"b":{"c":1,"d":2}}})",
       R"({"a":{"b":{"c":1},"e":"<&>"}})", R"({"a":{"b":{"c":1,"d":2}}})",
       R"({"a":{"b":{"d":null},"e":"\u003c\u0026\u003e"}})"},
      {"empty original reads as {}", "", R"({"spec":{"a":1}})", R"({"spec":{}})",
       R"({"spec":{"a":1}})"},
      {"explicit empty map is a value", R"({})", R"({"spec":{"m":{}}})", R"({"spec":{}})",
       R"({"spec":{"m":{}}})"},
      {"deleting an already absent field still sends null", R"({"a":1})", R"({})", R"({})",
       R"({"a":null})"},
      // Null members mean absence wherever the server places a value, inside list elements too;
      // a null list element and an object emptied inside a list are values and stay.
      {"null members inside list elements are left out", R"({"a":1})",
       R"({"a":1,"l":[{"k":"v","n":null}]})", R"({"a":1})", R"({"l":[{"k":"v"}]})"},
      {"null members left out at every depth of a list", R"({})",
       R"({"l":[[{"n":null}],null,{"m":{"x":null},"k":[{"y":null,"z":1}]}]})", R"({})",
       R"({"l":[[{}],null,{"k":[{"z":1}],"m":{}}]})"},
      {"list under a deleted sibling", R"({"spec":{"old":1}})",
       R"({"spec":{"l":[{"n":null,"k":{"x":null}}]}})", R"({"spec":{"old":1}})",
       R"({"spec":{"l":[{"k":{}}],"old":null}})"},
      {"a list the live object holds without its nulls is sent again",
       R"({"l":[{"k":"v","n":null}]})", R"({"l":[{"k":"v","n":null}]})", R"({"l":[{"k":"v"}]})",
       R"({"l":[{"k":"v"}]})"},
      {"null members of maps: additions drop them, a recorded-nowhere null is still deleted",
       R"({"spec":{}})", R"({"spec":{"a":1,"m":{"only":null}}})", R"({"spec":{}})",
       R"({"spec":{"a":1,"m":{"only":null}}})"},
      {"integers beyond 2^53 stay exact", R"({"a":1})",
       R"({"a":9007199254740993,"b":-9223372036854775808})", R"({"a":9007199254740992})",
       R"({"a":9007199254740993,"b":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    auto patch = CreateThreeWayMergePatch(c.original, c.modified, c.current);
    ASSERT_TRUE(patch) << c.name << ": " << patch.error().Message();
    EXPECT_EQ(*patch, c.want) << c.name;
  }
}

TEST(ThreeWayMergePatch, IdentityChangesFailTheirPrecondition) {
  struct Case {
    const char *modified, *current;
  } cases[] = {
      {R"({"apiVersion":"v2","kind":"K"})", R"({"apiVersion":"v1","kind":"K"})"},
      {R"({"kind":"Other"})", R"({"kind":"K"})"},
      {R"({"metadata":{"name":"b"}})", R"({"metadata":{"name":"a"}})"},
  };
  for (const auto& c : cases) {
    auto patch = CreateThreeWayMergePatch("", c.modified, c.current);
    ASSERT_FALSE(patch) << c.modified;
    EXPECT_TRUE(IsPreconditionFailed(patch.error()));
    EXPECT_FALSE(IsPreconditionFailed(support::Wrap(support::Error("x"), "y")));
    // Wrapping keeps it recognisable.
    EXPECT_TRUE(IsPreconditionFailed(support::Wrap(patch.error(), "apply")));
  }
  auto bad = CreateThreeWayMergePatch("", "{not json", "{}");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsPreconditionFailed(bad.error()));
}

}  // namespace
}  // namespace kube
