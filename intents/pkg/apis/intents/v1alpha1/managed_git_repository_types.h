// ManagedGitRepository: a Git source the cluster's Flux controllers follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/core/pod.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Four alternative ways to name a revision. They are independent strings, so several can be set at
// once; the struct neither rejects that nor ranks them. With all four empty, the reference is
// present but selects nothing.
struct GitRepositoryRef : kube::Copyable<GitRepositoryRef> {
  std::string Branch;
  std::string Tag;
  // A version range or version as text. It is compared as text too, so two ranges that match the
  // same versions but are spelled differently are unequal.
  std::string SemVer;
  std::string Commit;

  static constexpr auto json = kube::fields(
      kube::field("branch", &GitRepositoryRef::Branch, kube::omitEmpty),
      kube::field("tag", &GitRepositoryRef::Tag, kube::omitEmpty),
      kube::field("semver", &GitRepositoryRef::SemVer, kube::omitEmpty),
      kube::field("commit", &GitRepositoryRef::Commit, kube::omitEmpty));
  bool operator==(const GitRepositoryRef&) const = default;
};

struct ManagedGitRepositorySpec : kube::Copyable<ManagedGitRepositorySpec> {
  std::string Url;
  // Refers to a secret by name only. LocalObjectReference has no namespace, so by Kubernetes
  // convention the secret is looked up in the namespace of the referring object. Unset means that
  // no secret is named.
  std::optional<kube::LocalObjectReference> SecretRef;
  // Not optional and, in the table below, not marked omitEmpty, in contrast to the interval of
  // ManagedHelmReleaseSpec.
  kube::Duration Interval;
  // Unset differs from a GitRepositoryRef whose strings are all empty: == tells them apart, though
  // neither names a revision. The JSON key is ref, not reference.
  std::optional<GitRepositoryRef> Reference;
  std::string GitImplementation;
  // Defaults to false, so a repository is managed unless the flag is set. The spelling differs
  // from Unmanaged in ManagedHelmReleaseSpec, both in the member and in the JSON key, so the two
  // are not interchangeable in shared code or manifests.
  bool Unmanage = false;

  static constexpr auto json = kube::fields(
      kube::field("url", &ManagedGitRepositorySpec::Url, kube::omitEmpty),
      kube::field("secretRef", &ManagedGitRepositorySpec::SecretRef, kube::omitEmpty),
      kube::field("interval", &ManagedGitRepositorySpec::Interval),
      kube::field("ref", &ManagedGitRepositorySpec::Reference, kube::omitEmpty),
      kube::field("gitImplementation", &ManagedGitRepositorySpec::GitImplementation,
                  kube::omitEmpty),
      kube::field("unmanage", &ManagedGitRepositorySpec::Unmanage, kube::omitEmpty));
  bool operator==(const ManagedGitRepositorySpec&) const = default;
};

struct ManagedGitRepositoryStatus : kube::Copyable<ManagedGitRepositoryStatus> {
  // The sole content of the status: the revision last fetched has no field here, and results can
  // only be expressed as conditions.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedGitRepositoryStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedGitRepositoryStatus&) const = default;
};

// Unmanage sits in Spec, so giving up management is an update to this object and does not need it
// to be deleted.
struct ManagedGitRepository : kube::Kind<ManagedGitRepository> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedGitRepositorySpec Spec;
  ManagedGitRepositoryStatus Status;

  // The same four-part layout as the other root kinds: inlined type data, then metadata, spec and
  // status.
  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedGitRepository::TypeMeta),
      kube::field("metadata", &ManagedGitRepository::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedGitRepository::Spec, kube::omitEmpty),
      kube::field("status", &ManagedGitRepository::Status, kube::omitEmpty));
  bool operator==(const ManagedGitRepository&) const = default;
};

struct ManagedGitRepositoryList : kube::ListKind<ManagedGitRepositoryList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Items are values without a link to a live object; changing one here changes only this list.
  std::optional<std::vector<ManagedGitRepository>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedGitRepositoryList::TypeMeta),
      kube::field("metadata", &ManagedGitRepositoryList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedGitRepositoryList::Items));
  bool operator==(const ManagedGitRepositoryList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedGitRepository);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedGitRepositoryList);
