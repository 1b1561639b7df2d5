/*
 * Pins the JSON text of the clusters records, what the decoder accepts, and how copies and
 * accessors behave. Two builders supply filled-in records to the encode, decode and copy tests;
 * each call builds a new one, so a test can change a copy and compare its source with a fresh
 * build. Encode tests compare exact text, so key order, omitted keys and escapes all count. Decode
 * tests read hand-written JSON and also feed encoder output back in. The tests share no mutable
 * state and can run in any order.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "kube/codec/codec.h"
#include "kube/meta/quantity.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"

namespace clusters::v1alpha1 {
namespace {

using ::testing::HasSubstr;

// 2024-05-01T10:00:00Z
const kube::Time kMay1 = kube::Time::FromUnix(1714557600);

// The three versions 1.4.0, 1.3.2 and 1.3.1 differ, so a mix-up between the spec version, the
// status version and the previous version changes the encoded text. Any new value set here must
// also be added to the expected JSON of the populated Extension case.
Extension populatedExtension() {
  Extension e;
  e.TypeMeta = {.Kind = "Extension", .APIVersion = "clusters.zelto.tessaly.com/v1alpha1"};
  e.ObjectMeta.Name = "metrics";
  e.ObjectMeta.Namespace = "zelto-system";
  e.ObjectMeta.Annotations = {{"observability-deps", "logs,traces"}};
  e.Spec.Version = "1.4.0";
  e.Spec.Name = "metrics";
  e.Spec.Objects = "---\nkind: Deployment\n";
  e.Spec.DeploymentStrategy.Type = "rolling";
  e.Spec.DeploymentStrategy.ProcessingTimeout = 600;
  // Travels as overlapTimePeriod, so this 30 becomes "overlapTimePeriod":30 in the expected text.
  e.Spec.DeploymentStrategy.RollbackMonitorPeriod = 30;
  // Enumerators are encoded as numbers: this one as 5, the state below as 4 and the health as 1.
  e.Status.Status = ResourceStatus_READY;
  e.Status.Version = "1.3.2";
  e.Status.State = EXTN_STATE_PROCESSED;
  e.Status.Health = EXTN_HEALTH_HEALTHY;
  e.Status.PreviousVersion = "1.3.1";
  e.Status.ApplicationStatus.Version = "1.3.2";
  ApplicationCondition ready;
  ready.Type = "Ready";
  ready.Status = "True";
  ready.LastTransitionTime = kMay1;
  ready.Message = "all <pods> ready";
  e.Status.ApplicationStatus.Conditions.push_back(ready);
  return e;
}

// TypeMeta stays unset, so the encoded Agent starts at metadata, without kind or apiVersion. The
// memory figures stay zero as well and are still expected in the output.
Agent populatedAgent() {
  Agent a;
  a.ObjectMeta.Name = "agent";
  a.Spec.Extensions = {"metrics", "logs"};
  a.Spec.Detach = true;
  a.Status.Status = ResourceStatus_READY;
  a.Status.Health = ResourceHealth_WARNING;
  a.Status.Metadata.KubeServerVersion = "v1.29.1";
  a.Status.Metadata.WorkerNodeCount = 3;
  a.Status.Metadata.CloudProvider = CLOUD_PROVIDER_AWS_EC2;
  a.Status.Metadata.KubernetesProvider.Type = KUBERNETES_PROVIDER_EKS;
  // An optional record: when absent, its lastUpdate key is left out instead of being written as
  // null.
  a.Status.Metadata.LastUpdate = AgentTimestamp{.Seconds = 1714557600, .Nanos = 5};
  // The quantity keeps the form it was parsed from: it is encoded as "1500m", not as 1.5.
  a.Status.Metadata.CPU.Requested = kube::MustParse("1500m");
  a.Status.Metadata.CPU.Units = "cores";
  a.Status.Metadata.DefaultStorageClasses = {"gp3"};
  a.Status.ClusterHealth.ETCDHealth = {
      ComponentHealth{.Name = "etcd-0", .Health = ResourceHealth_HEALTHY}};
  // "b" goes in before "a", so the expected a-then-b output shows that conditions are written in
  // key order and not in order of insertion.
  a.Status.Conditions["b"] = ApplicationCondition{.Type = "B", .Status = "False"};
  a.Status.Conditions["a"] = ApplicationCondition{.Type = "A", .Status = "True"};
  return a;
}

// Holds text on both sides, so records of different types fit in one table; each is encoded while
// the table is being built.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
};

TEST(ClustersEncode, WritesTheWireForm) {
  // Keys fall into two groups when their value is zero. Required ones stay, such as version, name
  // and objects in a spec; optional ones vanish, such as processingTimeout, overlapTimePeriod and
  // the numeric status fields. Nested records are written even when empty, which is why a zero
  // Extension still has applicationStatus. Moving a field from one group to the other changes the
  // wire form and fails a case here.
  const std::vector<EncodeCase> cases = {
      {"zero Extension: no type meta, zero metadata, required spec keys, nested application status",
       kube::Encode(Extension{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"version":"","name":"","objects":"",)"
       R"("deploymentStrategy":{"type":""}},"status":{"applicationStatus":{"version":""}}})"},
      {"populated Extension", kube::Encode(populatedExtension()),
       R"({"kind":"Extension","apiVersion":"clusters.zelto.tessaly.com/v1alpha1",)"
       R"("metadata":{"name":"metrics","namespace":"zelto-system","creationTimestamp":null,)"
       R"("annotations":{"observability-deps":"logs,traces"}},)"
       R"("spec":{"version":"1.4.0","name":"metrics","objects":"---\nkind: Deployment\n",)"
       R"("deploymentStrategy":{"type":"rolling","processingTimeout":600,"overlapTimePeriod":30}},)"
       R"("status":{"status":5,"version":"1.3.2","state":4,"health":1,"previousVersion":"1.3.1",)"
       R"("applicationStatus":{"version":"1.3.2","conditions":[{"type":"Ready","status":"True",)"
       R"("lastTransitionTime":"2024-05-01T10:00:00Z","message":"all \u003cpods\u003e ready"}]}}})"},
      {"ExtensionResourceOwner keeps metadata last and writes empty spec and status",
       [] {
         // A lambda is used because the type meta is assigned after construction, and the table
         // entry needs a single expression.
         ExtensionResourceOwner o;
         o.TypeMeta = {.Kind = "ExtensionResourceOwner",
                       .APIVersion = "clusters.zelto.tessaly.com/v1alpha1"};
         return kube::Encode(o);
       }(),
       R"({"kind":"ExtensionResourceOwner","apiVersion":"clusters.zelto.tessaly.com/v1alpha1",)"
       R"("spec":{},"status":{},"metadata":{"creationTimestamp":null}})"},
      {"rollback period under its historical key",
       kube::Encode(DeploymentStrategy{.Type = "t", .RollbackMonitorPeriod = 30}),
       R"({"type":"t","overlapTimePeriod":30})"},
      {"zero rollback period left out", kube::Encode(DeploymentStrategy{.Type = "t"}),
       R"({"type":"t"})"},
      {"zero quantities are still written", kube::Encode(ResourceAllocation{}),
       R"({"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"0"})"},
      {"zero timestamp writes both members", kube::Encode(AgentTimestamp{}),
       R"({"seconds":0,"nanos":0})"},
      {"absent lastUpdate is left out, records are not", kube::Encode(ClusterMetadata{}),
       R"({"kubernetesProvider":{},)"
       R"("clusterCPU":{"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"0"},)"
       R"("clusterMemory":{"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"0"}})"},
      {"absent health timestamp is left out", kube::Encode(AggregatedClusterHealth{}),
       R"({"schedulerHealth":{"name":""},"controllerManagerHealth":{"name":""}})"},
      {"present zero health timestamp is written",
       kube::Encode(AggregatedClusterHealth{.Timestamp = AgentTimestamp{}}),
       R"({"schedulerHealth":{"name":""},"controllerManagerHealth":{"name":""},)"
       R"("timestamp":{"seconds":0,"nanos":0}})"},
      {"condition without transition time writes null", kube::Encode(ApplicationCondition{}),
       R"({"type":"","status":"","lastTransitionTime":null})"},
      {"list with absent items writes null", kube::Encode(ExtensionList{}),
       R"({"metadata":{},"items":null})"},
      {"list with empty items writes an empty array",
       [] {
         // Items is optional: emplace() makes it present but empty, which encodes as [], while the
         // untouched list in the case above encodes as null.
         AgentList l;
         l.Items.emplace();
         return kube::Encode(l);
       }(),
       R"({"metadata":{},"items":[]})"},
      {"populated Agent: cluster facts under status.metadata, conditions in key order",
       kube::Encode(populatedAgent()),
       R"({"metadata":{"name":"agent","creationTimestamp":null},)"
       R"("spec":{"extensions":["metrics","logs"],"detach":true},)"
       R"("status":{"status":5,"health":2,"metadata":{"kubeServerVersion":"v1.29.1","workerNodeCount":3,)"
       R"("cloudProvider":2,"kubernetesProvider":{"type":1},"lastUpdate":{"seconds":1714557600,"nanos":5},)"
       R"("clusterCPU":{"requests":"1500m","allocatable":"0","allocatedPercentage":"0","units":"cores","capacity":"0"},)"
       R"("clusterMemory":{"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"0"},)"
       R"("defaultStorageClasses":["gp3"]},)"
       R"("clusterHealth":{"etcdHealth":[{"name":"etcd-0","health":1}],"schedulerHealth":{"name":""},)"
       R"("controllerManagerHealth":{"name":""}},)"
       R"("conditions":{"a":{"type":"A","status":"True","lastTransitionTime":null},)"
       R"("b":{"type":"B","status":"False","lastTransitionTime":null}}}})"},
  };
  // A mismatch does not stop the loop, so one run reports each differing case under its name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Absent, null and wrongly capitalised keys all leave the state at its zero value, because keys
// match by exact case and unknown ones are skipped. A number with no enumerator, such as 9, is
// kept as it is.
TEST(ClustersDecode, ExtensionStatusState) {
  struct Case {
    std::string name;
    std::string json;
    // A plain integer, so that a case can expect 9, which has no enumerator.
    int32_t want_state;
  };
  const std::vector<Case> cases = {
      {"no status key", R"({"metadata":{"name":"x"},"spec":{"version":"1"}})",
       EXTN_STATE_UNSPECIFIED},
      {"processed", R"({"status":{"state":4}})", EXTN_STATE_PROCESSED},
      {"value outside the named ones is carried", R"({"status":{"state":9}})", 9},
      {"capital key is not the state", R"({"status":{"State":4}})", EXTN_STATE_UNSPECIFIED},
      {"null state", R"({"status":{"state":null}})", EXTN_STATE_UNSPECIFIED},
      {"unknown keys ignored", R"({"status":{"state":2,"extra":[1,2]},"other":{}})",
       EXTN_STATE_ROLLED_BACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = kube::Decode<Extension>(c.json);
    // Stops before the value is read below, and prints the decoder's message if there is one.
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ(static_cast<int32_t>(e->Status.State), c.want_state);
  }
}

// Nothing is coerced: a quoted "4", the fraction 4.5 and a number for a string field all fail.
// 2147483648 is one more than the largest 32-bit signed value, so it is rejected and not wrapped
// to a negative state.
TEST(ClustersDecode, WrongTypesFailTheWholeDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"status":{"state":"4"}})", "state"},
      {R"({"status":{"state":2147483648}})", "state"},
      {R"({"status":{"state":4.5}})", "state"},
      {R"({"spec":{"version":1}})", "version"},
      {R"({"metadata":{"annotations":["a"]}})", "annotations"},
      {R"({"status":{"applicationStatus":{"conditions":{}}}})", "conditions"},
      {R"({"spec":{"deploymentStrategy":{"overlapTimePeriod":"30s"}}})", "overlapTimePeriod"},
      {R"([])", ""},
  };
  for (const auto& [json, key] : cases) {
    SCOPED_TRACE(json);
    auto e = kube::Decode<Extension>(json);
    ASSERT_FALSE(e.has_value());
    // The message has to contain the offending key. For the top-level array the key is empty,
    // which any text contains, so that case checks the failure alone.
    EXPECT_THAT(e.error().Message(), HasSubstr(key));
  }
}

// The member's own name is just an unknown key to the decoder: it is ignored without an error and
// the period stays 0. Renaming the wire key to match the member would lose the value in stored
// objects.
TEST(ClustersDecode, RollbackPeriodIsReadOnlyUnderItsWireKey) {
  auto d = kube::Decode<DeploymentStrategy>(R"({"type":"t","rollbackMonitorPeriod":7})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->RollbackMonitorPeriod, 0);
  d = kube::Decode<DeploymentStrategy>(R"({"type":"t","overlapTimePeriod":7})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->RollbackMonitorPeriod, 7);
}

// Compares whole records, so a field that is encoded but not decoded, or the reverse, shows up
// once a builder sets it.
TEST(ClustersDecode, RoundTripsPopulatedKinds) {
  const Extension e = populatedExtension();
  auto back = kube::Decode<Extension>(kube::Encode(e));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, e);

  // Adds what an Extension lacks: a map of conditions, quantities, an optional timestamp and lists
  // of strings.
  const Agent a = populatedAgent();
  auto agent = kube::Decode<Agent>(kube::Encode(a));
  ASSERT_TRUE(agent.has_value()) << agent.error().Message();
  EXPECT_EQ(*agent, a);

  ExtensionList list;
  list.ListMeta.Continue = "token";
  // A zero Extension follows the filled one, so values carried over from one item to the next
  // would break the comparison.
  list.Items = std::vector<Extension>{e, Extension{}};
  auto list_back = kube::Decode<ExtensionList>(kube::Encode(list));
  ASSERT_TRUE(list_back.has_value()) << list_back.error().Message();
  EXPECT_EQ(*list_back, list);
}

// Null and [] must stay distinct when read, since the encoder writes them differently; folding one
// into the other would change a list on its way through.
TEST(ClustersDecode, NullItemsStayAbsent) {
  auto l = kube::Decode<ExtensionList>(R"({"items":null})");
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->Items.has_value());
  l = kube::Decode<ExtensionList>(R"({"items":[]})");
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->Items.has_value());
  EXPECT_TRUE(l->Items->empty());
}

// Changes the copies in their nested containers, then compares the sources with fresh builds; a
// map, list or optional shared with the source would show the change.
TEST(ClustersDeepCopy, CopiesShareNothing) {
  const Extension source = populatedExtension();

  std::unique_ptr<Extension> copy = source.DeepCopy();
  copy->ObjectMeta.Annotations["zelto.tessaly.com/lastApplied"] = "2024-05-01T10:00:00Z";
  copy->Status.ApplicationStatus.Conditions.push_back(ApplicationCondition{.Type = "Degraded"});
  // Edits an element that came from the source, not the one just appended, so sharing of single
  // elements would be noticed too.
  copy->Status.ApplicationStatus.Conditions[0].Message = "changed";
  EXPECT_EQ(source, populatedExtension());

  Extension into;
  source.DeepCopyInto(into);
  EXPECT_EQ(into, source);

  // The generic copy keeps the dynamic type and every member.
  std::unique_ptr<kube::Object> object = source.DeepCopyObject();
  // The copy arrives as a base pointer; the cast succeeds only if the object behind it is a full
  // Extension and not a sliced base.
  auto* as_extension = dynamic_cast<Extension*>(object.get());
  ASSERT_NE(as_extension, nullptr);
  EXPECT_EQ(*as_extension, source);

  const Agent agent = populatedAgent();
  std::unique_ptr<Agent> agent_copy = agent.DeepCopy();
  agent_copy->Status.Conditions.erase("a");
  // Writes through the optional, which the builder has filled; with an absent LastUpdate this
  // access would be invalid.
  agent_copy->Status.Metadata.LastUpdate->Nanos = 99;
  // Negates in place, so a quantity sharing its storage with the source would turn the source
  // negative.
  agent_copy->Status.Metadata.CPU.Requested.Neg();
  agent_copy->Spec.Extensions.clear();
  EXPECT_EQ(agent, populatedAgent());
  // Checks the text form as well, which record equality alone need not cover.
  EXPECT_EQ(agent.Status.Metadata.CPU.Requested.String(), "1500m");
}

// The free functions take pointers and map null to null, so callers can copy an optional record
// without testing it first.
TEST(ClustersDeepCopy, AbsentStaysAbsent) {
  const ExtensionSpec* no_spec = nullptr;
  EXPECT_EQ(kube::DeepCopy(no_spec), nullptr);
  const Extension* no_extension = nullptr;
  EXPECT_EQ(kube::DeepCopyObject(no_extension), nullptr);

  // A field-less record copies as a present empty record.
  ExtensionResourceOwnerSpec owner_spec;
  // With no fields to compare, being non-null is all that tells a present record from an absent
  // one.
  EXPECT_NE(owner_spec.DeepCopy(), nullptr);
}

// Calls go through base references and the results are read from the concrete members, which shows
// that the accessors work on the embedded records themselves.
TEST(ClustersObject, AccessorsReachTheEmbeddedRecords) {
  Extension e;
  kube::MetaObject& object = e;
  // TypeMeta is still empty here, so the name comes from the C++ type and not from the Kind field.
  EXPECT_EQ(object.KindName(), "Extension");

  // Group and version are joined with a slash into APIVersion; reading the kind back below splits
  // them again.
  object.SetGroupVersionKind({"clusters.zelto.tessaly.com", "v1alpha1", "Extension"});
  EXPECT_EQ(e.TypeMeta.APIVersion, "clusters.zelto.tessaly.com/v1alpha1");
  EXPECT_EQ(e.TypeMeta.Kind, "Extension");
  EXPECT_EQ(object.GroupVersionKind(),
            (kube::GroupVersionKind{"clusters.zelto.tessaly.com", "v1alpha1", "Extension"}));

  object.SetName("metrics");
  object.SetAnnotations({{"k", "v"}});
  EXPECT_EQ(e.ObjectMeta.Name, "metrics");
  EXPECT_EQ(e.ObjectMeta.Annotations.at("k"), "v");

  ExtensionResourceOwnerList list;
  kube::ListObject& list_object = list;
  EXPECT_EQ(list_object.KindName(), "ExtensionResourceOwnerList");
  list_object.SetContinue("next");
  list_object.SetRemainingItemCount(4);
  EXPECT_EQ(list.ListMeta.Continue, "next");
  EXPECT_EQ(list.ListMeta.RemainingItemCount, 4);
  // A list that was never given items counts as zero.
  EXPECT_EQ(list_object.ItemCount(), 0u);
}

}  // namespace
}  // namespace clusters::v1alpha1
