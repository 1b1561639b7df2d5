// ManagedPackageInstall and ManagedPackageRepository: packages installed from package bundles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Where the role binding of a package install applies.
enum RoleBindingScope : int32_t {
  // Zero is what a new install spec holds, and omitEmpty on "roleBindingScope" leaves it out.
  // Another enumerator given the value 0 would be lost in the same way.
  Unspecified = 0,
  Cluster = 1,
  // The enum is unscoped, so Unspecified, Cluster and Namespace are names in the whole v1alpha1
  // namespace, and another enumerator or variable there can't reuse them. With int32_t fixed as
  // the underlying type, a number such as 7 can also be stored, so a switch needs a path for
  // unknown values.
  Namespace = 2,
};

// Wraps one string in a struct of its own, which gives the JSON an object with a "constraints" key
// where a package is referenced.
struct VersionSelection : kube::Copyable<VersionSelection> {
  // Kept as text and not parsed here, so a malformed constraint comes to light only where it is
  // evaluated.
  std::string Constraints;

  static constexpr auto json = kube::fields(
      kube::field("constraints", &VersionSelection::Constraints, kube::omitEmpty));
  bool operator==(const VersionSelection&) const = default;
};

// Names a package and the versions accepted for it. This is the request; the version picked is
// reported in ManagedPackageInstallStatus.
struct PackageRef : kube::Copyable<PackageRef> {
  std::string PackageMetadataName;
  // The qualifier is needed because the member hides the type of the same name. In JSON the
  // constraint ends up nested, as in "packageRef": {"versionSelection": {"constraints":
  // ">=1.2.0"}}.
  v1alpha1::VersionSelection VersionSelection;

  static constexpr auto json = kube::fields(
      kube::field("packageMetadataName", &PackageRef::PackageMetadataName, kube::omitEmpty),
      kube::field("versionSelection", &PackageRef::VersionSelection, kube::omitEmpty));
  bool operator==(const PackageRef&) const = default;
};

// Selects one entry of a secret by secret name and key. It has no namespace field, so the reader
// of the reference must know from elsewhere which namespace to look in.
struct PackageInstallValuesSecretRef : kube::Copyable<PackageInstallValuesSecretRef> {
  std::string Name;
  std::string Key;

  static constexpr auto json = kube::fields(
      kube::field("name", &PackageInstallValuesSecretRef::Name, kube::omitEmpty),
      kube::field("key", &PackageInstallValuesSecretRef::Key, kube::omitEmpty));
  bool operator==(const PackageInstallValuesSecretRef&) const = default;
};

// The installed application's version and conditions; unrelated to the clusters group's record
// of the same name.
struct ApplicationStatus : kube::Copyable<ApplicationStatus> {
  std::string Version;
  // Separate from the conditions of the enclosing install status, which has its own list.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("version", &ApplicationStatus::Version, kube::omitEmpty),
      kube::field("conditions", &ApplicationStatus::Conditions, kube::omitEmpty));
  bool operator==(const ApplicationStatus&) const = default;
};

// Brings together where a package goes, the names of the role, account and binding involved, the
// package itself and the secrets that supply its values. Every field is optional in JSON, and
// nothing here checks that a needed name is present.
struct ManagedPackageInstallSpec : kube::Copyable<ManagedPackageInstallSpec> {
  std::string TargetNamespace;
  std::string ClusterRoleName;
  std::string ServiceAccountName;
  std::string RoleBindingName;
  // The default is spelled out because an enum member without an initializer would hold an
  // indeterminate value in a default-initialized object. The type is qualified since the member
  // shares its name.
  v1alpha1::RoleBindingScope RoleBindingScope = Unspecified;
  v1alpha1::PackageRef PackageRef;
  // Despite the name, this holds a reference to a secret entry, not the values. It is stored by
  // value, so it always exists; a reader has to look at its Name and Key to see whether it was
  // set.
  PackageInstallValuesSecretRef InlineValuesRef;
  // Further references of the same kind. Their order is kept and counts in comparisons; whether
  // later entries override earlier ones is not decided here.
  std::vector<PackageInstallValuesSecretRef> AdditionalValuesRef;

  static constexpr auto json = kube::fields(
      kube::field("targetNamespace", &ManagedPackageInstallSpec::TargetNamespace, kube::omitEmpty),
      kube::field("clusterRoleName", &ManagedPackageInstallSpec::ClusterRoleName, kube::omitEmpty),
      kube::field("serviceAccountName", &ManagedPackageInstallSpec::ServiceAccountName,
                  kube::omitEmpty),
      kube::field("roleBindingName", &ManagedPackageInstallSpec::RoleBindingName, kube::omitEmpty),
      kube::field("roleBindingScope", &ManagedPackageInstallSpec::RoleBindingScope,
                  kube::omitEmpty),
      kube::field("packageRef", &ManagedPackageInstallSpec::PackageRef, kube::omitEmpty),
      kube::field("inlineValuesRef", &ManagedPackageInstallSpec::InlineValuesRef, kube::omitEmpty),
      kube::field("additionalValuesRef", &ManagedPackageInstallSpec::AdditionalValuesRef,
                  kube::omitEmpty));
  bool operator==(const ManagedPackageInstallSpec&) const = default;
};

// Reports on two levels: the application, through the nested ApplicationStatus, and the install
// object itself, through the remaining fields.
struct ManagedPackageInstallStatus : kube::Copyable<ManagedPackageInstallStatus> {
  v1alpha1::ApplicationStatus ApplicationStatus;
  // Found at "status.conditions", while those of the application are at
  // "status.applicationStatus.conditions". Code that looks up a condition must pick the right
  // list.
  std::vector<Condition> Conditions;
  // Distinct from ApplicationStatus.Version, so the two strings can differ and are compared
  // separately by operator==.
  std::string ResolvedVersion;
  std::string AppLabel;

  static constexpr auto json = kube::fields(
      kube::field("applicationStatus", &ManagedPackageInstallStatus::ApplicationStatus,
                  kube::omitEmpty),
      kube::field("conditions", &ManagedPackageInstallStatus::Conditions, kube::omitEmpty),
      kube::field("resolvedVersion", &ManagedPackageInstallStatus::ResolvedVersion,
                  kube::omitEmpty),
      kube::field("appLabel", &ManagedPackageInstallStatus::AppLabel, kube::omitEmpty));
  bool operator==(const ManagedPackageInstallStatus&) const = default;
};

// Joins the requested install in Spec with the reported result in Status. Equality covers metadata
// and status too, so to detect a changed request compare Spec alone.
struct ManagedPackageInstall : kube::Kind<ManagedPackageInstall> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedPackageInstallSpec Spec;
  ManagedPackageInstallStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedPackageInstall::TypeMeta),
      kube::field("metadata", &ManagedPackageInstall::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedPackageInstall::Spec, kube::omitEmpty),
      kube::field("status", &ManagedPackageInstall::Status, kube::omitEmpty));
  bool operator==(const ManagedPackageInstall&) const = default;
};

struct ManagedPackageInstallList : kube::ListKind<ManagedPackageInstallList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The optional adds a state that a bare vector lacks: no list at all, as opposed to a list of
  // zero installs.
  std::optional<std::vector<ManagedPackageInstall>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedPackageInstallList::TypeMeta),
      kube::field("metadata", &ManagedPackageInstallList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedPackageInstallList::Items));
  bool operator==(const ManagedPackageInstallList&) const = default;
};

// Holds the bundle's image as one string, unlike ImageSpec, which keeps registry, name, tag and
// digest apart.
struct BrindleBundleSpec : kube::Copyable<BrindleBundleSpec> {
  std::string Image;

  static constexpr auto json = kube::fields(
      kube::field("image", &BrindleBundleSpec::Image, kube::omitEmpty));
  bool operator==(const BrindleBundleSpec&) const = default;
};

struct ManagedPackageRepositorySpec : kube::Copyable<ManagedPackageRepositorySpec> {
  // The extra level keeps the bundle settings under a key of their own: "spec": {"brindleBundle":
  // {"image": "..."}}.
  BrindleBundleSpec BrindleBundle;

  static constexpr auto json = kube::fields(
      kube::field("brindleBundle", &ManagedPackageRepositorySpec::BrindleBundle, kube::omitEmpty));
  bool operator==(const ManagedPackageRepositorySpec&) const = default;
};

// Carries conditions but no version or generation, so it is a smaller report than that of a
// package install.
struct ManagedPackageRepositoryStatus : kube::Copyable<ManagedPackageRepositoryStatus> {
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &ManagedPackageRepositoryStatus::Conditions, kube::omitEmpty));
  bool operator==(const ManagedPackageRepositoryStatus&) const = default;
};

// A separate kind from ManagedPackageInstall. Neither type has a field that refers to the other by
// name.
struct ManagedPackageRepository : kube::Kind<ManagedPackageRepository> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ManagedPackageRepositorySpec Spec;
  ManagedPackageRepositoryStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedPackageRepository::TypeMeta),
      kube::field("metadata", &ManagedPackageRepository::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ManagedPackageRepository::Spec, kube::omitEmpty),
      kube::field("status", &ManagedPackageRepository::Status, kube::omitEmpty));
  bool operator==(const ManagedPackageRepository&) const = default;
};

struct ManagedPackageRepositoryList : kube::ListKind<ManagedPackageRepositoryList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Elements are whole repository objects held by value, so pointers to them become invalid when
  // the vector reallocates.
  std::optional<std::vector<ManagedPackageRepository>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ManagedPackageRepositoryList::TypeMeta),
      kube::field("metadata", &ManagedPackageRepositoryList::ListMeta, kube::omitEmpty),
      kube::field("items", &ManagedPackageRepositoryList::Items));
  bool operator==(const ManagedPackageRepositoryList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedPackageInstall);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedPackageInstallList);
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedPackageRepository);
// Both kinds and both lists are named, one line for each type.
KUBE_CODEC_EXTERN(intents::v1alpha1::ManagedPackageRepositoryList);
