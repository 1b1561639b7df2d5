// ManagedNetworkPolicy: a network policy document the platform keeps in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using ManagedNetworkPolicyStage = std::string;

// Carries the whole policy as one string, so this type knows nothing of its structure and
// malformed text is not noticed here.
struct ManagedNetworkPolicySpec : kube::Copyable<ManagedNetworkPolicySpec> {
  // In JSON this is a single quoted string with its line breaks and quotes escaped, not a nested
  // object. Equality is textual: one extra space or a different key order makes two specs differ.
  std::string Policy;

  static constexpr auto json = kube::fields(
      kube::field("policy", &ManagedNetworkPolicySpec::Policy, kube::omitEmpty));
  bool operator==(const ManagedNetworkPolicySpec&) const = default;
};

// Results live apart from the spec, so a status change leaves the policy text untouched.
struct ManagedNetworkPolicyStatus : kube::Copyable<ManagedNetworkPolicyStatus> {
  // Compared element by element in order, so the same conditions in another order make the status
  // unequal.
  std::vector<Condition> Conditions;
  ManagedNetworkPolicyStage ComputedState;
  // Compare it with the object's metadata generation before relying on the conditions: 2 here
  // against 3 there means the latest spec is not reflected yet.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedNetworkPolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &ManagedNetworkPolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &ManagedNetworkPolicyStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const ManagedNetworkPolicyStatus&) const = default;
};

// The base takes the type being defined as its argument. When this struct is copied to make a new
// kind, the argument has to change with the name, or the base would work on the wrong type.
struct ManagedNetworkPolicy : kube::Kind<ManagedNetworkPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedNetworkPolicySpec Spec;
  ManagedNetworkPolicyStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedNetworkPolicy::TypeMeta),
      kube::field("metadata", &ManagedNetworkPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedNetworkPolicy::Spec, kube::omitEmpty),
      kube::field("status", &ManagedNetworkPolicy::Status, kube::omitEmpty));
  bool operator==(const ManagedNetworkPolicy&) const = default;
};

struct ManagedNetworkPolicyList : kube::ListKind<ManagedNetworkPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The vector owns its policies by value, so copying the list copies each policy text.
  std::optional<std::vector<ManagedNetworkPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedNetworkPolicyList::TypeMeta),
      kube::field("metadata", &ManagedNetworkPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedNetworkPolicyList::Items));
  bool operator==(const ManagedNetworkPolicyList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedNetworkPolicy);
// A new top-level kind needs lines like these and a matching compiled copy.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedNetworkPolicyList);
