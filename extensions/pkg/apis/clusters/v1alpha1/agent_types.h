// Agent: the in-cluster agent, its extensions and the facts it reports about its cluster.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/pkg/apis/clusters/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/quantity.h"
#include "kube/meta/types.h"

namespace clusters::v1alpha1 {

// CLOUD_PROVIDER_NONE is a statement of its own, distinct from the default 0, which says the
// provider is not known. The numbers are not shared with KubernetesProviderType: OpenShift is 6
// here and 4 there, so a value must not be cast from one enum to the other. The fixed int32_t base
// lets a field hold a number outside this list without undefined behaviour.
enum CloudProviderClusterMetadata : int32_t {
  CLOUD_PROVIDER_UNKNOWN = 0,
  CLOUD_PROVIDER_NONE = 1,
  CLOUD_PROVIDER_AWS_EC2 = 2,
  CLOUD_PROVIDER_GCP_GCE = 3,
  CLOUD_PROVIDER_AZURE_COMPUTE = 4,
  CLOUD_PROVIDER_KORVEN_HALDOR = 5,
  CLOUD_PROVIDER_OPENSHIFT = 6,
};

// The Kubernetes distribution a cluster runs. Only the number travels; the names are ours.
enum KubernetesProviderType : int32_t {
  KUBERNETES_PROVIDER_UNSPECIFIED = 0,
  KUBERNETES_PROVIDER_EKS = 1,
  KUBERNETES_PROVIDER_GKE = 2,
  KUBERNETES_PROVIDER_AKS = 3,
  KUBERNETES_PROVIDER_OPENSHIFT = 4,
  KUBERNETES_PROVIDER_UPSTREAM = 5,
};

// What is asked of the agent; AgentStatus holds what is reported back. In this record and those
// below, the json list decides which members are encoded and under which key, while the defaulted
// operator== compares every member. A member added without a json entry would therefore count in
// comparisons but be lost on a round trip.
struct AgentSpec : kube::Copyable<AgentSpec> {
  std::vector<std::string> Extensions;
  std::string Namespace;
  // With omitEmpty, false is left out of the output, so a reader cannot tell an explicit false
  // from a value never given.
  bool Detach = false;

  static constexpr auto json = kube::fields(
      kube::field("extensions", &AgentSpec::Extensions, kube::omitEmpty),
      kube::field("namespace", &AgentSpec::Namespace, kube::omitEmpty),
      kube::field("detach", &AgentSpec::Detach, kube::omitEmpty));
  bool operator==(const AgentSpec&) const = default;
};

// A point in time as the agent reports it: whole seconds and nanoseconds, both always written.
struct AgentTimestamp : kube::Copyable<AgentTimestamp> {
  int64_t Seconds = 0;
  // Nothing here carries an excess over into Seconds, and equality goes member by member: 1 second
  // plus 1000000000 nanoseconds does not equal 2 seconds plus 0.
  int32_t Nanos = 0;

  static constexpr auto json = kube::fields(kube::field("seconds", &AgentTimestamp::Seconds),
                                            kube::field("nanos", &AgentTimestamp::Nanos));
  bool operator==(const AgentTimestamp&) const = default;
};

// An unspecified type is left out when encoded, so a record may carry a version alone.
struct KubernetesProvider : kube::Copyable<KubernetesProvider> {
  KubernetesProviderType Type = KUBERNETES_PROVIDER_UNSPECIFIED;
  std::string Version;

  static constexpr auto json = kube::fields(
      kube::field("type", &KubernetesProvider::Type, kube::omitEmpty),
      kube::field("version", &KubernetesProvider::Version, kube::omitEmpty));
  bool operator==(const KubernetesProvider&) const = default;
};

// One resource's figures, used for both CPU and memory in ClusterMetadata. Nothing here computes
// or checks one figure against another, so whoever fills the record must keep the percentage in
// step with the quantities.
struct ResourceAllocation : kube::Copyable<ResourceAllocation> {
  kube::Quantity Requested;
  kube::Quantity Allocatable;
  kube::Quantity AllocatedPercentage;
  std::string Units;
  kube::Quantity Capacity;

  // The key for Requested is "requests", unlike the member's name. The first four keys have no
  // omitEmpty and are written even when nothing was measured; only capacity is marked as optional.
  static constexpr auto json = kube::fields(
      kube::field("requests", &ResourceAllocation::Requested),
      kube::field("allocatable", &ResourceAllocation::Allocatable),
      kube::field("allocatedPercentage", &ResourceAllocation::AllocatedPercentage),
      kube::field("units", &ResourceAllocation::Units),
      kube::field("capacity", &ResourceAllocation::Capacity, kube::omitEmpty));
  bool operator==(const ResourceAllocation&) const = default;
};

struct ClusterMetadata : kube::Copyable<ClusterMetadata> {
  std::string KubeServerVersion;
  // This count and those below are dropped from the output at 0, so "none" and "not reported" look
  // alike to a reader. With 3 workers and 0 masters, only workerNodeCount appears.
  int64_t MasterNodeCount = 0;
  int64_t WorkerNodeCount = 0;
  int64_t NamespacesCount = 0;
  int64_t PodCount = 0;
  int64_t VcpuCount = 0;
  int64_t PhysicalMemory = 0;
  std::string Region;
  CloudProviderClusterMetadata CloudProvider = CLOUD_PROVIDER_UNKNOWN;
  // The type is qualified because the member has the same name, which would otherwise hide or
  // change the meaning of the type's name inside this struct.
  v1alpha1::KubernetesProvider KubernetesProvider;
  // Optional, so that "never updated" stays distinct from a timestamp of 0 seconds and 0
  // nanoseconds.
  std::optional<AgentTimestamp> LastUpdate;
  ResourceAllocation CPU;
  ResourceAllocation Memory;
  std::vector<std::string> DefaultStorageClasses;

  // CPU and Memory travel as "clusterCPU" and "clusterMemory"; renaming a key would make data
  // already written under it unreadable, whereas a member can be renamed freely along with its
  // pointer here.
  static constexpr auto json = kube::fields(
      kube::field("kubeServerVersion", &ClusterMetadata::KubeServerVersion, kube::omitEmpty),
      kube::field("masterNodeCount", &ClusterMetadata::MasterNodeCount, kube::omitEmpty),
      kube::field("workerNodeCount", &ClusterMetadata::WorkerNodeCount, kube::omitEmpty),
      kube::field("namespacesCount", &ClusterMetadata::NamespacesCount, kube::omitEmpty),
      kube::field("podCount", &ClusterMetadata::PodCount, kube::omitEmpty),
      kube::field("vcpuCount", &ClusterMetadata::VcpuCount, kube::omitEmpty),
      kube::field("physicalMemory", &ClusterMetadata::PhysicalMemory, kube::omitEmpty),
      kube::field("region", &ClusterMetadata::Region, kube::omitEmpty),
      kube::field("cloudProvider", &ClusterMetadata::CloudProvider, kube::omitEmpty),
      kube::field("kubernetesProvider", &ClusterMetadata::KubernetesProvider, kube::omitEmpty),
      kube::field("lastUpdate", &ClusterMetadata::LastUpdate, kube::omitEmpty),
      kube::field("clusterCPU", &ClusterMetadata::CPU, kube::omitEmpty),
      kube::field("clusterMemory", &ClusterMetadata::Memory, kube::omitEmpty),
      kube::field("defaultStorageClasses", &ClusterMetadata::DefaultStorageClasses,
                  kube::omitEmpty));
  bool operator==(const ClusterMetadata&) const = default;
};

// Name is written even when empty, while an unspecified health is left out: an entry with just a
// name means that no health was given, not that the component is healthy.
struct ComponentHealth : kube::Copyable<ComponentHealth> {
  std::string Name;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string Message;

  static constexpr auto json = kube::fields(
      kube::field("name", &ComponentHealth::Name),
      kube::field("health", &ComponentHealth::Health, kube::omitEmpty),
      kube::field("message", &ComponentHealth::Message, kube::omitEmpty));
  bool operator==(const ComponentHealth&) const = default;
};

// etcd has a list, as it can run as several members, while the scheduler and the controller
// manager have one entry each. No overall verdict is derived here; Message is free text set by the
// producer.
struct AggregatedClusterHealth : kube::Copyable<AggregatedClusterHealth> {
  std::string Message;
  std::vector<ComponentHealth> ETCDHealth;
  ComponentHealth SchedulerHealth;
  ComponentHealth ControllerManagerHealth;
  std::optional<AgentTimestamp> Timestamp;

  static constexpr auto json = kube::fields(
      kube::field("message", &AggregatedClusterHealth::Message, kube::omitEmpty),
      kube::field("etcdHealth", &AggregatedClusterHealth::ETCDHealth, kube::omitEmpty),
      kube::field("schedulerHealth", &AggregatedClusterHealth::SchedulerHealth, kube::omitEmpty),
      kube::field("controllerManagerHealth", &AggregatedClusterHealth::ControllerManagerHealth,
                  kube::omitEmpty),
      kube::field("timestamp", &AggregatedClusterHealth::Timestamp, kube::omitEmpty));
  bool operator==(const AggregatedClusterHealth&) const = default;
};

// Status is the lifecycle step and Health the condition in that step, so the two vary
// independently. Both default to 0 and are then left out when encoded.
struct AgentStatus : kube::Copyable<AgentStatus> {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string DeploymentLink;
  ClusterMetadata Metadata;  // facts about the cluster, not the object's own metadata
  std::vector<std::string> Extensions;
  AggregatedClusterHealth ClusterHealth;
  // The map holds one condition per key and iterates in key order, whatever the order of
  // insertion. Nothing here ties the key to the condition's own Type, so the writer must keep them
  // consistent.
  std::map<std::string, ApplicationCondition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("status", &AgentStatus::Status, kube::omitEmpty),
      kube::field("health", &AgentStatus::Health, kube::omitEmpty),
      kube::field("deploymentLink", &AgentStatus::DeploymentLink, kube::omitEmpty),
      kube::field("metadata", &AgentStatus::Metadata, kube::omitEmpty),
      kube::field("extensions", &AgentStatus::Extensions, kube::omitEmpty),
      kube::field("clusterHealth", &AgentStatus::ClusterHealth, kube::omitEmpty),
      kube::field("conditions", &AgentStatus::Conditions, kube::omitEmpty));
  bool operator==(const AgentStatus&) const = default;
};

// TypeMeta is inlined, so its fields sit at the top level of the object and not under a key. The
// object's own metadata is at "metadata", and the cluster facts are at "status.metadata".
struct Agent : kube::Kind<Agent> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  AgentSpec Spec;
  AgentStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&Agent::TypeMeta), kube::field("metadata", &Agent::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Agent::Spec, kube::omitEmpty),
      kube::field("status", &Agent::Status, kube::omitEmpty));
  bool operator==(const Agent&) const = default;
};

struct AgentList : kube::ListKind<AgentList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The optional keeps an unset list apart from an empty one. The key has no omitEmpty, so it is
  // not dropped in either case.
  std::optional<std::vector<Agent>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&AgentList::TypeMeta),
      kube::field("metadata", &AgentList::ListMeta, kube::omitEmpty),
      kube::field("items", &AgentList::Items));
  bool operator==(const AgentList&) const = default;
};

}  // namespace clusters::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(clusters::v1alpha1::Agent);
// A kind declared this way also needs its KUBE_CODEC_INSTANTIATE line in register.cpp, or code
// that uses its codec has no compiled copy to link to.
KUBE_CODEC_EXTERN(clusters::v1alpha1::AgentList);
