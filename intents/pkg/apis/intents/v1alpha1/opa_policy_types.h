// OpaPolicy and PolicyDefinition: policy documents for the admission controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using OpaPolicyState = std::string;
using PolicyDefinitionState = std::string;

// The policy travels as opaque text. It is not compiled or checked at this point, so a syntax
// error passes through unchanged.
struct OpaPolicySpec : kube::Copyable<OpaPolicySpec> {
  // Compared character by character, so a change of comments or spacing counts as a changed spec.
  std::string Policy;

  static constexpr auto json = kube::fields(
      kube::field("policy", &OpaPolicySpec::Policy, kube::omitEmpty));
  bool operator==(const OpaPolicySpec&) const = default;
};

// Reports conditions, an overall state and the generation they belong to. The three are
// independent fields, so whoever updates one must keep the others in step.
struct OpaPolicyStatus : kube::Copyable<OpaPolicyStatus> {
  std::vector<Condition> Conditions;
  OpaPolicyState ComputedState;
  // Read it before the conditions: a number below the object's metadata generation means they date
  // from an earlier policy text.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &OpaPolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &OpaPolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &OpaPolicyStatus::ObservedGeneration, kube::omitEmpty));
  bool operator==(const OpaPolicyStatus&) const = default;
};

// The policy text is reached as Spec.Policy and in JSON as "spec.policy". A rename of the C++
// member leaves the JSON key alone, since the key is a separate string in the table.
struct OpaPolicy : kube::Kind<OpaPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  OpaPolicySpec Spec;
  OpaPolicyStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&OpaPolicy::TypeMeta),
      kube::field("metadata", &OpaPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &OpaPolicy::Spec, kube::omitEmpty),
      kube::field("status", &OpaPolicy::Status, kube::omitEmpty));
  bool operator==(const OpaPolicy&) const = default;
};

struct OpaPolicyList : kube::ListKind<OpaPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Unset and empty are kept apart, and operator== treats them as different.
  std::optional<std::vector<OpaPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&OpaPolicyList::TypeMeta),
      kube::field("metadata", &OpaPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &OpaPolicyList::Items));
  bool operator==(const OpaPolicyList&) const = default;
};

// Has the same shape as OpaPolicySpec, but its text is stored under "object" instead of "policy",
// so the JSON of one is not usable as that of the other.
struct PolicyDefinitionSpec : kube::Copyable<PolicyDefinitionSpec> {
  // A string that is not parsed here, even though its key suggests a nested object. In JSON it is
  // quoted and escaped.
  std::string Object;

  static constexpr auto json = kube::fields(
      kube::field("object", &PolicyDefinitionSpec::Object, kube::omitEmpty));
  bool operator==(const PolicyDefinitionSpec&) const = default;
};

// Matches OpaPolicyStatus field for field, yet the two are unrelated types: a field added to one
// has to be added to the other by hand.
struct PolicyDefinitionStatus : kube::Copyable<PolicyDefinitionStatus> {
  std::vector<Condition> Conditions;
  // PolicyDefinitionState and OpaPolicyState are both std::string, so the compiler does not tell
  // their values apart.
  PolicyDefinitionState ComputedState;
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &PolicyDefinitionStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &PolicyDefinitionStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &PolicyDefinitionStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const PolicyDefinitionStatus&) const = default;
};

// Independent of OpaPolicy: neither kind has a dedicated field that points to the other.
struct PolicyDefinition : kube::Kind<PolicyDefinition> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  PolicyDefinitionSpec Spec;
  PolicyDefinitionStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&PolicyDefinition::TypeMeta),
      kube::field("metadata", &PolicyDefinition::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &PolicyDefinition::Spec, kube::omitEmpty),
      kube::field("status", &PolicyDefinition::Status, kube::omitEmpty));
  // Goes through the members in declaration order and stops at the first difference. The static
  // json table is not part of the comparison.
  bool operator==(const PolicyDefinition&) const = default;
};

struct PolicyDefinitionList : kube::ListKind<PolicyDefinitionList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The item type has to be complete where the vector's members are used, so the definition above
  // comes first.
  std::optional<std::vector<PolicyDefinition>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&PolicyDefinitionList::TypeMeta),
      kube::field("metadata", &PolicyDefinitionList::ListMeta, kube::omitEmpty),
      kube::field("items", &PolicyDefinitionList::Items));
  bool operator==(const PolicyDefinitionList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::OpaPolicy);
KUBE_CODEC_EXTERN(intents::v1alpha1::OpaPolicyList);
KUBE_CODEC_EXTERN(intents::v1alpha1::PolicyDefinition);
// Adding a third kind here would take two more lines, one for the object and one for its list.
KUBE_CODEC_EXTERN(intents::v1alpha1::PolicyDefinitionList);
