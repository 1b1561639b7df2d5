// The dynamic client against kube-sim: every operation's request as the server's journal saw it
// (method, path, query, content type, body), for core, named-group, namespaced and cluster-scoped
// resources, and the server's answers as unstructured objects.
#include "kube/dynamic/dynamic_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/errors/errors.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using nlohmann::json;

// Declares a namespaced custom resource with a status subresource. Its schema keeps unknown
// fields, so gadgets can carry any spec and status without being pruned.
constexpr std::string_view kGadgetCrd = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "gadgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "gadgets", "singular": "gadget", "kind": "Gadget"},
           "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const GroupVersionResource kGadgets{"example.com", "v1", "gadgets"};

// A parse failure is recorded but does not stop the test: the caller goes on with an empty object.
Unstructured parse(std::string_view text) {
  auto u = Unstructured::FromJson(text);
  EXPECT_TRUE(u.has_value()) << u.error().Message();
  return u ? *u : Unstructured();
}

// Starts a fresh simulated API server for each test and points a dynamic client at it. Requests
// are checked against the server's journal, so the tests see what was really sent, not what the
// client meant to send.
class DynamicSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    // A fatal failure in SetUp makes the test framework skip the test body, so tests can use sim_
    // and dyn_ unchecked.
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim);
    RestConfig c;
    c.host = sim_->Server();
    c.ca_data = sim_->CaPem();
    c.bearer_token = sim_->Token();
    auto rest = RestClient::New(c);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    dyn_ = DynamicClient::New(*rest);
    // The tests put their config maps into "ns", so it has to exist first; it is made directly
    // through the simulator, not through the client under test.
    auto ns = sim_->Api("POST", "/api/v1/namespaces", R"({"metadata":{"name":"ns"}})");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  }

  // The last journal entry for this method and path.
  json lastRequest(std::string_view method, std::string_view path) {
    // Stays null until an entry matches, and later matches overwrite earlier ones, so the newest
    // wins when the same path was requested twice.
    json found;
    for (const json& e : sim_->Journal()) {
      if (e.value("method", "") == method && e.value("path", "") == path) found = e;
    }
    // Makes the lookup a check in itself: some tests call it only to prove that the request was
    // sent, and drop the result.
    EXPECT_FALSE(found.is_null()) << "no " << method << " " << path << " in the journal";
    return found;
  }

  size_t journalSize() { return sim_->Journal().size(); }

  support::Context ctx_ = support::Context::Background();
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<DynamicClient> dyn_;
};

// Follows one config map through create, get, list, update, patch and delete. The steps depend on
// each other: later ones use the objects and resource versions left by earlier ones.
TEST_F(DynamicSim, NamespacedCoreResourceThroughEveryVerb) {
  auto cms = dyn_->Resource(kConfigMaps).Namespace("ns");
  Unstructured cm = parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"conf","namespace":"ns","labels":{"app":"web"}},"data":{"k":"v <&>"}})");

  CreateOptions co;
  co.FieldManager = "mgr";
  co.FieldValidation = "Strict";
  auto created = cms.Create(ctx_, cm, co);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_FALSE(created->GetUID().empty());
  EXPECT_FALSE(created->GetResourceVersion().empty());
  EXPECT_EQ(NestedString(created->Object(), {"data", "k"}), "v <&>");
  json post = lastRequest("POST", "/api/v1/namespaces/ns/configmaps");
  EXPECT_EQ(post["query"], "fieldManager=mgr&fieldValidation=Strict");
  EXPECT_EQ(post["contentType"], "application/json");
  EXPECT_EQ(json::parse(post["body"].get<std::string>()), json::parse(cm.Encode()));

  // A dry run reaches the server as such and stores nothing.
  CreateOptions dry;
  dry.DryRun = {"All"};
  // A new name is needed: under "conf" the get below would find the object stored above and prove
  // nothing about the dry run.
  Unstructured other = cm;
  other.SetName("dry");
  ASSERT_TRUE(cms.Create(ctx_, other, dry).has_value());
  EXPECT_EQ(lastRequest("POST", "/api/v1/namespaces/ns/configmaps")["query"], "dryRun=All");
  EXPECT_TRUE(IsNotFound(cms.Get(ctx_, "dry").error()));

  auto got = cms.Get(ctx_, "conf");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->GetUID(), created->GetUID());
  EXPECT_EQ(lastRequest("GET", "/api/v1/namespaces/ns/configmaps/conf")["query"], "");

  Unstructured second = cm;
  // Differs from "conf" in its app label, so the app=web selector must return exactly one item. It
  // also remains for the collection delete at the end.
  second.SetName("conf2");
  ASSERT_TRUE(second.SetLabels({{"app", "db"}}).has_value());
  ASSERT_TRUE(cms.Create(ctx_, second).has_value());
  ListOptions lo;
  lo.LabelSelector = "app=web";
  auto list = cms.List(ctx_, lo);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].GetName(), "conf");
  EXPECT_EQ(list->items[0].GetKind(), "ConfigMap");
  EXPECT_EQ(lastRequest("GET", "/api/v1/namespaces/ns/configmaps")["query"],
            "labelSelector=app%3Dweb");
  // Without a namespace the handle lists across all namespaces.
  auto all = dyn_->Resource(kConfigMaps).List(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_GE(all->items.size(), 2u);
  lastRequest("GET", "/api/v1/configmaps");

  // The copy carries the resource version that got was read at, so this update is accepted. It
  // moves the stored version on, which leaves got stale for the second update.
  Unstructured changed = *got;
  ASSERT_TRUE(SetNestedField(changed.Object(), "new", {"data", "k"}).has_value());
  UpdateOptions uo;
  uo.FieldManager = "updater";
  auto updated = cms.Update(ctx_, changed, uo);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(NestedString(updated->Object(), {"data", "k"}), "new");
  EXPECT_NE(updated->GetResourceVersion(), got->GetResourceVersion());
  json put = lastRequest("PUT", "/api/v1/namespaces/ns/configmaps/conf");
  EXPECT_EQ(put["query"], "fieldManager=updater");
  EXPECT_EQ(put["contentType"], "application/json");
  // The stale object conflicts; the status survives as a classifiable error.
  auto stale = cms.Update(ctx_, *got);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsConflict(stale.error()));

  PatchOptions po;
  po.FieldManager = "patcher";
  auto patched = cms.Patch(ctx_, "conf", kMergePatchType, R"({"data":{"p":"1"}})", po);
  ASSERT_TRUE(patched.has_value()) << patched.error().Message();
  EXPECT_EQ(NestedString(patched->Object(), {"data", "p"}), "1");
  // A merge patch changes only the keys it names, so the value from the update is still there.
  EXPECT_EQ(NestedString(patched->Object(), {"data", "k"}), "new");
  json patch = lastRequest("PATCH", "/api/v1/namespaces/ns/configmaps/conf");
  EXPECT_EQ(patch["contentType"], "application/merge-patch+json");
  EXPECT_EQ(patch["body"], R"({"data":{"p":"1"}})");
  EXPECT_EQ(patch["query"], "fieldManager=patcher");

  DeleteOptions del;
  del.PropagationPolicy = "Foreground";
  // Zero is not the same as unset: it appears in the body checked below, while default options
  // encode as {}.
  del.GracePeriodSeconds = 0;
  ASSERT_TRUE(cms.Delete(ctx_, "conf", del).has_value());
  json d = lastRequest("DELETE", "/api/v1/namespaces/ns/configmaps/conf");
  EXPECT_EQ(d["body"], R"({"gracePeriodSeconds":0,"propagationPolicy":"Foreground"})");
  EXPECT_EQ(d["contentType"], "application/json");
  EXPECT_EQ(d["query"], "");
  // The simulator's own record of deletions shows that the options were understood, not just
  // received.
  auto deletions = json::parse(*sim_->Control("GET", "/__sim/deletions"));
  ASSERT_FALSE(deletions.empty());
  EXPECT_EQ(deletions.back()["name"], "conf");
  EXPECT_EQ(deletions.back()["options"]["propagationPolicy"], "Foreground");
  auto gone = cms.Get(ctx_, "conf");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), R"(configmaps "conf" not found)");

  ListOptions db;
  // Matches "conf2", which was labelled app=db above; the get after the delete confirms that it
  // went.
  db.LabelSelector = "app=db";
  ASSERT_TRUE(cms.DeleteCollection(ctx_, DeleteOptions{}, db).has_value());
  json dc = lastRequest("DELETE", "/api/v1/namespaces/ns/configmaps");
  EXPECT_EQ(dc["query"], "labelSelector=app%3Ddb");
  EXPECT_EQ(dc["body"], "{}");
  EXPECT_TRUE(IsNotFound(cms.Get(ctx_, "conf2").error()));
}

// Covers the other path shapes: no namespace segment for namespaces themselves, and
// /apis/{group}/{version} for a custom resource.
TEST_F(DynamicSim, ClusterScopedAndNamedGroupResources) {
  // A cluster-scoped kind: no namespace segment.
  auto created =
      dyn_->Resource(kNamespaces)
          .Create(ctx_,
                  parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team"}})"));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  lastRequest("POST", "/api/v1/namespaces");
  auto got = dyn_->Resource(kNamespaces).Get(ctx_, "team");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->GetKind(), "Namespace");

  // The server has to know the resource definition before it can serve gadgets.
  ASSERT_TRUE(
      sim_->Api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kGadgetCrd)
          .has_value());
  auto gadgets = dyn_->Resource(kGadgets).Namespace("team");
  // The size needs more than 32 bits, so a narrowed number would show up in the check below.
  Unstructured g = parse(R"({"apiVersion":"example.com/v1","kind":"Gadget",
      "metadata":{"name":"g1","namespace":"team"},"spec":{"size":12345678901234,"ratio":0.25}})");
  auto made = gadgets.Create(ctx_, g);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  lastRequest("POST", "/apis/example.com/v1/namespaces/team/gadgets");
  // Numbers come back exactly.
  EXPECT_EQ(NestedInt64(made->Object(), {"spec", "size"}), 12345678901234);

  // Built on the server's answer, so that it carries the name that UpdateStatus puts in the path.
  Unstructured with_status = *made;
  ASSERT_TRUE(
      SetNestedField(with_status.Object(), JsonValue{{"state", 2}}, {"status"}).has_value());
  auto st = gadgets.UpdateStatus(ctx_, with_status);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(NestedInt64(st->Object(), {"status", "state"}), 2);
  json put = lastRequest("PUT", "/apis/example.com/v1/namespaces/team/gadgets/g1/status");
  EXPECT_EQ(json::parse(put["body"].get<std::string>())["status"]["state"], 2);

  auto sub = gadgets.Get(ctx_, "g1", {}, {"status"});
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  lastRequest("GET", "/apis/example.com/v1/namespaces/team/gadgets/g1/status");

  auto sp = gadgets.Patch(ctx_, "g1", kMergePatchType, R"({"status":{"state":4}})", {}, {"status"});
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  EXPECT_EQ(NestedInt64(sp->Object(), {"status", "state"}), 4);
  lastRequest("PATCH", "/apis/example.com/v1/namespaces/team/gadgets/g1/status");

  ASSERT_TRUE(gadgets.Delete(ctx_, "g1").has_value());
  EXPECT_EQ(lastRequest("DELETE", "/apis/example.com/v1/namespaces/team/gadgets/g1")["body"], "{}");
  // Here "team" is the object's name, not a namespace of the handle, though the path looks the
  // same as a namespace prefix.
  ASSERT_TRUE(dyn_->Resource(kNamespaces).Delete(ctx_, "team").has_value());
  lastRequest("DELETE", "/api/v1/namespaces/team");
}

TEST_F(DynamicSim, WatchSeesChanges) {
  auto cms = dyn_->Resource(kConfigMaps).Namespace("ns");
  ListOptions lo;
  lo.LabelSelector = "w=1";
  // Opened before the config map exists, so that its creation arrives as an event.
  auto w = cms.Watch(ctx_, lo);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  json req = lastRequest("GET", "/api/v1/namespaces/ns/configmaps");
  // Watch adds watch=true itself; lo never set it.
  EXPECT_EQ(req["query"], "labelSelector=w%3D1&watch=true");

  ASSERT_TRUE(
      cms.Create(
             ctx_,
             parse(
                 R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","labels":{"w":"1"}},"data":{"n":"1"}})"))
          .has_value());
  // Limits the waits for events, so a lost one fails the test instead of hanging it. The sixty
  // seconds are shared by the Next() calls below; the watch itself was opened with ctx_.
  auto [guard, cancel] = support::WithTimeout(ctx_, std::chrono::seconds(60));
  auto ev = (*w)->Next(guard);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->Type, "ADDED");
  EXPECT_EQ((*ev)->Object.GetName(), "a");
  EXPECT_EQ(NestedString((*ev)->Object.Object(), {"data", "n"}), "1");

  ASSERT_TRUE(cms.Delete(ctx_, "a").has_value());
  auto del = (*w)->Next(guard);
  ASSERT_TRUE(del.has_value() && del->has_value());
  EXPECT_EQ((*del)->Type, "DELETED");
  (*w)->Stop();
  // After Stop() an ended stream is a good result holding nullopt, not an error.
  auto end = (*w)->Next(guard);
  cancel();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(DynamicSim, RefusesNamesThatWouldLeaveTheirPathSegment) {
  auto cms = dyn_->Resource(kConfigMaps).Namespace("ns");
  // Taken after SetUp, so just the calls below can change the count.
  const size_t before = journalSize();
  // The calls run while the array is filled, so any request would have been made before the loop
  // compares the texts.
  struct Case {
    support::Error err;
    std::string text;
  } cases[] = {
      {cms.Get(ctx_, "a/b").error(), R"(invalid resource name "a/b": [may not contain '/'])"},
      {cms.Get(ctx_, "..").error(), R"(invalid resource name "..": [may not be '..'])"},
      {cms.Delete(ctx_, "%2F/").error(),
       R"(invalid resource name "%2F/": [may not contain '/' may not contain '%'])"},
      {dyn_->Resource(kConfigMaps).Namespace("x/y").List(ctx_).error(),
       R"(invalid namespace "x/y": [may not contain '/'])"},
      {cms.Get(ctx_, "").error(), "name is required"},
      {cms.Patch(ctx_, "", kMergePatchType, "{}").error(), "name is required"},
      {cms.Update(ctx_, parse(R"({"kind":"ConfigMap"})")).error(), "name is required"},
      {cms.Create(ctx_, parse(R"({"kind":"ConfigMap"})"), {}, {"status"}).error(),
       "name is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  EXPECT_EQ(journalSize(), before) << "a refused name must not reach the server";
}

// Runs through the error paths: the client hands back the server's status errors so that the Is...
// helpers still recognise them.
TEST_F(DynamicSim, ServerErrorsStayClassifiable) {
  auto cms = dyn_->Resource(kConfigMaps).Namespace("ns");
  Unstructured cm = parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"dup"}})");
  ASSERT_TRUE(cms.Create(ctx_, cm).has_value());
  auto again = cms.Create(ctx_, cm);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  // cm names no namespace, so the handle's one decides where it goes.
  auto missing_ns = dyn_->Resource(kConfigMaps).Namespace("nowhere").Create(ctx_, cm);
  ASSERT_FALSE(missing_ns.has_value());
  EXPECT_TRUE(IsNotFound(missing_ns.error()));
  // The client does not parse patch data, so the broken JSON reaches the server and comes back as
  // a bad request.
  auto bad_patch = cms.Patch(ctx_, "dup", kMergePatchType, "{not json");
  ASSERT_FALSE(bad_patch.has_value());
  EXPECT_TRUE(IsBadRequest(bad_patch.error()));
  // A 2xx answer that is not an object is a decoding failure, not a crash.
  ASSERT_TRUE(
      sim_->Control(
              "POST", "/__sim/faults",
              R"({"method":"GET","path":"^/api/v1/namespaces/ns/configmaps/dup$","count":1,"action":"malformed"})")
          .has_value());
  auto malformed = cms.Get(ctx_, "dup");
  ASSERT_FALSE(malformed.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(malformed.error().Message().rfind("decode response: ", 0), 0u)
      << malformed.error().Message();
}

}  // namespace
}  // namespace kube
