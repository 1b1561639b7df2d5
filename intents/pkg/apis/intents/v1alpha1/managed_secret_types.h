// ManagedSecret and ManagedSecretExport: secrets the platform keeps and copies between namespaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/core/objects.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using ManagedSecretState = std::string;

// Embeds a whole Kubernetes Secret rather than a reference to one, so copying, comparing or
// encoding this spec takes in the secret's contents as well.
struct ManagedSecretSpec : kube::Copyable<ManagedSecretSpec> {
  // The embedded object has metadata of its own, distinct from the ObjectMeta of the ManagedSecret
  // around it. Be clear which of the two names and namespaces is meant.
  kube::Secret Secret;

  static constexpr auto json = kube::fields(
      kube::field("secret", &ManagedSecretSpec::Secret, kube::omitEmpty));
  bool operator==(const ManagedSecretSpec&) const = default;
};

// Unlike every other status of the group, the generation goes under a snake-case key.
struct ManagedSecretStatus : kube::Copyable<ManagedSecretStatus> {
  // Stored under "state", with no list of conditions beside it, so code that reads conditions from
  // a status has nothing to read here.
  ManagedSecretState State;
  int64_t ObservedGeneration = 0;

  // A generation of 3 is written as "observed_generation": 3. Changing the spelling of the key
  // would leave the value in already stored objects unread.
  static constexpr auto json = kube::fields(
      kube::field("state", &ManagedSecretStatus::State, kube::omitEmpty),
      kube::field("observed_generation", &ManagedSecretStatus::ObservedGeneration,
                  kube::omitEmpty));
  bool operator==(const ManagedSecretStatus&) const = default;
};

// The secret to keep is at Spec.Secret, two levels below the object's own metadata.
struct ManagedSecret : kube::Kind<ManagedSecret> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedSecretSpec Spec;
  ManagedSecretStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedSecret::TypeMeta),
      kube::field("metadata", &ManagedSecret::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedSecret::Spec, kube::omitEmpty),
      kube::field("status", &ManagedSecret::Status, kube::omitEmpty));
  bool operator==(const ManagedSecret&) const = default;
};

struct ManagedSecretList : kube::ListKind<ManagedSecretList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Each element carries a full secret, so a copy of the list duplicates all of their contents.
  std::optional<std::vector<ManagedSecret>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedSecretList::TypeMeta),
      kube::field("metadata", &ManagedSecretList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedSecretList::Items));
  bool operator==(const ManagedSecretList&) const = default;
};

// Describes a copy from one source namespace to one or more targets. The spec has no field for the
// secret's name.
struct ManagedSecretExportSpec : kube::Copyable<ManagedSecretExportSpec> {
  std::string SecretSourceNamespace;
  // A single target, separate from the list below. Both may be set at once and nothing here merges
  // them, so a reader has to consider the two together: "a" here and "b", "c" below are three
  // targets in two fields.
  std::string ToNamespace;
  // Duplicates are not removed, and a namespace given in ToNamespace can appear here again.
  std::vector<std::string> ToNamespaces;

  static constexpr auto json = kube::fields(
      kube::field("secretSourceNamespace", &ManagedSecretExportSpec::SecretSourceNamespace,
                  kube::omitEmpty),
      kube::field("toNamespace", &ManagedSecretExportSpec::ToNamespace, kube::omitEmpty),
      kube::field("toNamespaces", &ManagedSecretExportSpec::ToNamespaces, kube::omitEmpty));
  bool operator==(const ManagedSecretExportSpec&) const = default;
};

// Conditions apply to the export as a whole; there is no field that sets out results per target
// namespace.
struct ManagedSecretExportStatus : kube::Copyable<ManagedSecretExportStatus> {
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedSecretExportStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedSecretExportStatus&) const = default;
};

// Contains no secret data itself, in contrast to ManagedSecret.
struct ManagedSecretExport : kube::Kind<ManagedSecretExport> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedSecretExportSpec Spec;
  ManagedSecretExportStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedSecretExport::TypeMeta),
      kube::field("metadata", &ManagedSecretExport::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedSecretExport::Spec, kube::omitEmpty),
      kube::field("status", &ManagedSecretExport::Status, kube::omitEmpty));
  bool operator==(const ManagedSecretExport&) const = default;
};

struct ManagedSecretExportList : kube::ListKind<ManagedSecretExportList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // An optional without a value must not be iterated through operator*; test it first.
  std::optional<std::vector<ManagedSecretExport>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedSecretExportList::TypeMeta),
      kube::field("metadata", &ManagedSecretExportList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedSecretExportList::Items));
  bool operator==(const ManagedSecretExportList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedSecret);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedSecretList);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedSecretExport);
// The secret and the export are independent kinds, so each has a line for its object and one for
// its list.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedSecretExportList);
