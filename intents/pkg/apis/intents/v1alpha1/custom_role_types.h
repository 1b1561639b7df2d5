// CustomRole: a role defined by its rules or aggregated from other roles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/core/rbac.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using CustomRoleStage = std::string;

struct CustomRoleSpec : kube::Copyable<CustomRoleSpec> {
  // An absent list and an empty one both end up as an empty vector, so a reader can't tell them
  // apart from this member.
  std::vector<kube::PolicyRule> Rules;
  // Optional, so that no aggregation at all stays distinct from a rule that is present but empty.
  // Nothing in this type excludes Rules and AggregationRule being set together; code that wants
  // one or the other has to check both.
  std::optional<kube::AggregationRule> AggregationRule;

  static constexpr auto json = kube::fields(
      kube::field("rules", &CustomRoleSpec::Rules, kube::omitEmpty),
      kube::field("aggregationRule", &CustomRoleSpec::AggregationRule, kube::omitEmpty));
  bool operator==(const CustomRoleSpec&) const = default;
};

struct CustomRoleStatus : kube::Copyable<CustomRoleStatus> {
  std::vector<Condition> Conditions;
  CustomRoleStage ComputedState;
  int64_t ObservedGeneration = 0;

  // A new member needs an entry here as well as a declaration: operator== picks it up by itself,
  // but the codec knows only what this table lists.
  static constexpr auto json = kube::fields(
      kube::field("conditions", &CustomRoleStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &CustomRoleStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &CustomRoleStatus::ObservedGeneration, kube::omitEmpty));
  bool operator==(const CustomRoleStatus&) const = default;
};

struct CustomRole : kube::Kind<CustomRole> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  CustomRoleSpec Spec;
  CustomRoleStatus Status;

  // The spec and status tables above are nested under their own keys, so the computed state is
  // found at status.computedState, while the inlined TypeMeta adds no level.
  static constexpr auto json = kube::fields(
      kube::inlined(&CustomRole::TypeMeta),
      kube::field("metadata", &CustomRole::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &CustomRole::Spec, kube::omitEmpty),
      kube::field("status", &CustomRole::Status, kube::omitEmpty));
  bool operator==(const CustomRole&) const = default;
};

struct CustomRoleList : kube::ListKind<CustomRoleList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Dereference only after checking for a value: a default-constructed list holds nullopt, not an
  // empty vector.
  std::optional<std::vector<CustomRole>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&CustomRoleList::TypeMeta),
      kube::field("metadata", &CustomRoleList::ListMeta, kube::omitEmpty),
      kube::field("items", &CustomRoleList::Items));
  bool operator==(const CustomRoleList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::CustomRole);
// The list is a type of its own and needs its own line beside its element's. The names are fully
// qualified because the namespace is already closed here.
KUBE_CODEC_EXTERN(intents::v1alpha1::CustomRoleList);
