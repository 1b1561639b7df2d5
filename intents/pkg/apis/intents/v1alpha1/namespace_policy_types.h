// NamespaceAccessPolicy and NamespaceQuotaPolicy: access and quota policies applied per namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using NamespaceAccessPolicyStage = std::string;
using NamespaceQuotaPolicyStage = std::string;

// Lists the role bindings to apply. Unlike the quota spec further down, it has no namespace
// selector of its own.
struct NamespaceAccessPolicySpec : kube::Copyable<NamespaceAccessPolicySpec> {
  // Position counts in comparisons: the same bindings in a different order make the specs unequal,
  // which may look like a change although the set is the same.
  std::vector<RoleBinding> Bindings;

  static constexpr auto json = kube::fields(
      kube::field("bindings", &NamespaceAccessPolicySpec::Bindings, kube::omitEmpty));
  bool operator==(const NamespaceAccessPolicySpec&) const = default;
};

struct NamespaceAccessPolicyStatus : kube::Copyable<NamespaceAccessPolicyStatus> {
  std::vector<Condition> Conditions;
  // Free text as far as the compiler knows, because the stage type is an alias of std::string.
  // NamespaceQuotaPolicyStage is the same type, so the two can be mixed without an error.
  NamespaceAccessPolicyStage ComputedState;
  // Holds a generation number, not a count of updates. If the metadata generation is 5 and this is
  // 4, the last edit has not been reported on yet.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &NamespaceAccessPolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &NamespaceAccessPolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &NamespaceAccessPolicyStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const NamespaceAccessPolicyStatus&) const = default;
};

// Spec is the wanted access and Status the reported outcome. Comparing whole objects also compares
// metadata, so a status or metadata update makes them unequal even if the bindings are the same.
struct NamespaceAccessPolicy : kube::Kind<NamespaceAccessPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  NamespaceAccessPolicySpec Spec;
  NamespaceAccessPolicyStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&NamespaceAccessPolicy::TypeMeta),
      kube::field("metadata", &NamespaceAccessPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &NamespaceAccessPolicy::Spec, kube::omitEmpty),
      kube::field("status", &NamespaceAccessPolicy::Status, kube::omitEmpty));
  bool operator==(const NamespaceAccessPolicy&) const = default;
};

struct NamespaceAccessPolicyList : kube::ListKind<NamespaceAccessPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Left unset in a new list; assign a vector before appending to it.
  std::optional<std::vector<NamespaceAccessPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&NamespaceAccessPolicyList::TypeMeta),
      kube::field("metadata", &NamespaceAccessPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &NamespaceAccessPolicyList::Items));
  bool operator==(const NamespaceAccessPolicyList&) const = default;
};

// Pairs a selector for namespaces with the quota to apply to them, so one object can cover several
// namespaces.
struct NamespaceQuotaPolicySpec : kube::Copyable<NamespaceQuotaPolicySpec> {
  // Matches namespaces by label, not by name. In Kubernetes an empty selector matches everything
  // while a missing one matches nothing; this member is not in an optional, so it has no separate
  // missing state.
  kube::LabelSelector NamespaceSelector;
  kube::RawExtension Policy;  // the quota document, carried unchanged

  // The "policy" value is raw embedded content, whereas the key of the same name in
  // ManagedNetworkPolicySpec and OpaPolicySpec holds a string. Code that handles these kinds alike
  // must allow for both shapes.
  static constexpr auto json = kube::fields(
      kube::field("namespaceSelector", &NamespaceQuotaPolicySpec::NamespaceSelector,
                  kube::omitEmpty),
      kube::field("policy", &NamespaceQuotaPolicySpec::Policy, kube::omitEmpty));
  bool operator==(const NamespaceQuotaPolicySpec&) const = default;
};

// Has the same fields and JSON keys as NamespaceAccessPolicyStatus but is a distinct type, so one
// can't be assigned to the other.
struct NamespaceQuotaPolicyStatus : kube::Copyable<NamespaceQuotaPolicyStatus> {
  std::vector<Condition> Conditions;
  NamespaceQuotaPolicyStage ComputedState;
  // The initializer matters: without it a default-initialized status would hold an indeterminate
  // number.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &NamespaceQuotaPolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &NamespaceQuotaPolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &NamespaceQuotaPolicyStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const NamespaceQuotaPolicyStatus&) const = default;
};

struct NamespaceQuotaPolicy : kube::Kind<NamespaceQuotaPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  NamespaceQuotaPolicySpec Spec;
  NamespaceQuotaPolicyStatus Status;

  // The keys at this level match those of the access policy; the inlined kind is what tells the
  // two apart in JSON.
  static constexpr auto json = kube::fields(
      kube::inlined(&NamespaceQuotaPolicy::TypeMeta),
      kube::field("metadata", &NamespaceQuotaPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &NamespaceQuotaPolicy::Spec, kube::omitEmpty),
      kube::field("status", &NamespaceQuotaPolicy::Status, kube::omitEmpty));
  bool operator==(const NamespaceQuotaPolicy&) const = default;
};

struct NamespaceQuotaPolicyList : kube::ListKind<NamespaceQuotaPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Holds quota policies alone; a list never mixes them with access policies.
  std::optional<std::vector<NamespaceQuotaPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&NamespaceQuotaPolicyList::TypeMeta),
      kube::field("metadata", &NamespaceQuotaPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &NamespaceQuotaPolicyList::Items));
  bool operator==(const NamespaceQuotaPolicyList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::NamespaceAccessPolicy);
KUBE_CODEC_EXTERN(intents::v1alpha1::NamespaceAccessPolicyList);
KUBE_CODEC_EXTERN(intents::v1alpha1::NamespaceQuotaPolicy);
// Access and quota policies are declared separately, each with its list.
KUBE_CODEC_EXTERN(intents::v1alpha1::NamespaceQuotaPolicyList);
