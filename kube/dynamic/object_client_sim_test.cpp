// The scheme-based object client against kube-sim: typed records (Pod, ConfigMap, Namespace and
// the Extension custom resource) and unstructured objects through every operation, checked in
// the server's journal, with the answers decoded back into the caller's object.
#include "kube/dynamic/object_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "kube/core/objects.h"
#include "kube/core/pod.h"
#include "kube/core/scheme.h"
#include "kube/discovery/discovery_client.h"
#include "kube/discovery/discovery_rest_mapper.h"
#include "kube/errors/errors.h"
#include "kube/unstructured/unstructured.h"
#include "pkg/apis/apis.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using clusters::v1alpha1::Extension;
using clusters::v1alpha1::ExtensionList;
using nlohmann::json;

// Collection path of the custom resource in namespace "ns". Tests append "/name" or "/name/status"
// to it, after converting the view to std::string.
constexpr std::string_view kExtensionPath =
    "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions";

// A record no scheme knows.
struct Stray : Kind<Stray> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  static constexpr auto json = fields(inlined(&Stray::TypeMeta),
                                      field("metadata", &Stray::ObjectMeta, omitEmpty));
};

// Uses EXPECT because ASSERT macros can't be used in a function that returns a value. Bad text
// therefore fails the test but still yields an empty object, and the test runs on.
Unstructured parse(std::string_view text) {
  auto u = Unstructured::FromJson(text);
  EXPECT_TRUE(u.has_value()) << u.error().Message();
  return u ? *u : Unstructured();
}

// Leaves apiVersion, kind and status unset, so a test can tell what the client adds on the wire
// and what comes back from the server.
Pod webPod() {
  Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Labels = {{"app", "web"}};
  Container c;
  c.Name = "main";
  c.Image = "registry.example/web:1";
  p.Spec.Containers.push_back(c);
  return p;
}

// Each test gets its own simulated server, scheme, mapper and client, so objects and journal
// entries do not carry over from one test to the next.
class ObjectClientSim : public ::testing::Test {
 protected:
  // The order matters: the custom resource definition is posted before discovery runs, because the
  // mapper is built from the groups read at that moment and would otherwise not know the Extension
  // kind. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(AddBuiltinKinds(scheme_).has_value());
    ASSERT_TRUE(apis::AddToScheme(scheme_).has_value());
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim);
    ASSERT_TRUE(
        sim_->Api("POST", "/api/v1/namespaces", R"({"metadata":{"name":"ns"}})").has_value());
    ASSERT_TRUE(sim_->Api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                          kubesim::ExtensionCrd())
                    .has_value());
    RestConfig c;
    c.host = sim_->Server();
    c.ca_data = sim_->CaPem();
    c.bearer_token = sim_->Token();
    auto rest = RestClient::New(c);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    auto groups = GetAPIGroupResources(ctx_, *DiscoveryClient::New(*rest));
    ASSERT_TRUE(groups.has_value()) << groups.error().Message();
    mapper_ = NewDiscoveryRESTMapper(*groups);
    client_ = NewObjectClient(*rest, scheme_, mapper_);
    // Runs last, so that lookups can't be satisfied by anything recorded during setup. A leftover
    // POST to /api/v1/namespaces, for example, would hide a create that the client never sent.
    ASSERT_TRUE(sim_->Control("DELETE", "/__sim/journal").has_value());
  }

  // Keeps overwriting `found`, so the last match in the journal wins when a path was requested
  // more than once. Tests that ignore the result use the call as a check that the request took
  // place.
  json lastRequest(std::string_view method, std::string_view path) {
    json found;
    for (const json& e : sim_->Journal()) {
      if (e.value("method", "") == method && e.value("path", "") == path) found = e;
    }
    EXPECT_FALSE(found.is_null()) << "no " << method << " " << path << " in the journal";
    // A missing entry becomes an empty object and not null, because value(), which body() calls
    // next, throws on a null JSON value.
    return found.is_null() ? json::object() : found;
  }

  // The journal stores the body as text, so it's parsed a second time here. An entry without a
  // body falls back to the text "null" and gives a JSON null.
  static json body(const json& entry) { return json::parse(entry.value("body", "null")); }

  support::Context ctx_ = support::Context::Background();
  // Declared before client_, which keeps a reference to it. Members are destroyed in reverse
  // order, so the client goes first.
  Scheme scheme_{"test"};
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<RESTMapper> mapper_;
  std::unique_ptr<ObjectClient> client_;
};

// Walks one Pod through its whole life. The steps depend on each other: the record that Get fills
// is the one later updated, patched and deleted, and each answer becomes the input of the next
// call.
TEST_F(ObjectClientSim, TypedNamespacedPod) {
  Pod pod = webPod();
  CreateOptions co;
  co.FieldManager = "tests";
  ASSERT_TRUE(client_->Create(ctx_, pod, co).has_value());
  json post = lastRequest("POST", "/api/v1/namespaces/ns/pods");
  EXPECT_EQ(post["query"], "fieldManager=tests");
  EXPECT_EQ(post["contentType"], "application/json");
  // The caller left apiVersion and kind empty; the wire carries them.
  EXPECT_EQ(body(post)["apiVersion"], "v1");
  EXPECT_EQ(body(post)["kind"], "Pod");
  EXPECT_EQ(body(post)["spec"]["containers"][0]["image"], "registry.example/web:1");
  // The caller's record now holds the server's answer.
  EXPECT_FALSE(pod.ObjectMeta.UID.empty());
  EXPECT_FALSE(pod.ObjectMeta.ResourceVersion.empty());
  // webPod sets neither the phase nor the node name, so these values can only have come from
  // decoding the answer.
  EXPECT_EQ(pod.Status.Phase, "Running");
  EXPECT_EQ(pod.Spec.NodeName, "sim-node");

  Pod got;
  ASSERT_TRUE(client_->Get(ctx_, {"ns", "web"}, got).has_value());
  EXPECT_EQ(got.ObjectMeta.UID, pod.ObjectMeta.UID);
  EXPECT_EQ(got.Spec.Containers.at(0).Name, "main");
  lastRequest("GET", "/api/v1/namespaces/ns/pods/web");

  PodList list;
  ASSERT_TRUE(client_
                  ->List(ctx_, list,
                         {.Namespace = "ns",
                          .LabelSelector = "app=web",
                          .FieldSelector = "status.phase=Running",
                          .Limit = 5})
                  .has_value());
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].ObjectMeta.Name, "web");
  EXPECT_FALSE(list.ListMeta.ResourceVersion.empty());
  // The namespace shows up in the path alone. The selectors are percent-encoded, with "=" as %3D,
  // and the parameters are expected in alphabetical order.
  EXPECT_EQ(lastRequest("GET", "/api/v1/namespaces/ns/pods")["query"],
            "fieldSelector=status.phase%3DRunning&labelSelector=app%3Dweb&limit=5");
  PodList everywhere;
  ASSERT_TRUE(client_->List(ctx_, everywhere).has_value());
  EXPECT_EQ(everywhere.Items.size(), 1u);
  // With no namespace the path has no namespace segment, and a limit of 0 and empty selectors add
  // nothing to the query.
  EXPECT_EQ(lastRequest("GET", "/api/v1/pods")["query"], "");

  got.ObjectMeta.Labels["tier"] = "front";
  const std::string before = got.ObjectMeta.ResourceVersion;
  UpdateOptions uo;
  uo.DryRun = {"All"};
  // The dry run also decodes its answer into `got`, so the real update below sends that record.
  // The resource version is compared with `before`, taken ahead of both calls.
  ASSERT_TRUE(client_->Update(ctx_, got, uo).has_value());
  EXPECT_EQ(lastRequest("PUT", "/api/v1/namespaces/ns/pods/web")["query"], "dryRun=All");
  ASSERT_TRUE(client_->Update(ctx_, got).has_value());
  // Both updates used the same path; lastRequest returns the second one.
  EXPECT_EQ(
      body(lastRequest("PUT", "/api/v1/namespaces/ns/pods/web"))["metadata"]["labels"]["tier"],
      "front");
  EXPECT_NE(got.ObjectMeta.ResourceVersion, before);
  EXPECT_EQ(got.ObjectMeta.Labels.at("tier"), "front");

  PatchOptions po;
  po.FieldManager = "patcher";
  ASSERT_TRUE(client_
                  ->Patch(ctx_, got,
                          {std::string(kMergePatchType),
                           R"({"metadata":{"labels":{"tier":null,"p":"1"}}})"},
                          po)
                  .has_value());
  json patch = lastRequest("PATCH", "/api/v1/namespaces/ns/pods/web");
  EXPECT_EQ(patch["contentType"], "application/merge-patch+json");
  EXPECT_EQ(patch["query"], "fieldManager=patcher");
  // In a merge patch null removes a key: {app: web, tier: front} loses "tier", gains "p", and ends
  // as {app: web, p: 1}. `got` was not edited locally, so the labels show the answer was decoded.
  EXPECT_EQ(got.ObjectMeta.Labels,
            (std::map<std::string, std::string>{{"app", "web"}, {"p", "1"}}));

  got.Status.Message = "from status writer";
  ASSERT_TRUE(client_->Status()->Update(ctx_, got).has_value());
  EXPECT_EQ(body(lastRequest("PUT", "/api/v1/namespaces/ns/pods/web/status"))["status"]["message"],
            "from status writer");
  EXPECT_EQ(got.Status.Message, "from status writer");
  ASSERT_TRUE(
      client_->Status()
          ->Patch(ctx_, got, {std::string(kMergePatchType), R"({"status":{"reason":"Patched"}})"})
          .has_value());
  lastRequest("PATCH", "/api/v1/namespaces/ns/pods/web/status");
  // The reason was only in the patch bytes, never set on `got`, so it must have arrived with the
  // answer.
  EXPECT_EQ(got.Status.Reason, "Patched");

  DeleteOptions del;
  del.GracePeriodSeconds = 5;
  del.PropagationPolicy = "Background";
  ASSERT_TRUE(client_->Delete(ctx_, got, del).has_value());
  json d = lastRequest("DELETE", "/api/v1/namespaces/ns/pods/web");
  // Delete options are expected in the body, holding just the two fields that were set.
  EXPECT_EQ(d["body"], R"({"gracePeriodSeconds":5,"propagationPolicy":"Background"})");
  Pod gone;
  auto err = client_->Get(ctx_, {"ns", "web"}, gone);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(IsNotFound(err.error()));
  // The exact text matters: the client must add no prefix of its own to an API error, and
  // IsNotFound must still recognise it.
  EXPECT_EQ(err.error().Message(), R"(pods "web" not found)");
}

// Every object, key and list option here carries the namespace "ignored" as bait, in typed and
// unstructured form. None of it may reach a request path.
TEST_F(ObjectClientSim, ClusterScopedKindNeverGetsANamespace) {
  Namespace ns;
  ns.ObjectMeta.Name = "team";
  ns.ObjectMeta.Namespace = "ignored";
  ASSERT_TRUE(client_->Create(ctx_, ns).has_value());
  lastRequest("POST", "/api/v1/namespaces");
  EXPECT_FALSE(ns.ObjectMeta.UID.empty());

  Namespace got;
  ASSERT_TRUE(client_->Get(ctx_, {"ignored", "team"}, got).has_value());
  lastRequest("GET", "/api/v1/namespaces/team");
  EXPECT_EQ(got.ObjectMeta.Name, "team");

  NamespaceList list;
  ASSERT_TRUE(client_->List(ctx_, list, {.Namespace = "ignored"}).has_value());
  lastRequest("GET", "/api/v1/namespaces");
  // At least two: "ns" from the setup and "team" from this test. The bound leaves room for
  // namespaces the server has by itself.
  EXPECT_GE(list.Items.size(), 2u);

  Unstructured u = parse(
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"other","namespace":"ignored"}})");
  ASSERT_TRUE(client_->Create(ctx_, u).has_value());
  EXPECT_FALSE(u.GetUID().empty());
  // Set again because `got` was filled from the server's answer, and Delete takes the namespace
  // from the object.
  got.ObjectMeta.Namespace = "ignored";
  ASSERT_TRUE(client_->Delete(ctx_, got).has_value());
  lastRequest("DELETE", "/api/v1/namespaces/team");
  ASSERT_TRUE(client_->Delete(ctx_, u).has_value());
  lastRequest("DELETE", "/api/v1/namespaces/other");
  // Checks every recorded path, so a stray namespace is caught even in a request that the lookups
  // above did not ask for.
  for (const json& e : sim_->Journal()) {
    EXPECT_EQ(e.value("path", "").find("ignored"), std::string::npos) << e.value("path", "");
  }
}

TEST_F(ObjectClientSim, DeleteAllOfAndTypedLists) {
  // Two maps get tier x and one gets tier y, so a delete that selects tier=x must leave exactly
  // one, "c".
  for (auto [name, tier] : {std::pair{"a", "x"}, {"b", "x"}, {"c", "y"}}) {
    ConfigMap cm;
    cm.ObjectMeta.Name = name;
    cm.ObjectMeta.Namespace = "ns";
    cm.ObjectMeta.Labels = {{"tier", tier}};
    cm.Data = {{"k", name}};
    ASSERT_TRUE(client_->Create(ctx_, cm).has_value());
  }
  ConfigMap kind;  // only its kind matters
  DeleteAllOfOptions opts;
  opts.List.Namespace = "ns";
  opts.List.LabelSelector = "tier=x";
  opts.Delete.PropagationPolicy = "Foreground";
  ASSERT_TRUE(client_->DeleteAllOf(ctx_, kind, opts).has_value());
  // The two halves of the options part ways: the list selection goes into the path and query, the
  // delete options into the body.
  json d = lastRequest("DELETE", "/api/v1/namespaces/ns/configmaps");
  EXPECT_EQ(d["query"], "labelSelector=tier%3Dx");
  EXPECT_EQ(d["body"], R"({"propagationPolicy":"Foreground"})");

  ConfigMapList left;
  ASSERT_TRUE(client_->List(ctx_, left, {.Namespace = "ns"}).has_value());
  ASSERT_EQ(left.Items.size(), 1u);
  EXPECT_EQ(left.Items[0].ObjectMeta.Name, "c");
  EXPECT_EQ(left.Items[0].Data.at("k"), "c");

  // The same through unstructured objects: the list kind names the item kind.
  UnstructuredList ulist;
  // An empty UnstructuredList has no kind to look up, so it's set first. The client cuts
  // "ConfigMapList" from 13 characters to 9, "ConfigMap", to find the resource.
  ulist.SetGroupVersionKind({"", "v1", "ConfigMapList"});
  ASSERT_TRUE(client_->List(ctx_, ulist, {.Namespace = "ns"}).has_value());
  ASSERT_EQ(ulist.items.size(), 1u);
  EXPECT_EQ(ulist.items[0].GetName(), "c");
  Unstructured ukind;
  ukind.SetGroupVersionKind({"", "v1", "ConfigMap"});
  // No selector this time, so everything left in the namespace goes, which is the single map "c".
  ASSERT_TRUE(client_->DeleteAllOf(ctx_, ukind, {.List = {.Namespace = "ns"}}).has_value());
  ASSERT_TRUE(client_->List(ctx_, left, {.Namespace = "ns"}).has_value());
  // `left` still held one item from the earlier list, so this also shows that an empty answer
  // replaces old contents.
  EXPECT_TRUE(left.Items.empty());
}

TEST_F(ObjectClientSim, ExtensionServedByTheServerDecodesIntoTheTypedRecord) {
  // Written by someone else (as the extension manager would), status included.
  auto created = sim_->Api("POST", std::string(kExtensionPath), R"({
      "apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",
      "metadata":{"name":"my-ext","namespace":"ns",
                  "annotations":{"observability-deps":"a,b","zelto.tessaly.com/lastApplied":"2024-05-01T10:20:30Z"}},
      "spec":{"name":"my-ext","version":"1.2.3","objects":"","deploymentStrategy":{"type":"rolling","processingTimeout":600}},
      "unknownTopLevel":{"kept":"by the server only"}})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The status is written by a second call to the status path. Both writes bypass the client under
  // test, so the Get below decodes data it had no part in encoding.
  ASSERT_TRUE(sim_->Api("PATCH", std::string(kExtensionPath) + "/my-ext/status",
                        R"({"status":{"state":4,"version":"1.2.3","previousVersion":"1.2.2"}})",
                        "application/merge-patch+json")
                  .has_value());

  Extension ext;
  ASSERT_TRUE(client_->Get(ctx_, {"ns", "my-ext"}, ext).has_value());
  lastRequest("GET", std::string(kExtensionPath) + "/my-ext");
  EXPECT_EQ(ext.TypeMeta.Kind, "Extension");
  EXPECT_EQ(ext.TypeMeta.APIVersion, "clusters.zelto.tessaly.com/v1alpha1");
  EXPECT_EQ(ext.ObjectMeta.Name, "my-ext");
  EXPECT_EQ(ext.ObjectMeta.Annotations.at("observability-deps"), "a,b");
  EXPECT_EQ(ext.ObjectMeta.Annotations.at("zelto.tessaly.com/lastApplied"), "2024-05-01T10:20:30Z");
  EXPECT_EQ(ext.Spec.Version, "1.2.3");
  EXPECT_EQ(ext.Spec.DeploymentStrategy.ProcessingTimeout, 600);
  // The server sent the number 4, which must come out as this enumerator.
  EXPECT_EQ(ext.Status.State, clusters::v1alpha1::EXTN_STATE_PROCESSED);
  EXPECT_EQ(ext.Status.PreviousVersion, "1.2.2");

  ExtensionList list;
  ASSERT_TRUE(client_->List(ctx_, list, {.Namespace = "ns"}).has_value());
  lastRequest("GET", std::string(kExtensionPath));
  // Items is an optional in this list type, unlike in PodList, so its presence is asserted before
  // it is dereferenced.
  ASSERT_TRUE(list.Items.has_value());
  ASSERT_EQ(list.Items->size(), 1u);
  EXPECT_EQ((*list.Items)[0].Status.State, clusters::v1alpha1::EXTN_STATE_PROCESSED);

  ext.Status.State = clusters::v1alpha1::EXTN_STATE_FAILED;
  ASSERT_TRUE(client_->Status()->Update(ctx_, ext).has_value());
  // The failed state travels as the number 5, not as a name.
  EXPECT_EQ(
      body(lastRequest("PUT", std::string(kExtensionPath) + "/my-ext/status"))["status"]["state"],
      5);
  EXPECT_EQ(ext.Status.State, clusters::v1alpha1::EXTN_STATE_FAILED);

  // A typed create of the custom kind.
  Extension mine;
  mine.ObjectMeta.Name = "mine";
  mine.ObjectMeta.Namespace = "ns";
  mine.Spec.Name = "mine";
  mine.Spec.Version = "0.1.0";
  ASSERT_TRUE(client_->Create(ctx_, mine).has_value());
  json post = lastRequest("POST", std::string(kExtensionPath));
  EXPECT_EQ(body(post)["apiVersion"], "clusters.zelto.tessaly.com/v1alpha1");
  EXPECT_EQ(body(post)["kind"], "Extension");
  EXPECT_FALSE(mine.ObjectMeta.UID.empty());
}

// Repeats the operations with no typed record involved: the kind comes from the object's own
// fields, and content such as the nested "custom" value has to survive the trip.
TEST_F(ObjectClientSim, UnstructuredTakesItsKindFromItself) {
  Unstructured ext = parse(
      R"({"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",
      "metadata":{"name":"u","namespace":"ns"},"spec":{"name":"u","version":"1","custom":{"deep":[1,2.5]}}})");
  ASSERT_TRUE(client_->Create(ctx_, ext).has_value());
  // Sent exactly as it is, with no typed record in between.
  EXPECT_EQ(body(lastRequest("POST", std::string(kExtensionPath)))["spec"]["custom"],
            json::parse(R"({"deep":[1,2.5]})"));
  EXPECT_FALSE(ext.GetUID().empty());
  // A new object starts at generation 1; the spec change further down raises it to 2.
  EXPECT_EQ(ext.GetGeneration(), 1);

  Unstructured got;
  // Get needs a kind before it can build a path, and a default Unstructured has none, so
  // GVKForObject would fail without this line.
  got.SetGroupVersionKind({"clusters.zelto.tessaly.com", "v1alpha1", "Extension"});
  ASSERT_TRUE(client_->Get(ctx_, {"ns", "u"}, got).has_value());
  // `ext` already holds the answer to the create and nothing was written since, so the two
  // documents must match in full.
  EXPECT_EQ(got, ext);

  ASSERT_TRUE(SetNestedField(got.Object(), "2", {"spec", "version"}).has_value());
  ASSERT_TRUE(client_->Update(ctx_, got).has_value());
  lastRequest("PUT", std::string(kExtensionPath) + "/u");
  EXPECT_EQ(got.GetGeneration(), 2);

  // Sets the whole status object in the local document; the status writer then sends the full
  // document to the status path.
  ASSERT_TRUE(SetNestedField(got.Object(), JsonValue{{"state", 3}}, {"status"}).has_value());
  ASSERT_TRUE(client_->Status()->Update(ctx_, got).has_value());
  lastRequest("PUT", std::string(kExtensionPath) + "/u/status");
  EXPECT_EQ(NestedInt64(got.Object(), {"status", "state"}), 3);

  ASSERT_TRUE(
      client_
          ->Patch(ctx_, got,
                  {std::string(kMergePatchType), R"({"metadata":{"annotations":{"x":"y"}}})"})
          .has_value());
  EXPECT_EQ(got.GetAnnotations().at("x"), "y");

  UnstructuredList list;
  list.SetGroupVersionKind({"clusters.zelto.tessaly.com", "v1alpha1", "ExtensionList"});
  ASSERT_TRUE(client_->List(ctx_, list, {.Namespace = "ns"}).has_value());
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].GetName(), "u");

  ASSERT_TRUE(client_->Delete(ctx_, got).has_value());
  lastRequest("DELETE", std::string(kExtensionPath) + "/u");
}

// Each call here must fail in the client itself. The journal size is taken first and compared at
// the end, so even one request that slipped out would fail the test.
TEST_F(ObjectClientSim, FailuresBeforeAnyRequest) {
  const size_t before = sim_->Journal().size();

  Stray stray;
  stray.ObjectMeta.Name = "s";
  auto unregistered = client_->Get(ctx_, {"ns", "s"}, stray);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_TRUE(IsNotRegisteredError(unregistered.error()));

  // A registered kind the server does not serve: the mapper's own no-kind-match error, as is.
  clusters::v1alpha1::Agent agent;
  agent.ObjectMeta.Name = "a";
  auto unserved = client_->Get(ctx_, {"ns", "a"}, agent);
  ASSERT_FALSE(unserved.has_value());
  EXPECT_TRUE(IsNoKindMatch(unserved.error()));
  EXPECT_EQ(unserved.error().Message(),
            R"(no matches for kind "Agent" in version "clusters.zelto.tessaly.com/v1alpha1")");

  // Stops in GVKForObject for lack of a kind, before the mapper is asked.
  Unstructured no_kind = parse(R"({"metadata":{"name":"x"}})");
  EXPECT_FALSE(client_->Create(ctx_, no_kind).has_value());
  Unstructured unknown = parse(
      R"({"apiVersion":"example.com/v1","kind":"Nothing","metadata":{"name":"x"}})");
  auto nothing = client_->Create(ctx_, unknown);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(IsNoKindMatch(nothing.error()));

  // The Pod kind maps without trouble, so this reaches the name check in objectPath.
  Pod nameless;
  EXPECT_EQ(client_->Delete(ctx_, nameless).error().Message(), "resource name may not be empty");
  Pod escaping;
  // The slash is rejected by validation before any escaping, so a name can't climb to another
  // resource's path.
  escaping.ObjectMeta.Name = "../../secrets";
  escaping.ObjectMeta.Namespace = "ns";
  EXPECT_EQ(client_->Update(ctx_, escaping).error().Message(),
            R"(invalid resource name "../../secrets": [may not contain '/'])");
  // The name "x" comes from the key and passes, so the error is about the namespace; the bad name
  // still stored in `escaping` plays no part.
  EXPECT_EQ(client_->Get(ctx_, {"a/b", "x"}, escaping).error().Message(),
            R"(invalid namespace "a/b": [may not contain '/'])");

  EXPECT_EQ(sim_->Journal().size(), before);
}

TEST_F(ObjectClientSim, SchemeAndMapperAreTheOnesGiven) {
  // Compares addresses, not contents: the client must hand back the very scheme it was given, and
  // below it the same mapper pointer.
  EXPECT_EQ(&client_->Scheme(), &scheme_);
  EXPECT_EQ(client_->RESTMapper(), mapper_);
  // A status writer outlives the client that made it.
  auto writer = client_->Status();
  Pod pod = webPod();
  ASSERT_TRUE(client_->Create(ctx_, pod).has_value());
  // Destroys the client while the writer remains. The writer's own client copy keeps the shared
  // handles alive, and the scheme it refers to belongs to the fixture.
  client_.reset();
  pod.Status.Message = "later";
  ASSERT_TRUE(writer->Update(ctx_, pod).has_value());
  EXPECT_EQ(pod.Status.Message, "later");
}

}  // namespace
}  // namespace kube
