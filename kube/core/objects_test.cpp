/*
 * Checks the wire form of the core and RBAC records by comparing encoded text exactly, which pins
 * key order, null values and omitted keys. The base64 tests call the two functions directly, while
 * the config map and secret tests reach the same code through Encode and Decode. Reordering a json
 * table or changing an omitEmpty breaks the expected strings here.
 */
#include "kube/core/objects.h"

#include <gtest/gtest.h>

#include "kube/core/rbac.h"

namespace kube {
namespace {

TEST(Base64Test, StandardPaddedAlphabet) {
  // Covers no remainder, one and two left-over bytes, and bytes above 0x7F. The explicit length 4
  // is needed because the literal holds a NUL that would otherwise end the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, raw);
  }
  // Line breaks inside are skipped, as Go skips them.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value_or("?"), "foob");
  // The positions follow the decoder's separate exits: a foreign symbol at its own index, a cut
  // quantum at its start, a missing second '=' at the text's length, and text after the padding at
  // its first byte.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vZg=", "illegal base64 data at input byte 7"},
      {"Zm9vZg=a", "illegal base64 data at input byte 6"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v-_8", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), message) << text;
  }
}

TEST(ConfigMapTest, DataAndBinaryData) {
  auto cm = Decode<ConfigMap>(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"ns"},)"
      R"("immutable":true,"data":{"b":"2","a":"1"},"binaryData":{"blob":"AAEC/w=="}})");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  EXPECT_EQ(cm->Immutable, true);
  EXPECT_EQ(cm->Data.at("a"), "1");
  EXPECT_EQ(cm->BinaryData.at("blob").Data, std::string("\x00\x01\x02\xff", 4));
  // The input had apiVersion first and "b" before "a"; the output follows the json table and the
  // map's key order instead. An unset creation time is written as null.
  EXPECT_EQ(Encode(*cm),
            R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"c","namespace":"ns",)"
            R"("creationTimestamp":null},"immutable":true,"data":{"a":"1","b":"2"},)"
            R"("binaryData":{"blob":"AAEC/w=="}})");

  // The letters n, o and t are valid symbols, so the space at index 3 is the first fault. The test
  // searches for the message within the error, leaving room for text around it.
  auto bad = Decode<ConfigMap>(R"({"binaryData":{"blob":"not base64"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("illegal base64 data at input byte 3"), std::string::npos)
      << bad.error().Message();
  EXPECT_FALSE(Decode<ConfigMap>(R"({"binaryData":{"blob":7}})").has_value());
}

TEST(SecretTest, DataIsBase64AndStringDataPlain) {
  Secret s;
  s.TypeMeta = {"Secret", "v1"};
  s.ObjectMeta.Name = "token";
  // Seven bytes leave a remainder of one, hence the "==" at the end of the expected text.
  s.Data["token"] = Bytes("s3cr3t\n");
  s.StringData["user"] = "admin";
  s.Type = std::string(SecretTypeOpaque);
  std::string text = Encode(s);
  EXPECT_EQ(
      text,
      R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"token","creationTimestamp":null},)"
      R"("data":{"token":"czNjcjN0Cg=="},"stringData":{"user":"admin"},"type":"Opaque"})");
  // The round trip also shows that a null creationTimestamp reads back as the unset time.
  auto back = Decode<Secret>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(RbacTest, RulesAndBindings) {
  // A rule without verbs is written with null verbs, as the API writes it.
  PolicyRule empty;
  EXPECT_EQ(Encode(empty), R"({"verbs":null})");
  PolicyRule rule;
  // Verbs is an optional list and has to be given a value before it is assigned through the
  // dereference below.
  rule.Verbs.emplace();
  *rule.Verbs = {"get", "list", "watch"};
  // One empty string, not an empty list: it names the core API group, so the key is written.
  rule.APIGroups = {""};
  rule.Resources = {"pods", "pods/log"};
  EXPECT_EQ(Encode(rule),
            R"({"verbs":["get","list","watch"],"apiGroups":[""],"resources":["pods","pods/log"]})");

  auto rb = Decode<RoleBinding>(
      R"({"kind":"RoleBinding","apiVersion":"rbac.authorization.k8s.io/v1",)"
      R"("metadata":{"name":"logs","namespace":"ns"},)"
      R"("subjects":[{"kind":"ServiceAccount","name":"logs-collector","namespace":"ns"}],)"
      R"("roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"pod-reader"}})");
  ASSERT_TRUE(rb.has_value()) << rb.error().Message();
  ASSERT_EQ(rb->Subjects.size(), 1u);
  EXPECT_EQ(rb->Subjects[0].Namespace, "ns");
  EXPECT_EQ(rb->RoleRef.Name, "pod-reader");

  // TypeMeta stays blank, and kind and apiVersion vanish from the text, whereas metadata is
  // written although nothing in it was set.
  ClusterRole cr;
  cr.AggregationRule.emplace();
  cr.AggregationRule->ClusterRoleSelectors.emplace_back();
  cr.AggregationRule->ClusterRoleSelectors.back()
      .MatchLabels["rbac.zelto.tessaly.com/aggregate-to-view"] = "true";
  EXPECT_EQ(
      Encode(cr),
      R"({"metadata":{"creationTimestamp":null},"rules":null,"aggregationRule":)"
      R"({"clusterRoleSelectors":[{"matchLabels":{"rbac.zelto.tessaly.com/aggregate-to-view":"true"}}]}})");
}

}  // namespace
}  // namespace kube
