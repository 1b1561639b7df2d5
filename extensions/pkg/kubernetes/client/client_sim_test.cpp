// The cluster handle against kube-sim: construction, the namespaced-kind query, owned objects
// and reading a custom resource through the object client.
#include "extensions/pkg/kubernetes/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/pkg/apis/clusters/v1alpha1/extension_types.h"
#include "extensions/pkg/kubernetes/client/sim_fixture.h"
#include "kube/core/objects.h"
#include "kube/core/scheme.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/errors/errors.h"
#include "pkg/apis/apis.h"

namespace client {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives each test a simulated API server that serves the Extension kind and a handle connected to
// it.
class K8SClientSim : public testing::SimTest {
 protected:
  // The base set-up provides the server, context and configuration used here. A fatal assertion
  // inside it only returns from that function, so the failure has to be checked before going on.
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    // The scheme is shared by the whole process and this runs before each test, so registering the
    // same types again has to succeed too.
    ASSERT_TRUE(apis::AddToScheme(kube::ProcessScheme()).has_value());
    // The definition must exist before the handle is built: the object client's mapper comes from
    // a single discovery and would not know a kind added afterwards.
    api("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kubesim::ExtensionCrd());
    auto c = NewK8SClient(ctx_, config_, log());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
  }

  std::shared_ptr<K8SClient> client_;
};

// Equality here is identity: the configuration is the same object, not an equal copy, and the two
// clients are distinct objects.
TEST_F(K8SClientSim, HandsOutWhatItWasBuiltWith) {
  EXPECT_EQ(client_->Config(), config_);
  EXPECT_EQ(client_->Log().GetLogger(), log().GetLogger());
  ASSERT_NE(client_->CachingClient(), nullptr);
  ASSERT_NE(client_->DynamicClient(), nullptr);
  EXPECT_NE(client_->CachingClient(), client_->DynamicClient());
}

// Reads into the typed Extension, which works because the fixture registered its type. Spec and
// status carry different versions, 1.2.3 and 1.2.2, so mixing up the two fields would show.
TEST_F(K8SClientSim, CachingClientReadsAnExtension) {
  api("POST", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions",
      R"({"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",
          "metadata":{"name":"ext","namespace":"ns"},
          "spec":{"version":"1.2.3","name":"ext","objects":"","deploymentStrategy":{"type":"rolling"}},
          "status":{"state":2,"version":"1.2.2"}})");
  // A creation leaves the status subresource alone, as the real server does.
  api("PATCH", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions/ext/status",
      R"({"status":{"state":2,"version":"1.2.2"}})", "application/merge-patch+json");
  clusters::v1alpha1::Extension e;
  auto r = client_->CachingClient()->Get(ctx_, {"ns", "ext"}, e);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(e.Spec.Version, "1.2.3");
  EXPECT_EQ(static_cast<int>(e.Status.State), 2);
  EXPECT_EQ(e.Status.Version, "1.2.2");
  // The posted body has no UID, so a non-empty one shows that the object came back from the
  // server.
  EXPECT_FALSE(e.ObjectMeta.UID.empty());
}

// Covers a namespaced and a cluster-wide built-in kind as well as a custom one, then a kind that
// discovery never lists.
TEST_F(K8SClientSim, IsNamespaceScoped) {
  auto pods = client_->IsNamespaceScoped({"", "v1", "Pod"});
  ASSERT_TRUE(pods.has_value()) << pods.error().Message();
  EXPECT_TRUE(*pods);
  auto namespaces = client_->IsNamespaceScoped({"", "v1", "Namespace"});
  ASSERT_TRUE(namespaces.has_value());
  EXPECT_FALSE(*namespaces);
  auto extensions = client_->IsNamespaceScoped(
      {"clusters.zelto.tessaly.com", "v1alpha1", "Extension"});
  ASSERT_TRUE(extensions.has_value());
  EXPECT_TRUE(*extensions);

  // Only a lower bound is checked, since a slow machine may take longer but the waits cannot be
  // shorter.
  auto start = support::Clock::now();
  auto unknown = client_->IsNamespaceScoped({"none.example.com", "v1", "Nothing"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_GE(support::Clock::now() - start, std::chrono::milliseconds(3000)) << "three waits first";
  EXPECT_EQ(unknown.error().Message(),
            "get rest mapping: no matches for kind \"Nothing\" in version \"none.example.com/v1\"");
  // The message comes from the wrapper, while the classification is made on the cause underneath
  // it, so both layers are checked.
  ASSERT_NE(unknown.error().Cause(), nullptr);
  EXPECT_TRUE(kube::IsNoKindMatch(*unknown.error().Cause()));
}

// Four config maps differ in namespace, owner UID and controller flag. Two have the owner as
// controller, one in each namespace, so the listing over all namespaces keeps two and the one
// limited to "ns" keeps one.
TEST_F(K8SClientSim, GetOwnedResourcesKeepsWhatTheOwnerControls) {
  // The owner is really created so that its UID is one the server assigned.
  auto owner_json = json::parse(
      api("POST", "/api/v1/namespaces/ns/configmaps", R"({"metadata":{"name":"owner"}})"));
  std::string uid = owner_json["metadata"]["uid"];
  // Posts a config map with a single owner reference. The reference's name is "owner" throughout,
  // so only the UID and the controller flag can decide the outcome.
  auto make = [&](const std::string& ns, std::string name, std::string ref_uid, bool controller) {
    json cm = {{"metadata",
                {{"name", name},
                 {"ownerReferences", json::array({{{"apiVersion", "v1"},
                                                   {"kind", "ConfigMap"},
                                                   {"name", "owner"},
                                                   {"uid", ref_uid},
                                                   {"controller", controller}}})}}}};
    api("POST", "/api/v1/namespaces/" + ns + "/configmaps", cm.dump());
  };
  api("POST", "/api/v1/namespaces", R"({"metadata":{"name":"other"}})");
  make("ns", "controlled", uid, true);
  make("ns", "referenced-only", uid, false);
  make("ns", "someone-elses", "another-uid", true);
  make("other", "controlled-elsewhere", uid, true);

  // A local object with nothing but the UID is enough, because the query reads no other part of
  // the owner.
  kube::ConfigMap owner;
  owner.ObjectMeta.UID = uid;
  kube::ConfigMapList everywhere;
  ASSERT_TRUE(client_->GetOwnedResources(ctx_, &owner, &everywhere).has_value());
  std::vector<std::string> names;
  names.reserve(everywhere.Items.size());
  for (const auto& cm : everywhere.Items)
    names.push_back(cm.ObjectMeta.Namespace + "/" + cm.ObjectMeta.Name);
  // The order is checked as well: filtering must keep the order of the listing.
  EXPECT_THAT(names, ElementsAre("ns/controlled", "other/controlled-elsewhere"));

  kube::ClientListOptions in_ns{.Namespace = "ns"};
  kube::ConfigMapList local;
  ASSERT_TRUE(client_->GetOwnedResources(ctx_, &owner, &local, {&in_ns}).has_value());
  ASSERT_EQ(local.Items.size(), 1u);
  EXPECT_EQ(local.Items[0].ObjectMeta.Name, "controlled");
}

// The pattern is anchored to the path that lists config maps across all namespaces, which is the
// one requested when no option is given. The 403 must remain recognisable through the added
// prefix.
TEST_F(K8SClientSim, ListingFailureIsWrappedAndClassifiable) {
  control("POST", "/__sim/faults",
          R"({"method":"GET","path":"^/api/v1/configmaps$","count":1,"status":403})");
  kube::ConfigMap owner;
  kube::ConfigMapList list;
  auto r = client_->GetOwnedResources(ctx_, &owner, &list);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("listing objects: "));
  EXPECT_TRUE(kube::IsForbidden(r.error()));
}

// Making the REST client and reading discovery share one prefix, so the test holds whichever of
// the two notices that nothing answers.
TEST(K8SClientConstruction, UnreachableServerFailsBuildingTheCachingClient) {
  auto config = std::make_shared<kube::RestConfig>();
  config->host = "https://127.0.0.1:1";
  auto logger = support::Logger::New(2, support::Level::kInfo, support::NewJsonFormatter());
  auto c = NewK8SClient(support::Context::Background(), config, logger->AsEntry());
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Message(), StartsWith("create caching client: "));
}

// Calls newDynamicClient directly. Through NewK8SClient the same fault would already stop the
// object client's discovery, and the error would carry the caching client's prefix.
TEST(K8SClientConstruction, DynamicClientDiscoveryFailureIsWrapped) {
  auto sim = kubesim::KubeSim::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  auto config = std::make_shared<kube::RestConfig>();
  config->host = (*sim)->Server();
  config->ca_data = (*sim)->CaPem();
  config->bearer_token = (*sim)->Token();
  ASSERT_TRUE((*sim)
                  ->Control("POST", "/__sim/faults",
                            R"({"method":"GET","path":"^/api$","count":0,"status":503})")
                  .has_value());
  auto logger = support::Logger::New(2, support::Level::kInfo, support::NewJsonFormatter());
  auto dc = newDynamicClient(support::Context::Background(), config, logger->AsEntry());
  ASSERT_FALSE(dc.has_value());
  EXPECT_THAT(dc.error().Message(), StartsWith("create new dynamic rest mapper: "));
  // The 503 has to stay classifiable beneath the wrapping, so callers can tell an unavailable
  // server from a wrong configuration.
  EXPECT_TRUE(kube::IsServiceUnavailable(dc.error()));
}

}  // namespace
}  // namespace client
