// ClusterPolicy: role bindings granted cluster-wide by a versioned policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using ClusterPolicyStage = std::string;

// A policy is identified by id and version as two separate texts, and its bindings are carried in
// full as RoleBinding records instead of by name.
struct ClusterPolicySpec : kube::Copyable<ClusterPolicySpec> {
  std::string PolicyID;
  std::string PolicyVersion;
  std::vector<RoleBinding> Bindings;

  // The key texts are the wire format and don't follow one style: snake case here, camel case in
  // the status below. The table has to stand after the data members, because an in-class static
  // initializer sees only what is declared above it.
  static constexpr auto json = kube::fields(
      kube::field("policy_id", &ClusterPolicySpec::PolicyID),
      kube::field("policy_version", &ClusterPolicySpec::PolicyVersion),
      kube::field("bindings", &ClusterPolicySpec::Bindings, kube::omitEmpty));
  bool operator==(const ClusterPolicySpec&) const = default;
};

struct ClusterPolicyStatus : kube::Copyable<ClusterPolicyStatus> {
  std::vector<Condition> Conditions;
  ClusterPolicyStage ComputedState;
  // Zero doubles as "not set": omitEmpty leaves a 0 out of the output, and a fresh status read
  // from a document without the key keeps this initializer.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ClusterPolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &ClusterPolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &ClusterPolicyStatus::ObservedGeneration, kube::omitEmpty));
  bool operator==(const ClusterPolicyStatus&) const = default;
};

struct ClusterPolicy : kube::Kind<ClusterPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ClusterPolicySpec Spec;
  ClusterPolicyStatus Status;

  // TypeMeta gets no key of its own; its kind and apiVersion stand at the top level beside
  // metadata.
  static constexpr auto json = kube::fields(
      kube::inlined(&ClusterPolicy::TypeMeta),
      kube::field("metadata", &ClusterPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ClusterPolicy::Spec, kube::omitEmpty),
      kube::field("status", &ClusterPolicy::Status, kube::omitEmpty));
  bool operator==(const ClusterPolicy&) const = default;
};

struct ClusterPolicyList : kube::ListKind<ClusterPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // No value and an empty list are different states and compare unequal, so check for a value
  // before going through the items.
  std::optional<std::vector<ClusterPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ClusterPolicyList::TypeMeta),
      kube::field("metadata", &ClusterPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &ClusterPolicyList::Items));
  bool operator==(const ClusterPolicyList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ClusterPolicy);
KUBE_CODEC_EXTERN(intents::v1alpha1::ClusterPolicyList);
