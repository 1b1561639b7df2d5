#include "kube/meta/types.h"

#include <gtest/gtest.h>

namespace {

// A pod as far as its metadata goes; the rest is carried as raw JSON.
struct TestPod : kube::Kind<TestPod> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  kube::RawExtension Spec;
  static constexpr auto json = kube::fields(
      kube::inlined(&TestPod::TypeMeta),
      kube::field("metadata", &TestPod::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &TestPod::Spec, kube::omitEmpty));
};

// As the API server sends it (the key order of its own encoder).
constexpr std::string_view kServerPod =
    R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web-7d4b9c6f5-x2x9k",)"
    R"("generateName":"web-7d4b9c6f5-","namespace":"default",)"
    R"("uid":"5f0c1e0e-3b1a-4c1d-9f4e-1b2c3d4e5f60","resourceVersion":"123456","generation":2,)"
    R"("creationTimestamp":"2024-05-01T10:00:00Z","deletionTimestamp":"2024-05-01T11:00:00Z",)"
    R"("deletionGracePeriodSeconds":30,"labels":{"app":"web","pod-template-hash":"7d4b9c6f5"},)"
    R"("annotations":{"kubectl.kubernetes.io/restartedAt":"2024-05-01T09:59:00+02:00"},)"
    R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-7d4b9c6f5",)"
    R"("uid":"0a1b2c3d-0000-4000-8000-000000000001","controller":true,"blockOwnerDeletion":true}],)"
    R"("finalizers":["example.com/cleanup"],"managedFields":[{"manager":"kube-controller-manager",)"
    R"("operation":"Update","apiVersion":"v1","time":"2024-05-01T10:00:00Z","fieldsType":"FieldsV1",)"
    R"("fieldsV1":{"f:metadata":{"f:generateName":{},"f:labels":{".":{},"f:app":{}}}}},)"
    R"({"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2024-05-01T10:00:05Z",)"
    R"("fieldsType":"FieldsV1","fieldsV1":{"f:status":{"f:phase":{}}},"subresource":"status"}]},)"
    R"("spec":{"containers":[{"image":"nginx:1.25","name":"web"}],"nodeName":"node-1"}})";

TEST(ObjectMetaTest, ServerObjectRoundTrips) {
  auto pod = kube::Decode<TestPod>(kServerPod);
  ASSERT_TRUE(pod.has_value()) << pod.error().Message();
  const kube::ObjectMeta& m = pod->ObjectMeta;
  EXPECT_EQ(m.Name, "web-7d4b9c6f5-x2x9k");
  EXPECT_EQ(m.Generation, 2);
  EXPECT_EQ(m.CreationTimestamp, kube::Time::FromUnix(1714557600));
  EXPECT_EQ(m.DeletionTimestamp, kube::Time::FromUnix(1714561200));
  EXPECT_EQ(m.DeletionGracePeriodSeconds, 30);
  EXPECT_EQ(m.Labels.at("app"), "web");
  ASSERT_EQ(m.OwnerReferences.size(), 1u);
  EXPECT_EQ(m.OwnerReferences[0].Controller, true);
  ASSERT_EQ(m.ManagedFields.size(), 2u);
  EXPECT_EQ(m.ManagedFields[1].Subresource, "status");
  EXPECT_EQ(m.ManagedFields[1].FieldsV1->Raw, R"({"f:status":{"f:phase":{}}})");
  EXPECT_EQ(kube::Encode(*pod), kServerPod);
}

TEST(ObjectMetaTest, ZeroAndSparseValues) {
  EXPECT_EQ(kube::Encode(kube::ObjectMeta{}), R"({"creationTimestamp":null})");
  EXPECT_EQ(kube::Encode(TestPod{}), R"({"metadata":{"creationTimestamp":null},"spec":null})");

  kube::ObjectMeta m;
  m.Name = "a";
  m.DeletionGracePeriodSeconds = 0;  // present zero pointers are kept
  m.Labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(
      kube::Encode(m),
      R"({"name":"a","creationTimestamp":null,"deletionGracePeriodSeconds":0,"labels":{"a":"1","b":"2"}})");

  kube::OwnerReference ref;
  EXPECT_EQ(kube::Encode(ref), R"({"apiVersion":"","kind":"","name":"","uid":""})");
}

TEST(ListMetaTest, RemainingItemCountIsAPointer) {
  EXPECT_EQ(kube::Encode(kube::ListMeta{}), "{}");
  auto lm = kube::Decode<kube::ListMeta>(
      R"({"selfLink":"/api/v1/pods","resourceVersion":"42","continue":"eyJ2IjoxfQ","remainingItemCount":0})");
  ASSERT_TRUE(lm.has_value()) << lm.error().Message();
  EXPECT_EQ(lm->RemainingItemCount, 0);
  EXPECT_EQ(
      kube::Encode(*lm),
      R"({"selfLink":"/api/v1/pods","resourceVersion":"42","continue":"eyJ2IjoxfQ","remainingItemCount":0})");
}

TEST(StatusTest, DecodesServerFailures) {
  constexpr std::string_view not_found =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"pods \"nope\" not found","reason":"NotFound","details":{"name":"nope","kind":"pods"},"code":404})";
  auto s = kube::Decode<kube::Status>(not_found);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Status, kube::kStatusFailure);
  EXPECT_EQ(s->Code, 404);
  EXPECT_EQ(s->Details->Name, "nope");
  EXPECT_EQ(kube::Encode(*s), not_found);

  constexpr std::string_view invalid =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"bad",)"
      R"("reason":"Invalid","details":{"name":"x","group":"apps","kind":"Deployment","causes":[)"
      R"({"reason":"FieldValueRequired","message":"Required value","field":"spec.selector"}]},"code":422})";
  auto v = kube::Decode<kube::Status>(invalid);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->Details->Causes.size(), 1u);
  EXPECT_EQ(v->Details->Causes[0].Type, "FieldValueRequired");
  EXPECT_EQ(v->Details->Causes[0].Field, "spec.selector");
  EXPECT_EQ(kube::Encode(*v), invalid);

  EXPECT_EQ(kube::Encode(kube::Status{}), R"({"metadata":{}})");
}

TEST(GroupVersionTest, Parsing) {
  struct Case {
    std::string_view in;
    std::string group;
    std::string version;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"v1", "", "v1"},
      {"apps/v1", "apps", "v1"},
      {"clusters.zelto.tessaly.com/v1alpha1", "clusters.zelto.tessaly.com", "v1alpha1"},
      {"apps/", "apps", ""},
  };
  for (const auto& c : cases) {
    auto gv = kube::ParseGroupVersion(c.in);
    ASSERT_TRUE(gv.has_value()) << c.in;
    EXPECT_EQ(*gv, (kube::GroupVersion{c.group, c.version})) << c.in;
  }
  auto bad = kube::ParseGroupVersion("a/b/c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unexpected GroupVersion string: a/b/c");

  EXPECT_EQ(kube::ParseGroupResource("deployments.apps"),
            (kube::GroupResource{"apps", "deployments"}));
  EXPECT_EQ(kube::ParseGroupResource("extensions.clusters.zelto.tessaly.com"),
            (kube::GroupResource{"clusters.zelto.tessaly.com", "extensions"}));
  EXPECT_EQ(kube::ParseGroupResource("pods").String(), "pods");
  EXPECT_EQ((kube::GroupVersionKind{"apps", "v1", "Deployment"}).String(),
            "apps/v1, Kind=Deployment");
  EXPECT_EQ((kube::GroupKind{"apps", "Deployment"}).String(), "Deployment.apps");
}

TEST(TypeMetaTest, SetAndSplitGroupVersionKind) {
  struct Case {
    kube::GroupVersionKind gvk;
    std::string api_version;
    std::string kind;
  };
  const Case cases[] = {
      {{"clusters.zelto.tessaly.com", "v1alpha1", "Extension"},
       "clusters.zelto.tessaly.com/v1alpha1",
       "Extension"},
      {{"", "v1", "Pod"}, "v1", "Pod"},
      {{"", "", "Orphan"}, "", "Orphan"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    kube::TypeMeta tm{"stale", "stale/v0"};
    tm.SetGroupVersionKind(c.gvk);
    EXPECT_EQ(tm.APIVersion, c.api_version) << c.gvk.String();
    EXPECT_EQ(tm.Kind, c.kind) << c.gvk.String();
    EXPECT_EQ(tm.GroupVersionKind(), c.gvk) << c.gvk.String();
  }
  // An apiVersion that does not parse keeps only the kind.
  EXPECT_EQ((kube::TypeMeta{"K", "a/b/c"}).GroupVersionKind(),
            (kube::GroupVersionKind{"", "", "K"}));
}

TEST(OptionsTest, QueryParametersAndBodies) {
  using Params = kube::QueryParams;
  EXPECT_EQ(kube::ListOptions{}.ToQuery(), Params{});

  kube::ListOptions lo;
  lo.LabelSelector = "app in (a,b),do-not-collect-logs notin (yes)";
  lo.FieldSelector = "status.phase=Running";
  lo.Watch = true;
  lo.ResourceVersion = "100";
  lo.TimeoutSeconds = 0;
  lo.Limit = 500;
  lo.SendInitialEvents = false;
  EXPECT_EQ(lo.ToQuery(), (Params{{"fieldSelector", "status.phase=Running"},
                                  {"labelSelector", "app in (a,b),do-not-collect-logs notin (yes)"},
                                  {"limit", "500"},
                                  {"resourceVersion", "100"},
                                  {"sendInitialEvents", "false"},
                                  {"timeoutSeconds", "0"},
                                  {"watch", "true"}}));

  kube::DeleteOptions del;
  del.GracePeriodSeconds = 0;
  del.Preconditions = kube::Preconditions{{}, std::string("u-1"), std::nullopt};
  del.PropagationPolicy = std::string(kube::kDeletePropagationForeground);
  del.DryRun = {std::string(kube::kDryRunAll)};
  EXPECT_EQ(del.ToQuery(), (Params{{"dryRun", "All"},
                                   {"gracePeriodSeconds", "0"},
                                   {"propagationPolicy", "Foreground"}}));
  EXPECT_EQ(
      kube::Encode(del),
      R"({"gracePeriodSeconds":0,"preconditions":{"uid":"u-1"},"propagationPolicy":"Foreground","dryRun":["All"]})");

  kube::PatchOptions po;
  po.Force = true;
  po.FieldManager = "logs-collector";
  po.DryRun = {"All"};
  EXPECT_EQ(po.ToQuery(),
            (Params{{"dryRun", "All"}, {"fieldManager", "logs-collector"}, {"force", "true"}}));

  kube::GetOptions go;
  go.ResourceVersion = "0";
  EXPECT_EQ(go.ToQuery(), (Params{{"resourceVersion", "0"}}));
  kube::CreateOptions co;
  co.FieldValidation = std::string(kube::kFieldValidationStrict);
  EXPECT_EQ(co.ToQuery(), (Params{{"fieldValidation", "Strict"}}));
}

TEST(WatchEventTest, KeepsTheObjectAsRawJson) {
  auto ev = kube::Decode<kube::WatchEvent>(
      R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","labels":{"x":"<&>"}},"n":1.5,"big":18446744073709551615}})");
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Type, kube::kWatchEventAdded);
  // Members come back in byte order, strings with Go's escapes.
  EXPECT_EQ(
      ev->Object.Raw,
      R"({"apiVersion":"v1","big":18446744073709551615,"kind":"Pod","metadata":{"labels":{"x":"\u003c\u0026\u003e"},"name":"a"},"n":1.5})");
  EXPECT_EQ(kube::Encode(*ev), R"({"type":"ADDED","object":)" + ev->Object.Raw + "}");

  auto empty = kube::Decode<kube::WatchEvent>(R"({"type":"BOOKMARK","object":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(kube::Encode(*empty), R"({"type":"BOOKMARK","object":null})");
}

struct Port {
  kube::IntOrString Target;
  static constexpr auto json = kube::fields(kube::field("target", &Port::Target));
};

TEST(IntOrStringTest, NumberOrText) {
  auto n = kube::Decode<Port>(R"({"target":8080})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Target, kube::IntOrString::FromInt(8080));
  EXPECT_EQ(kube::Encode(*n), R"({"target":8080})");

  auto s = kube::Decode<Port>(R"({"target":"http"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Target.String(), "http");
  EXPECT_EQ(kube::Encode(*s), R"({"target":"http"})");

  for (std::string_view bad :
       {R"({"target":2147483648})", R"({"target":1.5})", R"({"target":true})"}) {
    EXPECT_FALSE(kube::Decode<Port>(bad).has_value()) << bad;
  }
}

}  // namespace
