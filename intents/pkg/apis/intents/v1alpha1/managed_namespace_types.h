// ManagedNamespace: a namespace the platform creates and keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using NamespaceState = std::string;
using NamespaceStage = std::string;

// The spec names the namespace to manage in a field of its own, apart from the object's own name
// in its metadata. Nothing here makes the two agree.
struct ManagedNamespaceSpec : kube::Copyable<ManagedNamespaceSpec> {
  std::string TargetNamespace;

  // This key lacks omitEmpty, so it is written even if no target was set.
  static constexpr auto json = kube::fields(
      kube::field("targetNamespace", &ManagedNamespaceSpec::TargetNamespace));
  bool operator==(const ManagedNamespaceSpec&) const = default;
};

struct ManagedNamespaceStatus : kube::Copyable<ManagedNamespaceStatus> {
  // Reached as Status.Status from a ManagedNamespace, and as "status" inside "status" in JSON.
  // This inner key has no omitEmpty, so it is present whenever the status itself is written.
  NamespaceState Status;
  std::vector<Condition> Conditions;
  // NamespaceStage and NamespaceState are both aliases of std::string, so swapping this field with
  // Status compiles without a warning.
  NamespaceStage ComputedState;
  // Zero is the starting value and is dropped by omitEmpty. Kubernetes numbers generations from 1,
  // so zero can stand for "not observed yet".
  int64_t ObservedGeneration = 0;

  static constexpr auto json = kube::fields(
      kube::field("status", &ManagedNamespaceStatus::Status),
      kube::field("conditions", &ManagedNamespaceStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &ManagedNamespaceStatus::ComputedState, kube::omitEmpty),
      kube::field("observedGeneration", &ManagedNamespaceStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const ManagedNamespaceStatus&) const = default;
};

struct ManagedNamespace : kube::Kind<ManagedNamespace> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedNamespaceSpec Spec;
  ManagedNamespaceStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedNamespace::TypeMeta),
      kube::field("metadata", &ManagedNamespace::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedNamespace::Spec, kube::omitEmpty),
      kube::field("status", &ManagedNamespace::Status, kube::omitEmpty));
  bool operator==(const ManagedNamespace&) const = default;
};

struct ManagedNamespaceList : kube::ListKind<ManagedNamespaceList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Check for a value first: dereferencing an optional that holds none is undefined behaviour.
  std::optional<std::vector<ManagedNamespace>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedNamespaceList::TypeMeta),
      kube::field("metadata", &ManagedNamespaceList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedNamespaceList::Items));
  // Compares the list metadata as well as the items, so two lists with the same items can still be
  // unequal.
  bool operator==(const ManagedNamespaceList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedNamespace);
// Specs and statuses are not named here, just the object and its list.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedNamespaceList);
