/*
 * Checks that registering the two API groups gives a scheme the expected kinds, in the expected
 * order, and that it stops at the first failure. Expected lists are built from base names plus the
 * meta kinds, which are read from a scratch scheme instead of being spelled out. Most tests use a
 * fresh scheme of their own; one works on the process-wide scheme, and what it registers there
 * stays for the rest of the run.
 */
#include "pkg/apis/apis.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "kube/core/scheme.h"
#include "kube/meta/scheme.h"
#include "kube/meta/types.h"

namespace apis {
namespace {

using ::testing::ElementsAreArray;

const kube::GroupVersion kClusters{"clusters.zelto.tessaly.com", "v1alpha1"};
const kube::GroupVersion kIntents{"intents.zelto.tessaly.com", "v1alpha1"};

std::vector<std::string> kindNames(const std::vector<kube::GroupVersionKind>& gvks) {
  std::vector<std::string> out;
  for (const auto& gvk : gvks) out.push_back(gvk.Kind);
  return out;
}

// The meta kinds a group version gets, in the order the scheme registers them.
std::vector<std::string> metaKinds(const kube::GroupVersion& gv) {
  // A scheme of its own keeps the meta kinds apart from any others and leaves the scheme under
  // test untouched.
  kube::Scheme scratch;
  EXPECT_TRUE(scratch.AddMetaKinds(gv).has_value());
  return kindNames(scratch.KnownKinds(gv));
}

// The kinds a group version holds after registration: the first pair, then the meta kinds (added
// with it), then the remaining pairs in order.
std::vector<std::string> expectedKinds(const kube::GroupVersion& gv,
                                       const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& k : kinds) {
    out.push_back(k);
    out.push_back(k + "List");
    // True just once, after the first pair, since the size only grows from there. For the clusters
    // group the result is Agent, AgentList, the meta kinds, Extension, ExtensionList and so on; an
    // empty `kinds` would give an empty list without meta kinds.
    if (out.size() == 2) {
      for (auto& m : metaKinds(gv)) out.push_back(m);
    }
  }
  return out;
}

// Order matters in both lists, because they are compared element by element with the registration
// order. Only base names belong here; expectedKinds adds each List kind.
const std::vector<std::string> kClustersKinds = {"Agent", "Extension", "ExtensionResourceOwner"};

const std::vector<std::string> kIntentsKinds = {
    "ClusterPolicy",
    "CustomRole",
    "DataProtection",
    "DataProtectionAction",
    "DetachConfig",
    "ExtensionConfig",
    "FluxcdContinuousDelivery",
    "FluxcdHelm",
    "GenericPolicy",
    "Inspect",
    "LogUpload",
    "ManagedGitRepository",
    "ManagedHelmRelease",
    "ManagedHelmRepository",
    "ManagedImagePolicy",
    "ManagedKustomization",
    "ManagedNamespace",
    "ManagedNetworkPolicy",
    "ManagedPackageInstall",
    "ManagedPackageRepository",
    "ManagedSecret",
    "ManagedSecretExport",
    "NamespaceAccessPolicy",
    "NamespaceQuotaPolicy",
    "OpaPolicy",
    "PolicyDefinition",
    "RemoteResourceAction",
    "SampleCounter",
    "SampleTrackerCleanup",
    "Schedule",
    "Setting",
    "SyncConfiguration",
};

TEST(AddToScheme, RegistersBothGroupsInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(kube::AddBuiltinKinds(scheme).has_value());
  // Copied before the groups are added, so the check below can show that they were appended and
  // the earlier versions kept their places.
  const std::vector<kube::GroupVersion> builtin_versions = scheme.AllGroupVersions();

  auto r = AddToScheme(scheme);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  EXPECT_THAT(kindNames(scheme.KnownKinds(kClusters)),
              ElementsAreArray(expectedKinds(kClusters, kClustersKinds)));
  EXPECT_THAT(kindNames(scheme.KnownKinds(kIntents)),
              ElementsAreArray(expectedKinds(kIntents, kIntentsKinds)));
  EXPECT_EQ(kIntentsKinds.size(), 32u);

  // Clusters first, then intents, after whatever was there.
  std::vector<kube::GroupVersion> want_versions = builtin_versions;
  want_versions.push_back(kClusters);
  want_versions.push_back(kIntents);
  EXPECT_EQ(scheme.AllGroupVersions(), want_versions);

  for (const auto& gv : {kClusters, kIntents}) {
    // WatchEvent stands in neither list of names, so finding it in both groups shows that the meta
    // kinds were added to each.
    EXPECT_TRUE(scheme.Recognizes(gv.WithKind("WatchEvent"))) << gv.String();
  }
}

TEST(AddToScheme, ExtensionIsAKindOfTheClustersGroupOnly) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());

  EXPECT_FALSE(scheme.Recognizes(kIntents.WithKind("Extension")));
  // Asking for an unregistered kind yields an error that IsNotRegisteredError can tell apart, not
  // an empty object.
  auto none = scheme.New(kIntents.WithKind("Extension"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(kube::IsNotRegisteredError(none.error()));

  // The clusters kind decodes through the scheme into its record.
  auto object = scheme.Decode(
      R"({"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",)"
      R"("metadata":{"name":"metrics"},"spec":{"version":"2.0.0"},"status":{"state":4}})");
  ASSERT_TRUE(object.has_value()) << object.error().Message();
  // Decode hands back a general object, and the cast gives null unless the scheme built the
  // concrete record. The pointer is borrowed: `object` still owns the record and must outlive it.
  auto* extension = dynamic_cast<clusters::v1alpha1::Extension*>(object->get());
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->ObjectMeta.Name, "metrics");
  EXPECT_EQ(extension->Spec.Version, "2.0.0");
  EXPECT_EQ(extension->Status.State, clusters::v1alpha1::EXTN_STATE_PROCESSED);

  // The opposite direction: from a record's C++ type back to the one kind it is registered under.
  auto kind = scheme.ObjectKinds(clusters::v1alpha1::Extension{});
  ASSERT_TRUE(kind.has_value()) << kind.error().Message();
  EXPECT_EQ(*kind, kClusters.WithKind("Extension"));
}

TEST(AddToScheme, ApplyingTwiceSucceedsAndChangesNothing) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // A copy, not a reference into the scheme; otherwise the comparison after the second call would
  // hold trivially.
  const auto before = scheme.AllKinds();
  auto again = AddToScheme(scheme);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(scheme.AllKinds(), before);
}

TEST(AddToScheme, WorksOnTheProcessScheme) {
  // This scheme is shared by the whole process, so an earlier registration may already be in
  // place; that is harmless because applying the groups again succeeds.
  ASSERT_TRUE(AddToScheme(kube::ProcessScheme()).has_value());
  EXPECT_TRUE(kube::ProcessScheme().Recognizes(kClusters.WithKind("ExtensionList")));
  EXPECT_TRUE(kube::ProcessScheme().Recognizes(kIntents.WithKind("SettingList")));
  // Pod belongs to neither group added here, so it shows that the process scheme carries the
  // built-in kinds too.
  EXPECT_TRUE(kube::ProcessScheme().Recognizes({"", "v1", "Pod"}));
}

TEST(AddToScheme, FirstErrorStopsTheRest) {
  // "Agent" already taken by another record: the clusters group fails on its first entry and the
  // intents group is never applied.
  kube::Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypeWithName<kube::Status>(kClusters.WithKind("Agent")).has_value());
  auto r = AddToScheme(scheme);
  ASSERT_FALSE(r.has_value());
  // Extension comes after Agent in the same group, so its absence shows that the group's own
  // remaining entries were skipped as well.
  EXPECT_FALSE(scheme.Recognizes(kClusters.WithKind("Extension")));
  EXPECT_TRUE(scheme.KnownKinds(kIntents).empty());
}

TEST(SchemeBuilder, GroupBuildersHoldTheirEntries) {
  EXPECT_EQ(clusters::v1alpha1::SchemeBuilder().GroupVersion(), kClusters);
  // One function per base kind, not per registered name: three entries stand for six kinds, as
  // each also brings its List. A kind added to a group needs both this count and the name list
  // above updated.
  EXPECT_EQ(clusters::v1alpha1::SchemeBuilder().Funcs().size(), 3u);
  EXPECT_EQ(intents::v1alpha1::SchemeBuilder().GroupVersion(), kIntents);
  EXPECT_EQ(intents::v1alpha1::SchemeBuilder().Funcs().size(), 32u);
  EXPECT_EQ(AddToSchemes().size(), 2u);
}

}  // namespace
}  // namespace apis
