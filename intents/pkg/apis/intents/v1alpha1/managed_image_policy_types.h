// ManagedImagePolicy: the container images a cluster admits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using ManagedImagePolicyStage = std::string;

// One image entry, kept as four separate strings. Nothing here joins, parses or checks them:
// registry "r.example", name "app" and tag "1.2" stay three parts, and code that wants one full
// reference has to build it.
struct ImageSpec : kube::Copyable<ImageSpec> {
  std::string Registry;
  std::string Name;
  std::string Tag;
  // Tag and Digest can both be filled in; the type gives neither of them precedence.
  std::string Digest;

  // Ties each JSON key to a member pointer. It must stay below the members, because a static
  // member's initializer sees just the names declared above it. A new member without an entry here
  // still compiles and is compared by operator==, but has no key.
  static constexpr auto json = kube::fields(
      kube::field("registry", &ImageSpec::Registry, kube::omitEmpty),
      kube::field("name", &ImageSpec::Name, kube::omitEmpty),
      kube::field("tag", &ImageSpec::Tag, kube::omitEmpty),
      kube::field("digest", &ImageSpec::Digest, kube::omitEmpty));
  bool operator==(const ImageSpec&) const = default;
};

struct ManagedImagePolicySpec : kube::Copyable<ManagedImagePolicySpec> {
  // Order and duplicates are kept, and equality is positional: a spec listing images A, B differs
  // from one listing B, A.
  std::vector<ImageSpec> Images;

  static constexpr auto json = kube::fields(
      kube::field("images", &ManagedImagePolicySpec::Images, kube::omitEmpty));
  bool operator==(const ManagedImagePolicySpec&) const = default;
};

struct ManagedImagePolicyStatus : kube::Copyable<ManagedImagePolicyStatus> {
  std::vector<Condition> Conditions;
  // The stage type is a plain alias of std::string, so the compiler accepts any text here.
  ManagedImagePolicyStage ComputedState;
  // By Kubernetes convention this is the metadata generation the status was computed from: with
  // the object at generation 4 and 3 here, the status describes an older spec.
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedImagePolicyStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &ManagedImagePolicyStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &ManagedImagePolicyStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const ManagedImagePolicyStatus&) const = default;
};

struct ManagedImagePolicy : kube::Kind<ManagedImagePolicy> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedImagePolicySpec Spec;
  ManagedImagePolicyStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedImagePolicy::TypeMeta),
      kube::field("metadata", &ManagedImagePolicy::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedImagePolicy::Spec, kube::omitEmpty),
      kube::field("status", &ManagedImagePolicy::Status, kube::omitEmpty));
  bool operator==(const ManagedImagePolicy&) const = default;
};

struct ManagedImagePolicyList : kube::ListKind<ManagedImagePolicyList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // No list and an empty list are different states and compare unequal. Test for a value before
  // dereferencing.
  std::optional<std::vector<ManagedImagePolicy>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedImagePolicyList::TypeMeta),
      kube::field("metadata", &ManagedImagePolicyList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedImagePolicyList::Items));
  bool operator==(const ManagedImagePolicyList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedImagePolicy);
// The list is named separately from its item type. The names are fully qualified because the
// namespace is already closed.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedImagePolicyList);
