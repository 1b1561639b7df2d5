// ManagedHelmRelease and ManagedHelmRepository: Helm charts and chart sources kept on a cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using RepositoryType = std::string;

// Points to a chart in two steps: type, name and namespace identify the repository, chart name and
// version pick the chart inside it. All parts are strings and may be empty, so an incomplete
// reference is representable and has to be checked where it is used.
struct ChartRef : kube::Copyable<ChartRef> {
  // Type and member share a name, so the alias is qualified, as with ChartRef in
  // ManagedHelmReleaseSpec.
  v1alpha1::RepositoryType RepositoryType;
  std::string RepositoryName;
  std::string RepositoryNamespace;
  std::string ChartName;
  // Free text without parsing, so "1.2" and "1.2.0" are different values under ==.
  std::string ChartVersion;

  static constexpr auto json = kube::fields(
      kube::field("repositoryType", &ChartRef::RepositoryType, kube::omitEmpty),
      kube::field("repositoryName", &ChartRef::RepositoryName, kube::omitEmpty),
      kube::field("repositoryNamespace", &ChartRef::RepositoryNamespace, kube::omitEmpty),
      kube::field("chartName", &ChartRef::ChartName, kube::omitEmpty),
      kube::field("chartVersion", &ChartRef::ChartVersion, kube::omitEmpty));
  bool operator==(const ChartRef&) const = default;
};

// Names an entry by object name and key instead of holding the configuration, so the content does
// not appear in the release object. There is no namespace field; the lookup has to take it from
// elsewhere.
struct HelmReleaseConfigSecretRef : kube::Copyable<HelmReleaseConfigSecretRef> {
  std::string Name;
  std::string Key;

  static constexpr auto json = kube::fields(
      kube::field("name", &HelmReleaseConfigSecretRef::Name, kube::omitEmpty),
      kube::field("key", &HelmReleaseConfigSecretRef::Key, kube::omitEmpty));
  bool operator==(const HelmReleaseConfigSecretRef&) const = default;
};

// Describes one release: the access objects it uses, the chart, its configuration and its target.
// ChartRef and HelmReleaseConfigSecretRef must be defined above, as they are embedded by value.
struct ManagedHelmReleaseSpec : kube::Copyable<ManagedHelmReleaseSpec> {
  std::string ClusterRoleName;
  std::string ServiceAccountName;
  std::string RoleBindingName;
  v1alpha1::ChartRef ChartRef;
  // Not an optional, so there is no separate "absent" state: a release without inline
  // configuration has a reference with empty Name and Key. Test those strings before looking
  // anything up.
  HelmReleaseConfigSecretRef InlineConfigRef;
  // Marked omitEmpty below, while the repository's interval is not, so a release may come without
  // this key.
  kube::Duration Interval;
  // Separate from the namespace in the object's own metadata and from
  // ChartRef.RepositoryNamespace; three namespaces can be involved in one release, so take care
  // which one a lookup uses.
  std::string TargetNamespace;
  // False by default, so releases are managed unless this is set. ManagedGitRepositorySpec spells
  // its flag and key without the final d.
  bool Unmanaged = false;

  static constexpr auto json = kube::fields(
      kube::field("clusterRoleName", &ManagedHelmReleaseSpec::ClusterRoleName, kube::omitEmpty),
      kube::field("serviceAccountName", &ManagedHelmReleaseSpec::ServiceAccountName,
                  kube::omitEmpty),
      kube::field("roleBindingName", &ManagedHelmReleaseSpec::RoleBindingName, kube::omitEmpty),
      kube::field("chartRef", &ManagedHelmReleaseSpec::ChartRef, kube::omitEmpty),
      kube::field("inlineConfigRef", &ManagedHelmReleaseSpec::InlineConfigRef, kube::omitEmpty),
      kube::field("interval", &ManagedHelmReleaseSpec::Interval, kube::omitEmpty),
      kube::field("targetNamespace", &ManagedHelmReleaseSpec::TargetNamespace, kube::omitEmpty),
      kube::field("unmanaged", &ManagedHelmReleaseSpec::Unmanaged, kube::omitEmpty));
  bool operator==(const ManagedHelmReleaseSpec&) const = default;
};

struct ManagedHelmReleaseStatus : kube::Copyable<ManagedHelmReleaseStatus> {
  // Reports on the release as a whole. An empty vector means no report yet; the order of
  // conditions takes part in ==.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedHelmReleaseStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedHelmReleaseStatus&) const = default;
};

// Refers to its repository only by the names in Spec.ChartRef. No type here ensures that the
// repository exists, so a release can be created before or outlive the source it points to.
struct ManagedHelmRelease : kube::Kind<ManagedHelmRelease> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedHelmReleaseSpec Spec;
  ManagedHelmReleaseStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedHelmRelease::TypeMeta),
      kube::field("metadata", &ManagedHelmRelease::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedHelmRelease::Spec, kube::omitEmpty),
      kube::field("status", &ManagedHelmRelease::Status, kube::omitEmpty));
  bool operator==(const ManagedHelmRelease&) const = default;
};

struct ManagedHelmReleaseList : kube::ListKind<ManagedHelmReleaseList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Unset and empty stay distinct, as in the other list kinds; the repository list below follows
  // the same rule.
  std::optional<std::vector<ManagedHelmRelease>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedHelmReleaseList::TypeMeta),
      kube::field("metadata", &ManagedHelmReleaseList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedHelmReleaseList::Items));
  bool operator==(const ManagedHelmReleaseList&) const = default;
};

// A chart source: an address and an interval. Both keys lack omitEmpty, so they belong to the
// written form even when left at their defaults.
struct ManagedHelmRepositorySpec : kube::Copyable<ManagedHelmRepositorySpec> {
  // The member is in capitals but the key is url, the same key ManagedGitRepositorySpec uses for
  // its member Url.
  std::string URL;
  kube::Duration Interval;

  static constexpr auto json = kube::fields(
      kube::field("url", &ManagedHelmRepositorySpec::URL),
      kube::field("interval", &ManagedHelmRepositorySpec::Interval));
  bool operator==(const ManagedHelmRepositorySpec&) const = default;
};

struct ManagedHelmRepositoryStatus : kube::Copyable<ManagedHelmRepositoryStatus> {
  // Kept apart from the release conditions: a source that fails is reported here, and a release
  // using it has its own list.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedHelmRepositoryStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedHelmRepositoryStatus&) const = default;
};

// Can be shared: several releases may name the same repository in their ChartRef, and nothing in
// this object lists them. Look through the releases before removing or renaming one.
struct ManagedHelmRepository : kube::Kind<ManagedHelmRepository> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedHelmRepositorySpec Spec;
  ManagedHelmRepositoryStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedHelmRepository::TypeMeta),
      kube::field("metadata", &ManagedHelmRepository::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedHelmRepository::Spec, kube::omitEmpty),
      kube::field("status", &ManagedHelmRepository::Status, kube::omitEmpty));
  bool operator==(const ManagedHelmRepository&) const = default;
};

// Lists sources only. Matching releases to them means comparing names and namespaces across the
// two lists.
struct ManagedHelmRepositoryList : kube::ListKind<ManagedHelmRepositoryList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::optional<std::vector<ManagedHelmRepository>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedHelmRepositoryList::TypeMeta),
      kube::field("metadata", &ManagedHelmRepositoryList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedHelmRepositoryList::Items));
  bool operator==(const ManagedHelmRepositoryList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedHelmRelease);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedHelmReleaseList);
// Release and repository are separate root kinds, so each has its own pair of lines for the object
// and its list.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedHelmRepository);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedHelmRepositoryList);
