// The dynamic object client against kube-sim: what create and apply send, how apply treats
// fields of its own and of others, conflicts, replacement, restore, and kinds installed late.
#include "extensions/pkg/kubernetes/client/dynamic_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/pkg/kubernetes/client/apply_annotation.h"
#include "extensions/pkg/kubernetes/client/sim_fixture.h"
#include "kube/core/objects.h"
#include "kube/errors/errors.h"

namespace client {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::kWidgets;
using ::testing::Pair;
using testing::parse;
using ::testing::StartsWith;

// The fixture's paths and this key are full std::string values because they serve in
// concatenations and json lookups below.
const std::string kKey(kLastAppliedConfigAnnotation);
const std::string kWidget = std::string(kWidgets) + "/w";

// Each test works on a client whose mapper already knows Widget, and judges it by two things: the
// requests journalled after a `since` mark and the object the server then holds.
class DynamicClientSim : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // setup would go on with no working server.
    if (HasFatalFailure()) return;
    // Must precede newDynamicClient, which reads discovery while it is built. In the other order
    // the first Widget lookup would find no match, wait and reload.
    installWidgets();
    auto dc = newDynamicClient(ctx_, config_, log());
    ASSERT_TRUE(dc.has_value()) << dc.error().Message();
    dc_ = *dc;
  }

  // Creates the widget through the client: size 1, labels a and b.
  void createWidget() {
    // Going through Create, not a raw POST, stores the last-applied annotation with labels a and
    // b; later applies need it to see that b was dropped.
    auto w = parse(kFirst);
    auto r = dc_->Create(ctx_, w);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Reads the stored object by a separate request, so assertions do not rest on what the client
  // copied into the caller's object.
  json server(std::string_view path = kWidget) { return json::parse(api("GET", path)); }

  // The starting configuration. Against it, kSecond drops label b and raises size from 1 to 2,
  // which gives one deletion and one change to look for in a patch.
  static constexpr const char* kFirst = R"({"apiVersion":"example.com/v1","kind":"Widget",
      "metadata":{"name":"w","namespace":"ns","labels":{"a":"1","b":"2"}},"spec":{"size":1}})";
  static constexpr const char* kSecond = R"({"apiVersion":"example.com/v1","kind":"Widget",
      "metadata":{"name":"w","namespace":"ns","labels":{"a":"1"}},"spec":{"size":2}})";

  std::shared_ptr<dynamicClient> dc_;
};

TEST_F(DynamicClientSim, CreateRecordsTheAnnotationAndTakesTheAnswer) {
  auto w = parse(R"({"apiVersion":"example.com/v1","kind":"Widget",
      "metadata":{"name":"w","namespace":"ns","labels":{"a":"1"}},"spec":{"size":1,"note":"<b>&é"}})");
  // Passed in to show that it is ignored: the request must carry no dryRun parameter and the
  // object must really be stored.
  kube::CreateOptions dry_run;
  dry_run.DryRun = {"All"};
  auto since = lastSeq();
  ASSERT_TRUE(dc_->Create(ctx_, w, dry_run).has_value());

  EXPECT_FALSE(w.GetUID().empty());
  EXPECT_FALSE(w.GetResourceVersion().empty());
  const std::string want =
      "{\"apiVersion\":\"example.com/v1\",\"kind\":\"Widget\",\"metadata\":{\"annotations\":{},"
      "\"labels\":{\"a\":\"1\"},\"name\":\"w\",\"namespace\":\"ns\"},"
      "\"spec\":{\"note\":\"\\u003cb\\u003e\\u0026é\",\"size\":1}}\n";
  EXPECT_EQ(w.GetAnnotations().at(kKey), want);

  auto posts = requests(since, kWidgets);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0]["params"].contains("dryRun")) << "create options are the client's own";
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>())["metadata"]["annotations"][kKey],
            want);
  EXPECT_EQ(server()["metadata"]["annotations"][kKey], want)
      << "a dry run would have stored nothing";
}

// Recorded, wanted and live configuration agree here, so the computed patch is empty and apply
// stops after its read.
TEST_F(DynamicClientSim, ApplyOfAnUnchangedConfigurationSendsNoPatch) {
  createWidget();
  auto since = lastSeq();
  auto w = parse(kFirst);
  ASSERT_TRUE(dc_->Update(ctx_, w).has_value());
  EXPECT_THAT(calls(requests(since)), ElementsAre("GET 200"));
  EXPECT_EQ(w.GetUID(), server()["metadata"]["uid"].get<std::string>())
      << "the caller's object holds the server's";
}

TEST_F(DynamicClientSim, ApplyRemovesWhatWasDroppedAndKeepsWhatOthersAdded) {
  createWidget();
  // Label c is added without touching the annotation, so apply must take it for somebody else's
  // field.
  api("PATCH", kWidget, R"({"metadata":{"labels":{"c":"3"}}})", "application/merge-patch+json");
  auto since = lastSeq();
  auto w = parse(kSecond);
  auto r = dc_->Update(ctx_, w);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  auto sent = requests(since, kWidget);
  ASSERT_THAT(calls(sent), ElementsAre("GET 200", "PATCH 200"));
  EXPECT_EQ(sent[1]["contentType"], "application/merge-patch+json");
  auto patch = json::parse(sent[1]["body"].get<std::string>());
  // The three-way result for labels: b is in the recorded configuration but not in the new one, so
  // it is sent as null, which deletes it in a merge patch; a is unchanged and c was never
  // recorded, so neither is sent.
  EXPECT_EQ(patch["metadata"]["labels"], json::parse(R"({"b":null})"));
  EXPECT_EQ(patch["spec"], json::parse(R"({"size":2})"));
  // A resourceVersion in the patch would make it conditional and let unrelated writes cause
  // conflicts.
  EXPECT_FALSE(patch["metadata"].contains("resourceVersion"));

  auto live = server();
  EXPECT_EQ(live["metadata"]["labels"], json::parse(R"({"a":"1","c":"3"})"));
  EXPECT_EQ(live["spec"]["size"], 2);
  // The annotation has to move on with the patch, since the next apply compares against it; it now
  // lists a alone.
  auto applied = parse(live["metadata"]["annotations"][kKey].get<std::string>());
  EXPECT_EQ(applied.GetLabels(), (kube::StringMap{{"a", "1"}}));
  // Label c was not in kSecond, so its presence shows that w was filled from the server's answer.
  EXPECT_EQ(w.GetLabels(), (kube::StringMap{{"a", "1"}, {"c", "3"}}));
}

// Two injected conflicts stay below kApplyRetries (3), so the third patch succeeds. Each retry
// reads the object again, because a patch computed from the stale copy could meet the same
// conflict.
TEST_F(DynamicClientSim, ConflictsAreRetriedAtOnceThenAfterASecond) {
  createWidget();
  control("POST", "/__sim/faults",
          json{{"method", "PATCH"}, {"path", "^" + kWidget + "$"}, {"count", 2}, {"status", 409}}
              .dump());
  auto since = lastSeq();
  auto w = parse(kSecond);
  auto r = dc_->Update(ctx_, w);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  auto sent = requests(since, kWidget);
  ASSERT_THAT(calls(sent),
              ElementsAre("GET 200", "PATCH 409", "GET 200", "PATCH 409", "GET 200", "PATCH 200"));
  // Entries 1 and 3 are the rejected patches, 2 and 4 the reads that follow them, so each
  // difference is the pause before a retry.
  double at_once = testing::journalSeconds(sent[2]) - testing::journalSeconds(sent[1]);
  double backed_off = testing::journalSeconds(sent[4]) - testing::journalSeconds(sent[3]);
  // Only the delayed retry has a fixed bound; the immediate one is compared with it, which
  // tolerates a slow machine.
  EXPECT_GE(backed_off, 1.0);
  EXPECT_LT(at_once, backed_off);
  EXPECT_EQ(server()["spec"]["size"], 2);
}

// An invalid patch leads to delete, a read that confirms the object is gone, and then a create;
// creating earlier would collide with the old object's name.
TEST_F(DynamicClientSim, PatchRejectedAsInvalidReplacesTheObject) {
  createWidget();
  auto old_uid = server()["metadata"]["uid"];
  control("POST", "/__sim/faults",
          json{{"method", "PATCH"}, {"path", "^" + kWidget + "$"}, {"count", 1}, {"status", 422}}
              .dump());
  auto since = lastSeq();
  auto w = parse(kSecond);
  auto r = dc_->Update(ctx_, w);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  std::vector<json> sent;
  // Both paths are needed, since the create goes to the collection while the other calls address
  // the object; one pass keeps them in journal order.
  for (const auto& e : requests(since)) {
    if (e["path"] == kWidget || e["path"] == kWidgets) sent.push_back(e);
  }
  EXPECT_THAT(calls(sent),
              ElementsAre("GET 200", "PATCH 422", "DELETE 200", "GET 404", "POST 201"));
  auto deletions = json::parse(sim_->Control("GET", "/__sim/deletions").value_or("[]"));
  ASSERT_EQ(deletions.size(), 1u);
  // Foreground deletion removes dependents before the object itself. With no grace period sent,
  // the kind's own default applies.
  EXPECT_EQ(deletions[0]["options"]["propagationPolicy"], "Foreground");
  EXPECT_FALSE(deletions[0]["options"].contains("gracePeriodSeconds"));

  auto live = server();
  // A new uid proves a real delete and create, as an update in place would have kept the old one.
  EXPECT_NE(live["metadata"]["uid"], old_uid);
  EXPECT_EQ(live["spec"]["size"], 2);
  EXPECT_EQ(live["metadata"]["labels"], json::parse(R"({"a":"1"})"));
  EXPECT_EQ(w.GetUID(), live["metadata"]["uid"].get<std::string>());
}

TEST_F(DynamicClientSim, FailedReplacementRestoresThePreviousObject) {
  createWidget();
  control("POST", "/__sim/faults",
          json{{"method", "PATCH"}, {"path", "^" + kWidget + "$"}, {"count", 1}, {"status", 422}}
              .dump());
  // The count of 1 matters: the first POST, with the new configuration, fails, and the second,
  // which puts the old object back, gets through.
  control("POST", "/__sim/faults",
          json{{"method", "POST"},
               {"path", std::string("^") + std::string(kWidgets) + "$"},
               {"count", 1},
               {"status", 422}}
              .dump());
  auto since = lastSeq();
  auto w = parse(kSecond);
  auto before = w.Encode();
  auto r = dc_->Update(ctx_, w);
  ASSERT_FALSE(r.has_value());
  // The restore succeeds, yet the caller still gets the failure, and the status stays recognisable
  // beneath the message prefixes.
  EXPECT_TRUE(kube::IsInvalid(r.error())) << r.error().Message();
  EXPECT_THAT(r.error().Message(),
              StartsWith("updating resource with dynamic client: patching resource: "));

  auto posts = requests(since, kWidgets);
  ASSERT_THAT(calls(posts), ElementsAre("POST 422", "POST 201"));
  auto restored_body = json::parse(posts[1]["body"].get<std::string>());
  // The API server refuses to create an object that carries a resourceVersion, so the saved copy
  // must lose it before it is posted.
  EXPECT_FALSE(restored_body["metadata"].contains("resourceVersion"));
  auto live = server();
  EXPECT_EQ(live["spec"]["size"], 1);
  EXPECT_EQ(live["metadata"]["labels"], json::parse(R"({"a":"1","b":"2"})"));
  // The old annotation comes back too, so the next apply again knows that a and b were its own.
  EXPECT_EQ(parse(live["metadata"]["annotations"][kKey].get<std::string>()).GetLabels(),
            (kube::StringMap{{"a", "1"}, {"b", "2"}}));
}

// Apply starts from the live object, so a 404 on that read ends it: one GET, no POST, and an error
// still recognised as not found.
TEST_F(DynamicClientSim, ApplyNeverCreates) {
  auto since = lastSeq();
  auto w = parse(kSecond);
  auto r = dc_->Update(ctx_, w);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(kube::IsNotFound(r.error()));
  EXPECT_THAT(
      r.error().Message(),
      StartsWith(
          "updating resource with dynamic client: getting current state: getting resource: "));
  EXPECT_THAT(calls(requests(since)), ElementsAre("GET 404"));
}

TEST_F(DynamicClientSim, StatusUpdateOfAnUnstructuredObject) {
  createWidget();
  // Starts from the server's copy, not from kFirst, so that the PUT carries the current
  // resourceVersion.
  auto w = parse(server().dump());
  ASSERT_TRUE(kube::SetNestedField(w.Object(), "Ready", {"status", "phase"}).has_value());
  auto since = lastSeq();
  auto r = dc_->Status()->Update(ctx_, w);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(calls(requests(since, kWidget + "/status")), ElementsAre("PUT 200"));
  EXPECT_EQ(server()["status"]["phase"], "Ready");
  EXPECT_EQ(kube::NestedString(w.Object(), {"status", "phase"}), "Ready");

  // Has a resourceVersion so that the update fails for the absent object and not for an absent
  // version.
  auto missing = parse(
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"gone","namespace":"ns","resourceVersion":"1"}})");
  r = dc_->Status()->Update(ctx_, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("update resource interface for gone: "));
  EXPECT_TRUE(kube::IsNotFound(r.error())) << r.error().Message();
}

TEST_F(DynamicClientSim, TypedObjectsGoToTheInnerClient) {
  kube::ConfigMap cm;
  cm.ObjectMeta.Name = "cm";
  cm.ObjectMeta.Namespace = "ns";
  cm.Data = {{"k", "v"}};
  ASSERT_TRUE(dc_->Create(ctx_, cm).has_value());
  EXPECT_TRUE(cm.ObjectMeta.Annotations.empty())
      << "typed creations carry no last-applied annotation";

  // The dry-run option is dropped for typed updates as well: had it been sent, the server would
  // still hold "v" and not "w".
  cm.Data = {{"k", "w"}};
  kube::UpdateOptions dry_run;
  dry_run.DryRun = {"All"};
  auto since = lastSeq();
  ASSERT_TRUE(dc_->Update(ctx_, cm, dry_run).has_value());
  auto puts = requests(since, "/api/v1/namespaces/ns/configmaps/cm");
  ASSERT_THAT(calls(puts), ElementsAre("PUT 200"));
  EXPECT_FALSE(puts[0]["params"].contains("dryRun"));
  EXPECT_EQ(json::parse(api("GET", "/api/v1/namespaces/ns/configmaps/cm"))["data"]["k"], "w");
}

// The mapping's scope decides the path, not the object's metadata, so "ns" must not appear in the
// request.
TEST_F(DynamicClientSim, ClusterScopedKindsIgnoreTheObjectsNamespace) {
  auto n = parse(
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"other","namespace":"ns"}})");
  auto since = lastSeq();
  auto r = dc_->Create(ctx_, n);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(calls(requests(since, "/api/v1/namespaces")), ElementsAre("POST 201"));
}

TEST_F(DynamicClientSim, KindInstalledAfterStartIsFoundAfterAReload) {
  auto g = parse(
      R"({"apiVersion":"late.example.com/v1","kind":"Gizmo","metadata":{"name":"g","namespace":"ns"}})");
  api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "gizmos.late.example.com"},
    "spec": {"group": "late.example.com", "scope": "Namespaced",
             "names": {"plural": "gizmos", "singular": "gizmo", "kind": "Gizmo"},
             "versions": [{"name": "v1", "served": true, "storage": true,
                "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})");
  // Marked after the definition is posted, so the journal slice holds only the client's requests.
  auto since = lastSeq();
  auto start = support::Clock::now();
  auto r = dc_->Create(ctx_, g);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_GE(support::Clock::now() - start, unitBackoffRetryTime) << "one wait before the reload";
  // A discovery run reads /apis once, so this count equals the number of reloads.
  EXPECT_EQ(requests(since, "/apis").size(), 1u) << "one reload of discovery";
  EXPECT_THAT(calls(requests(since, "/apis/late.example.com/v1/namespaces/ns/gizmos")),
              ElementsAre("POST 201"));
}

// Here every reload leaves the kind unknown, so the test lasts through all the growing waits
// before the last no-match error comes back, wrapped with kind and group.
TEST_F(DynamicClientSim, UnknownKindFailsApplyAfterTheReloads) {
  auto g = parse(
      R"({"apiVersion":"none.example.com/v1","kind":"Nothing","metadata":{"name":"g","namespace":"ns"}})");
  auto r = dc_->Update(ctx_, g);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              StartsWith("updating resource with dynamic client: getting rest mapping for "
                         "Nothing.none.example.com: no matches for kind"));
}

}  // namespace
}  // namespace client
