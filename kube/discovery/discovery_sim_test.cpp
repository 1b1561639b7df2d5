// Discovery against kube-sim: built-in and custom groups, the requests it makes, partial
// failures of single group versions, and the mapper built from what it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kube/discovery/discovery_client.h"
#include "kube/discovery/discovery_rest_mapper.h"
#include "kube/errors/errors.h"
#include "test/kube-sim/kube_sim.h"

namespace kube {
namespace {

using nlohmann::json;

// Two served versions; the newer one is what the server prefers.
constexpr std::string_view kWidgetCrd = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Cluster",
           "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "listKind": "WidgetList"},
           "versions": [
             {"name": "v1beta1", "served": true, "storage": false,
              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}},
             {"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})";

// Starts a simulator of its own for every test. SetUp goes from server to REST client to discovery
// client, since each step needs the one before; a failed ASSERT there keeps the test body from
// running.
class DiscoverySim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = kubesim::KubeSim::Start();
    ASSERT_TRUE(sim.has_value()) << sim.error().Message();
    sim_ = std::move(*sim);
    RestConfig c;
    c.host = sim_->Server();
    c.ca_data = sim_->CaPem();
    c.bearer_token = sim_->Token();
    auto rest = RestClient::New(c);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    client_ = DiscoveryClient::New(*rest);
  }

  // Adds a failure rule to the simulator. The paths used below are anchored patterns, so "^/api$"
  // does not also hit /apis or /api/v1. The function must return void, because ASSERT_TRUE leaves
  // it with a plain return.
  void fault(const json& rule) {
    auto r = sim_->Control("POST", "/__sim/faults", rule.dump());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Journal paths of GET requests, in arrival order.
  std::vector<std::string> getPaths() {
    std::vector<std::string> out;
    for (const json& e : sim_->Journal()) {
      if (e.value("method", "") == "GET") out.push_back(e.value("path", ""));
    }
    return out;
  }

  support::Context ctx_ = support::Context::Background();
  // Declared before client_, so it is destroyed after it and the server outlives the client that
  // talks to it.
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::shared_ptr<DiscoveryClient> client_;
};

// Returns a pointer into d, valid only while that result lives and its list is unchanged; nullptr
// means the group version is not in the result. The core group version is written plainly as "v1".
const APIResourceList* listFor(const GroupsAndResources& d, std::string_view gv) {
  for (const auto& l : d.Resources) {
    if (l.GroupVersion == gv) return &l;
  }
  return nullptr;
}

// Compares the full name, so "pods" does not find "pods/status".
const APIResource* resourceIn(const APIResourceList& l, std::string_view name) {
  for (const auto& r : l.APIResources) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

TEST_F(DiscoverySim, BuiltinGroupsAndResources) {
  auto d = client_->ServerGroupsAndResources(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_FALSE(d->Failed.has_value()) << d->Failed->Message();

  // The core group comes first, made from /api.
  ASSERT_FALSE(d->Groups.empty());
  EXPECT_EQ(d->Groups[0].Name, "");
  ASSERT_EQ(d->Groups[0].Versions.size(), 1u);
  EXPECT_EQ(d->Groups[0].Versions[0].GroupVersion, "v1");
  EXPECT_EQ(d->Groups[0].PreferredVersion.Version, "v1");
  std::vector<std::string> names;
  for (const auto& g : d->Groups) names.push_back(g.Name);
  EXPECT_NE(std::find(names.begin(), names.end(), "apps"), names.end());

  const APIResourceList* core = listFor(*d, "v1");
  ASSERT_NE(core, nullptr);
  ASSERT_NE(resourceIn(*core, "pods"), nullptr);
  EXPECT_TRUE(resourceIn(*core, "pods")->Namespaced);
  EXPECT_EQ(resourceIn(*core, "pods")->Kind, "Pod");
  EXPECT_NE(resourceIn(*core, "pods/status"), nullptr);
  ASSERT_NE(resourceIn(*core, "namespaces"), nullptr);
  EXPECT_FALSE(resourceIn(*core, "namespaces")->Namespaced);
  const APIResourceList* apps = listFor(*d, "apps/v1");
  ASSERT_NE(apps, nullptr);
  EXPECT_NE(resourceIn(*apps, "deployments"), nullptr);

  // One request for each group list and one per group version, nothing else.
  auto paths = getPaths();
  std::vector<std::string> want = {"/api", "/apis"};
  for (const auto& g : d->Groups) {
    // Core versions live under /api and named groups under /apis: v1 gives /api/v1 and apps/v1
    // gives /apis/apps/v1.
    for (const auto& v : g.Versions)
      want.push_back(g.Name.empty() ? "/api/" + v.Version : "/apis/" + v.GroupVersion);
  }
  // Both sides are sorted because the order of the requests is not under test. Duplicates stay in,
  // so a version read twice would still show up.
  std::sort(paths.begin(), paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}

// Follows a custom kind from unknown to created, discovered and mapped. A mapper holds the
// snapshot it was built from, so the new definition becomes visible only through a second
// discovery and a new mapper.
TEST_F(DiscoverySim, CustomResourceDefinitionIsDiscoveredAndMapped) {
  auto before = GetAPIGroupResources(ctx_, *client_);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  auto unknown = NewDiscoveryRESTMapper(*before)->RESTMapping({"example.com", "Widget"}, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNoKindMatch(unknown.error()));

  auto created = sim_->Api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                           kWidgetCrd);
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  auto groups = client_->ServerGroups(ctx_);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  auto it = std::find_if(groups->Groups.begin(), groups->Groups.end(),
                         [](const APIGroup& g) { return g.Name == "example.com"; });
  ASSERT_NE(it, groups->Groups.end());
  // The definition lists v1beta1 first; the server's own preference for v1 is what the mapper
  // later follows.
  EXPECT_EQ(it->PreferredVersion.GroupVersion, "example.com/v1");
  EXPECT_EQ(it->Versions.size(), 2u);

  auto v1 = client_->ServerResourcesForGroupVersion(ctx_, "example.com/v1");
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  EXPECT_EQ(v1->GroupVersion, "example.com/v1");
  ASSERT_NE(resourceIn(*v1, "widgets"), nullptr);
  // The status entry appears because v1 declares that subresource. The mapper skips it, so Widget
  // still maps to widgets below.
  EXPECT_NE(resourceIn(*v1, "widgets/status"), nullptr);

  auto after = GetAPIGroupResources(ctx_, *client_);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  auto mapper = NewDiscoveryRESTMapper(*after);
  auto m = mapper->RESTMapping({"example.com", "Widget"}, {});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(
      *m, (RESTMapping{{"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}, "root"}));
  auto old = mapper->RESTMapping({"example.com", "Widget"}, {"v1beta1"});
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_EQ(old->Resource.Version, "v1beta1");
  auto pod = mapper->RESTMapping({"", "Pod"}, {"v1"});
  ASSERT_TRUE(pod.has_value());
  EXPECT_EQ(pod->Scope, "namespace");
  auto ns = mapper->RESTMapping({"", "Namespace"}, {});
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->Scope, "root");
  // Only a singular name is given; the mapper fills in the group, the version and the plural.
  auto deploy = mapper->ResourceFor({"", "", "deployment"});
  ASSERT_TRUE(deploy.has_value()) << deploy.error().Message();
  EXPECT_EQ(*deploy, (GroupVersionResource{"apps", "v1", "deployments"}));
}

// One broken group version must cost only itself: the call succeeds, Failed names apps/v1 with its
// cause, and the core list is still there.
TEST_F(DiscoverySim, FailedGroupVersionIsReportedAndTheRestKept) {
  // Fails both the first read and the one retry.
  fault({{"method", "GET"}, {"path", "^/apis/apps/v1$"}, {"count", 2}, {"status", 503}});
  auto d = client_->ServerGroupsAndResources(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_TRUE(d->Failed.has_value());
  EXPECT_TRUE(IsGroupDiscoveryFailedError(*d->Failed));
  const auto* failed = d->Failed->As<GroupDiscoveryFailedError>();
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->Groups.size(), 1u);
  EXPECT_EQ(failed->Groups.begin()->first, (GroupVersion{"apps", "v1"}));
  EXPECT_TRUE(IsServiceUnavailable(failed->Groups.begin()->second));
  EXPECT_EQ(d->Failed->Message(), "unable to retrieve the complete list of server APIs: apps/v1: " +
                                      failed->Groups.begin()->second.Message());
  EXPECT_EQ(listFor(*d, "apps/v1"), nullptr);
  EXPECT_NE(listFor(*d, "v1"), nullptr);

  // The mapper input leaves the failed version out instead of failing.
  fault({{"method", "GET"}, {"path", "^/apis/apps/v1$"}, {"count", 2}, {"status", 503}});
  auto groups = GetAPIGroupResources(ctx_, *client_);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  auto mapper = NewDiscoveryRESTMapper(*groups);
  EXPECT_TRUE(mapper->RESTMapping({"", "Pod"}, {}).has_value());
  // Deployment is reported as an unknown kind, so from the mapper alone a failed version looks the
  // same as one that was never served.
  auto deploy = mapper->RESTMapping({"apps", "Deployment"}, {});
  ASSERT_FALSE(deploy.has_value());
  EXPECT_TRUE(IsNoKindMatch(deploy.error()));
}

// With a single failure the retry gets through, so nothing is reported and apps/v1 is in the
// result; the test above needs a count of two for that reason.
TEST_F(DiscoverySim, PassingFailureIsRetried) {
  fault({{"method", "GET"}, {"path", "^/apis/apps/v1$"}, {"count", 1}, {"status", 503}});
  auto d = client_->ServerGroupsAndResources(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_FALSE(d->Failed.has_value());
  EXPECT_NE(listFor(*d, "apps/v1"), nullptr);
}

// Tells the one tolerated failure from the others: a 404 on /apis means there are no named groups,
// while a 500 or an unreadable answer ends the call with an error.
TEST_F(DiscoverySim, GroupListFailures) {
  // A server without named groups still has the core group.
  fault({{"method", "GET"}, {"path", "^/apis$"}, {"count", 1}, {"status", 404}});
  auto groups = client_->ServerGroups(ctx_);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  ASSERT_EQ(groups->Groups.size(), 1u);
  EXPECT_EQ(groups->Groups[0].Name, "");

  // Any other failure of the group lists fails the whole discovery.
  fault({{"method", "GET"}, {"path", "^/apis$"}, {"count", 1}, {"status", 500}});
  auto d = client_->ServerGroupsAndResources(ctx_);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(IsInternalError(d.error()));
  // Here /api fails instead, with a body that cannot be decoded; the message must name the path
  // that caused it.
  fault({{"method", "GET"}, {"path", "^/api$"}, {"count", 1}, {"action", "malformed"}});
  auto m = GetAPIGroupResources(ctx_, *client_);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Message().find("decode /api"), std::string::npos) << m.error().Message();
}

TEST_F(DiscoverySim, EndsWithTheCallersContext) {
  // The apps/v1 read hangs; cancelling the caller's context ends the discovery at once with the
  // context's own error rather than a partial answer.
  fault({{"method", "GET"}, {"path", "^/apis/apps/v1$"}, {"action", "hang"}});
  auto [ctx, cancel] = support::WithCancel(ctx_);
  // Declared before the thread, which writes to it by reference, so it outlives the thread.
  // Optional, because there is no result until the call returns.
  std::optional<support::Result<GroupsAndResources>> result;
  // Runs in its own thread because the call blocks on the hanging request while the test has to
  // watch the journal and cancel.
  std::jthread discovery([&, c = ctx] { result = client_->ServerGroupsAndResources(c); });
  // Wait for the hanging request to reach the server (a deadline guards against a hang).
  const auto guard = support::Clock::now() + std::chrono::seconds(60);
  // Cancelling earlier could end the call before the apps/v1 request was sent, and the test would
  // not show that a read in progress is interrupted.
  auto arrived = [&] {
    for (const json& e : sim_->Journal()) {
      if (e.value("path", "") == "/apis/apps/v1") return true;
    }
    return false;
  };
  while (!arrived() && support::Clock::now() < guard)
    support::Context::Background().WaitFor(std::chrono::milliseconds(20));
  ASSERT_TRUE(arrived());
  const auto cancelled_at = support::Clock::now();
  cancel();
  // The join comes before result is read, so the two threads never touch it at the same time.
  discovery.join();
  EXPECT_LT(support::Clock::now() - cancelled_at, std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "context canceled");
}

}  // namespace
}  // namespace kube
