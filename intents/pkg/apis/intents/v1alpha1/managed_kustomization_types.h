// ManagedKustomization: a Kustomize overlay applied from a source on a schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Points to a source by name and namespace, as plain text. Nothing here resolves the pair or fills
// in a namespace when it is left out, so that falls to the code that reads the reference.
struct SourceRef : kube::Copyable<SourceRef> {
  std::string Name;
  std::string Namespace;

  static constexpr auto json = kube::fields(
      kube::field("name", &SourceRef::Name, kube::omitEmpty),
      kube::field("namespace", &SourceRef::Namespace, kube::omitEmpty));
  bool operator==(const SourceRef&) const = default;
};

struct ManagedKustomizationSpec : kube::Copyable<ManagedKustomizationSpec> {
  // The type is written with its namespace because the member has the same name and hides it
  // inside this struct. Dropping the qualifier would make the name change meaning within the
  // class, which compilers may reject.
  v1alpha1::SourceRef SourceRef;
  std::string Path;
  // A plain bool marked omitEmpty: false is left out of the JSON, and a fresh object that reads no
  // key keeps false. A missing key and an explicit false therefore can't be told apart.
  bool Prune = false;
  std::string TargetNamespace;
  // Its key below has no omitEmpty, unlike the other keys of this spec, so a zero interval is
  // still written out.
  kube::Duration Interval;
  // Follows the same rule as Prune: leaving the key out means false, so a change of this default
  // would change the meaning of stored objects that lack the key.
  bool Unmanage = false;

  static constexpr auto json = kube::fields(
      kube::field("sourceRef", &ManagedKustomizationSpec::SourceRef, kube::omitEmpty),
      kube::field("path", &ManagedKustomizationSpec::Path, kube::omitEmpty),
      kube::field("prune", &ManagedKustomizationSpec::Prune, kube::omitEmpty),
      kube::field("targetNamespace", &ManagedKustomizationSpec::TargetNamespace, kube::omitEmpty),
      kube::field("interval", &ManagedKustomizationSpec::Interval),
      kube::field("unmanage", &ManagedKustomizationSpec::Unmanage, kube::omitEmpty));
  bool operator==(const ManagedKustomizationSpec&) const = default;
};

// Holds conditions alone. There is no observed generation at this level, so the status has no
// field of its own that tells which version of the spec it reflects.
struct ManagedKustomizationStatus : kube::Copyable<ManagedKustomizationStatus> {
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedKustomizationStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedKustomizationStatus&) const = default;
};

struct ManagedKustomization : kube::Kind<ManagedKustomization> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedKustomizationSpec Spec;
  ManagedKustomizationStatus Status;

  // TypeMeta is inlined, so its apiVersion and kind sit at the top level of the JSON beside
  // "metadata", "spec" and "status" rather than under a key of their own.
  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedKustomization::TypeMeta),
      kube::field("metadata", &ManagedKustomization::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedKustomization::Spec, kube::omitEmpty),
      kube::field("status", &ManagedKustomization::Status, kube::omitEmpty));
  bool operator==(const ManagedKustomization&) const = default;
};

struct ManagedKustomizationList : kube::ListKind<ManagedKustomizationList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The "items" key has no omitEmpty, while "metadata" has it. An unset optional is not equal to
  // one holding an empty vector.
  std::optional<std::vector<ManagedKustomization>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedKustomizationList::TypeMeta),
      kube::field("metadata", &ManagedKustomizationList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedKustomizationList::Items));
  bool operator==(const ManagedKustomizationList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedKustomization);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedKustomizationList);
