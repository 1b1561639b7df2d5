// GenericPolicy: arbitrary serialized resources applied as one policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "intents/pkg/apis/intents/v1alpha1/serialized_resource.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Carries the resources of a policy in the shared SerializedResource wrapper, so this type needs
// no knowledge of their kinds, and a new resource kind needs no change here.
struct GenericPolicySpec : kube::Copyable<GenericPolicySpec> {
  // The sequence is part of the value: swapping two resources makes == false. Duplicates are not
  // filtered out.
  std::vector<SerializedResource> Resources;

  static constexpr auto json = kube::fields(
      kube::field("resources", &GenericPolicySpec::Resources, kube::omitEmpty));
  bool operator==(const GenericPolicySpec&) const = default;
};

// Has no fields, so there is nothing in it to report progress with, and two statuses hold no data
// that could differ. It still exists as a type so that GenericPolicy has the same spec and status
// layout as the other kinds.
struct GenericPolicyStatus : kube::Copyable<GenericPolicyStatus> {
  // An empty table, but still needed: json is the member through which each of these structs
  // describes its fields. A field added later must be listed here and declared above this line.
  static constexpr auto json = kube::fields();
  bool operator==(const GenericPolicyStatus&) const = default;
};

// Since the status holds no data, two policies can differ only in type, metadata or spec.
struct GenericPolicy : kube::Kind<GenericPolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  GenericPolicySpec Spec;
  GenericPolicyStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&GenericPolicy::TypeMeta),
      kube::field("metadata", &GenericPolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &GenericPolicy::Spec, kube::omitEmpty),
      kube::field("status", &GenericPolicy::Status, kube::omitEmpty));
  bool operator==(const GenericPolicy&) const = default;
};

struct GenericPolicyList : kube::ListKind<GenericPolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The optional sits around the whole vector, not around the items, so each item present is a
  // full GenericPolicy.
  std::optional<std::vector<GenericPolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&GenericPolicyList::TypeMeta),
      kube::field("metadata", &GenericPolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &GenericPolicyList::Items));
  bool operator==(const GenericPolicyList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::GenericPolicy);
KUBE_CODEC_EXTERN(intents::v1alpha1::GenericPolicyList);
