/*
 * Checks the annotation functions mostly on objects parsed from JSON, plus one typed ConfigMap.
 * Expected encodings are spelled out in full, because the stored bytes matter down to key order,
 * escapes and the final line feed. Several tests also look at the object after the call, since
 * computing a configuration temporarily rewrites its annotations.
 */
#include "extensions/pkg/kubernetes/client/apply_annotation.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/core/objects.h"
#include "kube/unstructured/unstructured.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kKey(kLastAppliedConfigAnnotation);

// Bad JSON is recorded as a failure and an empty object returned, because the fatal gtest
// assertions cannot be used in a function that returns a value.
kube::Unstructured parse(std::string_view json) {
  auto u = kube::Unstructured::FromJson(json);
  EXPECT_TRUE(u.has_value()) << json;
  return u ? *u : kube::Unstructured();
}

// Missing metadata, missing annotations and a missing key all give an empty string without an
// error. A stored value comes back unchanged, line feed included.
TEST(GetOriginalConfigurationTest, ReadsTheAnnotationOrNothing) {
  struct Case {
    const char* name;
    const char* object;
    std::string want;
  } cases[] = {
      {"no metadata", R"({"kind":"ConfigMap"})", ""},
      {"no annotations", R"({"metadata":{"name":"a"}})", ""},
      {"other annotations only", R"({"metadata":{"annotations":{"x":"y"}}})", ""},
      {"annotation present",
       R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"a\":1}\n"}}})",
       "{\"a\":1}\n"},
  };
  for (const auto& c : cases) {
    auto got = GetOriginalConfiguration(parse(c.object));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Malformed data is an error and not an absence: metadata that is a string fails, and so does an
// annotation whose value is the number 1.
TEST(GetOriginalConfigurationTest, FailsOnMetadataThatIsNotAnObject) {
  EXPECT_FALSE(GetOriginalConfiguration(parse(R"({"metadata":"oops"})")).has_value());
  EXPECT_FALSE(
      GetOriginalConfiguration(parse(R"({"metadata":{"annotations":{"a":1}}})")).has_value());
}

// The second object has metadata that cannot hold annotations, so success shows that empty input
// returns before the metadata is touched.
TEST(SetOriginalConfigurationTest, EmptyBytesChangeNothingEvenWithoutMetadata) {
  for (const char* json : {R"({"kind":"X"})", R"({"metadata":"not an object"})"}) {
    auto u = parse(json);
    auto before = u.Encode();
    ASSERT_TRUE(setOriginalConfiguration(u, "").has_value()) << json;
    EXPECT_EQ(u.Encode(), before);
  }
}

TEST(SetOriginalConfigurationTest, SetsTheAnnotationBesideOthers) {
  auto u = parse(R"({"metadata":{"annotations":{"keep":"me"}}})");
  ASSERT_TRUE(setOriginalConfiguration(u, "{}\n").has_value());
  // ElementsAre checks order too: "keep" sorts before "kubectl..." in the annotation map.
  EXPECT_THAT(u.GetAnnotations(), ElementsAre(Pair("keep", "me"), Pair(kKey, "{}\n")));
}

TEST(GetModifiedConfigurationTest, LeavesTheOwnAnnotationOutAndPutsItBack) {
  auto u = parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","annotations":{
      "kubectl.kubernetes.io/last-applied-configuration":"old","other":"x"}},"data":{"k":"<v&>"}})");
  auto got = GetModifiedConfiguration(u, false, UnstructuredEncoder());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(
      *got,
      "{\"apiVersion\":\"v1\",\"data\":{\"k\":\"\\u003cv\\u0026\\u003e\"},\"kind\":\"ConfigMap\","
      "\"metadata\":{\"annotations\":{\"other\":\"x\"},\"name\":\"a\"}}\n");
  EXPECT_THAT(u.GetAnnotations(), ElementsAre(Pair(kKey, "old"), Pair("other", "x")));
}

TEST(GetModifiedConfigurationTest, AnnotatedFormHoldsTheUnannotatedFormWithItsLineFeed) {
  const char* json =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"},"data":{"k":"é\u2028"}})";
  auto plain_obj = parse(json);
  auto plain = GetModifiedConfiguration(plain_obj, false, UnstructuredEncoder());
  ASSERT_TRUE(plain.has_value());

  // A separate object, so that what each call leaves behind can be checked on its own below.
  auto annotated_obj = parse(json);
  auto annotated = GetModifiedConfiguration(annotated_obj, true, UnstructuredEncoder());
  ASSERT_TRUE(annotated.has_value());
  auto doc = kube::Unstructured::FromJson(*annotated);
  ASSERT_TRUE(doc.has_value());
  // Parsing undoes the string escaping, so the embedded value must equal the plain encoding
  // exactly, including its line feed.
  EXPECT_EQ(doc->GetAnnotations().at(kKey), *plain);
  EXPECT_TRUE(plain->ends_with("}\n"));
  // The separator was decoded when the input was parsed, so finding the backslash form shows that
  // the encoder escaped it again.
  EXPECT_NE(plain->find("\\u2028"), std::string::npos);

  // Neither call leaves the configuration in the object, but both leave the (empty) key.
  EXPECT_THAT(plain_obj.GetAnnotations(), ElementsAre(Pair(kKey, "")));
  EXPECT_THAT(annotated_obj.GetAnnotations(), ElementsAre(Pair(kKey, "")));
}

// The annotation is removed before the encoder runs and an error returns before it is put back.
// The old value is then gone from the object, so a caller that needs it after a failure must keep
// its own copy.
TEST(GetModifiedConfigurationTest, EncoderFailureLeavesTheAnnotationRemoved) {
  auto u = parse(
      R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"old"}}})");
  Encoder failing = [](const kube::Object&) -> support::Result<std::string> {
    return support::Error("cannot encode");
  };
  auto got = GetModifiedConfiguration(u, true, failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "cannot encode");
  EXPECT_TRUE(u.GetAnnotations().empty());
}

// The stored text contains "annotations":{} although the input had none, because the emptied map
// is written to the object before encoding.
TEST(CreateApplyAnnotationTest, ObjectWithoutAnnotationsGetsExactlyOne) {
  auto u = parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}})");
  ASSERT_TRUE(CreateApplyAnnotation(u, UnstructuredEncoder()).has_value());
  EXPECT_THAT(u.GetAnnotations(),
              ElementsAre(Pair(kKey,
                               "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\","
                               "\"metadata\":{\"annotations\":{},\"name\":\"a\"}}\n")));
}

// "stale" appears nowhere in the new value: it is taken off before encoding, then overwritten.
TEST(CreateApplyAnnotationTest, ReplacesAnEarlierValue) {
  auto u = parse(
      R"({"kind":"X","metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"stale"}}})");
  ASSERT_TRUE(CreateApplyAnnotation(u, UnstructuredEncoder()).has_value());
  EXPECT_THAT(u.GetAnnotations(),
              ElementsAre(Pair(kKey, "{\"kind\":\"X\",\"metadata\":{\"annotations\":{}}}\n")));
}

// Conversion from a typed record adds "creationTimestamp":null, which the parsed objects above do
// not have. The annotation itself lands in the record's own ObjectMeta.
TEST(CreateApplyAnnotationTest, TypedRecordsGoThroughTheirObjectMeta) {
  kube::ConfigMap cm;
  cm.TypeMeta = {"ConfigMap", "v1"};
  cm.ObjectMeta.Name = "a";
  cm.ObjectMeta.Annotations = {{"other", "x"}};
  cm.Data = {{"k", "v"}};
  ASSERT_TRUE(CreateApplyAnnotation(cm, UnstructuredEncoder()).has_value());
  auto stored = cm.ObjectMeta.Annotations.at(kKey);
  EXPECT_EQ(stored,
            "{\"apiVersion\":\"v1\",\"data\":{\"k\":\"v\"},\"kind\":\"ConfigMap\","
            "\"metadata\":{\"annotations\":{\"other\":\"x\"},\"creationTimestamp\":null,\"name\":"
            "\"a\"}}\n");
  EXPECT_EQ(cm.ObjectMeta.Annotations.at("other"), "x");
}

// The failure comes from the first read of the annotations and is passed up before anything is
// encoded.
TEST(CreateApplyAnnotationTest, ObjectWithoutUsableMetadataFails) {
  auto u = parse(R"({"kind":"X","metadata":["not","an","object"]})");
  EXPECT_FALSE(CreateApplyAnnotation(u, UnstructuredEncoder()).has_value());
}

}  // namespace
}  // namespace client
