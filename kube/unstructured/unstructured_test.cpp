/*
 * Pins down the exact text an untyped JSON object encodes to, what parsing refuses, and how
 * metadata is read and changed. Most cases parse a literal with FromJson, then compare Encode's
 * output or an accessor's answer with a fixed value. Parsing reports failure through its result,
 * so a result must hold a value before it is dereferenced.
 */
#include "kube/unstructured/unstructured.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Keys come out in byte order, whatever their order in the input: B (0x42), a, aa, b, then é,
// whose first byte is 0xC3. The integer 18446744073709551615 lies above the signed 64-bit maximum,
// so it is written as a rounded double, 18446744073709552000, while 9223372036854775807 keeps
// every digit.
TEST(UnstructuredEncoding, GoBytesForEveryValueKind) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":2,"B":3,"é":4,"aa":5})",
       "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xc3\xa9\":4}\n"},
      {R"({"html":"<a href=\"x\">&</a>"})",
       R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"
       "\n"},
      {"{\"sep\":\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\"}",
       R"({"sep":"a\u2028b\u2029"})"
       "\n"},
      {R"({"n":[0,-1,9223372036854775807,-9223372036854775808]})",
       R"({"n":[0,-1,9223372036854775807,-9223372036854775808]})"
       "\n"},
      {R"({"big":18446744073709551615})", R"({"big":18446744073709552000})"
                                          "\n"},
      {R"({"f":[0.1,1.5,1e21,1e-7,100.0,-0.0,1E2]})", R"({"f":[0.1,1.5,1e+21,1e-7,100,-0,100]})"
                                                      "\n"},
      {R"({"e":{},"l":[],"z":null,"t":true})", R"({"e":{},"l":[],"t":true,"z":null})"
                                               "\n"},
      {R"({"s":"\u00e9\u65e5\ud83d\ude00\t\u0001"})",
       "{\"s\":\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\\t\\u0001\"}\n"},
  };
  for (const auto& c : cases) {
    auto u = Unstructured::FromJson(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Encode(), c.want) << c.in;
  }
}

TEST(UnstructuredEncoding, InvalidUtf8InValuesIsReplaced) {
  Unstructured u;
  // Set directly rather than parsed, so the stray byte reaches Encode. The literal is split
  // because a hex escape takes in every hex digit after it, and the b would become part of the
  // escape.
  u.Object()["s"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(u.Encode(), "{\"s\":\"a\\ufffdb\"}\n");
}

TEST(Unstructured, RejectsWhatIsNotAnObject) {
  for (const char* bad : {"[1]", "\"x\"", "{", ""}) {
    EXPECT_FALSE(Unstructured::FromJson(bad)) << bad;
  }
}

// Documents come from the API server; one nested past the limit is refused before anything
// recurses into it, one at the limit still reads and writes back.
TEST(Unstructured, NestingLimit) {
  // The object counts as the first level and each array as one more: nested(3) gives {"a":[[]]}.
  // Depth must be at least 2, since nested(1) leaves the key without a value.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto deep = Unstructured::FromJson(nested(1000000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: document nested deeper than 10000 levels");
  // One level past the accepted 10000 below, so the two checks fix the limit from both sides.
  EXPECT_FALSE(ParseJson(nested(10001)));

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's larger frames do not fit the JSON library's recursive copy of a document
  // this deep into a thread's 8 MiB stack; the normal build checks the limit itself.
  const int at_limit = 2000;
#else
  const int at_limit = 10000;
#endif
  auto limit = Unstructured::FromJson(nested(at_limit));
  ASSERT_TRUE(limit) << limit.error().Message();
  EXPECT_EQ(limit->Encode(), nested(at_limit) + "\n");
}

TEST(Unstructured, MetadataAccessors) {
  auto u = *Unstructured::FromJson(
      R"({"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",
          "metadata":{"name":"ext","namespace":"ns","generation":3,
                      "annotations":{"a":"1"},"labels":{"app":"x"}}})");
  EXPECT_EQ(u.Group(), "clusters.zelto.tessaly.com");
  EXPECT_EQ(u.Version(), "v1alpha1");
  EXPECT_EQ(u.GetName(), "ext");
  EXPECT_EQ(u.GetNamespace(), "ns");
  EXPECT_EQ(u.GetGeneration(), 3);
  EXPECT_EQ(u.GetAnnotations(), (StringMap{{"a", "1"}}));
  EXPECT_EQ(u.GetLabels(), (StringMap{{"app", "x"}}));
  ASSERT_TRUE(u.SetAnnotations({}));
  EXPECT_EQ(u.Encode().find(R"("annotations":{})") != std::string::npos, true);
  u.SetGroupVersionKind("", "v1", "Pod");
  EXPECT_EQ(u.GetAPIVersion(), "v1");
  EXPECT_EQ(u.Group(), "");

  auto bad = *Unstructured::FromJson(R"({"metadata":{"annotations":{"a":1}}})");
  EXPECT_FALSE(bad.Annotations());
  auto bad_meta = *Unstructured::FromJson(R"({"metadata":"x"})");
  EXPECT_FALSE(bad_meta.Annotations());
  // Missing annotations are a success holding an empty value, unlike the wrongly typed ones above,
  // which are errors.
  auto none = *Unstructured::FromJson(R"({})");
  ASSERT_TRUE(none.Annotations());
  EXPECT_FALSE(*none.Annotations());
}

TEST(UnstructuredList, ItemsTakeTheListKind) {
  // The items name no kind of their own: they take the list's apiVersion and its kind without the
  // List ending, so PodList gives Pod.
  auto l = UnstructuredList::FromJson(
      R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"7"},
          "items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->items.size(), 2u);
  EXPECT_EQ(l->items[1].GetKind(), "Pod");
  EXPECT_EQ(l->items[1].GetAPIVersion(), "v1");
  EXPECT_FALSE(UnstructuredList::FromJson(R"({"items":{}})"));
}

}  // namespace
}  // namespace kube
