// apps/v1 Deployment: the workload kind whose pods an extension usually runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/core/pod.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"

namespace kube {

// Metadata and spec without a status, because a template describes pods that do not exist yet.
struct PodTemplateSpec : Copyable<PodTemplateSpec> {
  // The type is written kube::ObjectMeta because the member takes the same name; an unqualified
  // use would make the name change meaning inside the class, which C++ forbids.
  kube::ObjectMeta ObjectMeta;
  PodSpec Spec;

  // The initializer of a static constexpr member sees only what is declared above it, so this
  // table must stay below the members whose addresses it takes.
  static constexpr auto json = fields(field("metadata", &PodTemplateSpec::ObjectMeta, omitEmpty),
                                      field("spec", &PodTemplateSpec::Spec, omitEmpty));
  bool operator==(const PodTemplateSpec&) const = default;
};

struct DeploymentSpec : Copyable<DeploymentSpec> {
  // Unset and 0 are different values: 0 asks for no pods, while an unset count lets the server
  // fill in its default of 1.
  std::optional<int32_t> Replicas;
  std::optional<LabelSelector> Selector;
  PodTemplateSpec Template;
  std::optional<RawExtension> Strategy;  // kept as a record on the wire, written back unchanged
  // A plain integer has no unset state, so an absent key and a sent 0 look alike here, unlike the
  // optional counts nearby.
  int32_t MinReadySeconds = 0;
  std::optional<int32_t> RevisionHistoryLimit;
  bool Paused = false;
  std::optional<int32_t> ProgressDeadlineSeconds;

  // Selector and template carry no omitEmpty, so their keys are written even when blank; the other
  // keys drop out when empty.
  static constexpr auto json = fields(
      field("replicas", &DeploymentSpec::Replicas, omitEmpty),
      field("selector", &DeploymentSpec::Selector), field("template", &DeploymentSpec::Template),
      field("strategy", &DeploymentSpec::Strategy, omitEmpty),
      field("minReadySeconds", &DeploymentSpec::MinReadySeconds, omitEmpty),
      field("revisionHistoryLimit", &DeploymentSpec::RevisionHistoryLimit, omitEmpty),
      field("paused", &DeploymentSpec::Paused, omitEmpty),
      field("progressDeadlineSeconds", &DeploymentSpec::ProgressDeadlineSeconds, omitEmpty));
  // Defaulted equality takes in each member, so a new member counts at once, even if it was
  // forgotten in the json table.
  bool operator==(const DeploymentSpec&) const = default;
};

struct DeploymentCondition {
  std::string Type;
  // Text rather than a bool, since a condition may be "True", "False" or "Unknown".
  std::string Status;
  Time LastUpdateTime;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;

  static constexpr auto json = fields(
      field("type", &DeploymentCondition::Type), field("status", &DeploymentCondition::Status),
      field("lastUpdateTime", &DeploymentCondition::LastUpdateTime, omitEmpty),
      field("lastTransitionTime", &DeploymentCondition::LastTransitionTime, omitEmpty),
      field("reason", &DeploymentCondition::Reason, omitEmpty),
      field("message", &DeploymentCondition::Message, omitEmpty));
  bool operator==(const DeploymentCondition&) const = default;
};

struct DeploymentStatus : Copyable<DeploymentStatus> {
  // To be compared with the generation in the metadata: while this number is lower, the counts
  // below describe an older spec.
  int64_t ObservedGeneration = 0;
  int32_t Replicas = 0;
  int32_t UpdatedReplicas = 0;
  int32_t ReadyReplicas = 0;
  int32_t AvailableReplicas = 0;
  int32_t UnavailableReplicas = 0;
  // Optional, so that "not reported" stays apart from 0, which the plain counts above cannot
  // express.
  std::optional<int32_t> TerminatingReplicas;
  std::vector<DeploymentCondition> Conditions;
  std::optional<int32_t> CollisionCount;

  static constexpr auto json = fields(
      field("observedGeneration", &DeploymentStatus::ObservedGeneration, omitEmpty),
      field("replicas", &DeploymentStatus::Replicas, omitEmpty),
      field("updatedReplicas", &DeploymentStatus::UpdatedReplicas, omitEmpty),
      field("readyReplicas", &DeploymentStatus::ReadyReplicas, omitEmpty),
      field("availableReplicas", &DeploymentStatus::AvailableReplicas, omitEmpty),
      field("unavailableReplicas", &DeploymentStatus::UnavailableReplicas, omitEmpty),
      field("terminatingReplicas", &DeploymentStatus::TerminatingReplicas, omitEmpty),
      field("conditions", &DeploymentStatus::Conditions, omitEmpty),
      field("collisionCount", &DeploymentStatus::CollisionCount, omitEmpty));
  bool operator==(const DeploymentStatus&) const = default;
};

struct Deployment : Kind<Deployment> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  DeploymentSpec Spec;
  DeploymentStatus Status;

  static constexpr auto json = fields(
      inlined(&Deployment::TypeMeta), field("metadata", &Deployment::ObjectMeta, omitEmpty),
      field("spec", &Deployment::Spec, omitEmpty), field("status", &Deployment::Status, omitEmpty));
  bool operator==(const Deployment&) const = default;
};

struct DeploymentList : ListKind<DeploymentList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Deployment> Items;

  // No omitEmpty on items: a list without deployments still writes the key.
  static constexpr auto json = fields(inlined(&DeploymentList::TypeMeta),
                                      field("metadata", &DeploymentList::ListMeta, omitEmpty),
                                      field("items", &DeploymentList::Items));
  bool operator==(const DeploymentList&) const = default;
};

}  // namespace kube

// Encoded and decoded by the copy compiled in scheme.cpp.
KUBE_CODEC_EXTERN(kube::Deployment);
KUBE_CODEC_EXTERN(kube::DeploymentList);
