// The Kubernetes meta records every kind is built from (type and object metadata, list metadata,
// selectors, group/version/kind names) with their standard JSON forms. Include
// "kube/meta/types.h", which also brings the object interface and the meta kinds.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/codec/codec.h"
#include "kube/meta/quantity.h"
#include "kube/meta/time.h"
#include "support/error.h"

namespace kube {

// Records are plain values: copying one is its deep copy. Records that offer the named
// operations derive from this (a public base without data keeps them aggregates).
template <class T>
struct Copyable {
  void DeepCopyInto(T& out) const { out = static_cast<const T&>(*this); }
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
  bool operator==(const Copyable&) const = default;
};

// A new copy of *p, or null for null.
template <class T>
std::unique_ptr<T> DeepCopy(const T* p) {
  return p == nullptr ? nullptr : std::make_unique<T>(*p);
}

using UID = std::string;

// ---------------------------------------------------------------------------------------------
// Group, version, kind, resource

struct GroupVersionKind;
struct GroupVersionResource;

// "apps/v1"; the core group's version alone ("v1").
struct GroupVersion {
  std::string Group;
  std::string Version;

  bool Empty() const { return Group.empty() && Version.empty(); }
  // "group/version", or the version alone when the group is empty (so "" for the empty value).
  std::string String() const { return Group.empty() ? Version : Group + "/" + Version; }
  GroupVersionKind WithKind(std::string_view kind) const;
  GroupVersionResource WithResource(std::string_view resource) const;
  auto operator<=>(const GroupVersion&) const = default;
};

// "" and "/" are the empty group version; "v1" is the core group; "apps/v1" a named group; more
// than one "/" fails with "unexpected GroupVersion string: <text>".
support::Result<GroupVersion> ParseGroupVersion(std::string_view text);

struct GroupKind {
  std::string Group;
  std::string Kind;

  bool Empty() const { return Group.empty() && Kind.empty(); }
  // "Extension.clusters.zelto.tessaly.com", or the kind alone for the core group.
  std::string String() const { return Group.empty() ? Kind : Kind + "." + Group; }
  auto operator<=>(const GroupKind&) const = default;
};

struct GroupResource {
  std::string Group;
  std::string Resource;

  bool Empty() const { return Group.empty() && Resource.empty(); }
  // "extensions.clusters.zelto.tessaly.com", or the resource alone for the core group.
  std::string String() const { return Group.empty() ? Resource : Resource + "." + Group; }
  auto operator<=>(const GroupResource&) const = default;
};

// "deployments.apps" -> {apps, deployments}; "pods" -> {"", pods}: the group is everything after
// the first dot.
GroupResource ParseGroupResource(std::string_view text);

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  bool Empty() const { return Group.empty() && Version.empty() && Kind.empty(); }
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  GroupKind GetGroupKind() const { return {Group, Kind}; }
  // "apps/v1, Kind=Deployment" ("/v1, Kind=Pod" for the core group).
  std::string String() const { return Group + "/" + Version + ", Kind=" + Kind; }
  // The apiVersion and kind texts: ("", "") for the empty value.
  std::pair<std::string, std::string> ToAPIVersionAndKind() const;
  auto operator<=>(const GroupVersionKind&) const = default;
};

// The kind of an apiVersion and kind pair; an apiVersion that does not parse gives the kind alone.
GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind);

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;

  bool Empty() const { return Group.empty() && Version.empty() && Resource.empty(); }
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  GroupResource GetGroupResource() const { return {Group, Resource}; }
  // "apps/v1, Resource=deployments".
  std::string String() const { return Group + "/" + Version + ", Resource=" + Resource; }
  auto operator<=>(const GroupVersionResource&) const = default;
};

inline GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {Group, Version, std::string(kind)};
}
inline GroupVersionResource GroupVersion::WithResource(std::string_view resource) const {
  return {Group, Version, std::string(resource)};
}

// ---------------------------------------------------------------------------------------------
// Type and object metadata

// The kind and apiVersion keys at the top level of every object.
struct TypeMeta {
  std::string Kind;
  std::string APIVersion;

  // The kind and the apiVersion split into group and version.
  kube::GroupVersionKind GroupVersionKind() const {
    return FromAPIVersionAndKind(APIVersion, Kind);
  }
  // Sets kind and apiVersion ("group/version", the version alone for the core group, and both
  // empty for the empty value).
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
    auto [api_version, kind] = gvk.ToAPIVersionAndKind();
    APIVersion = std::move(api_version);
    Kind = std::move(kind);
  }

  bool operator==(const TypeMeta&) const = default;
  static constexpr auto json = fields(field("kind", &TypeMeta::Kind, omitEmpty),
                                      field("apiVersion", &TypeMeta::APIVersion, omitEmpty));
};

struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  kube::UID UID;
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;

  bool operator==(const OwnerReference&) const = default;
  static constexpr auto json = fields(
      field("apiVersion", &OwnerReference::APIVersion), field("kind", &OwnerReference::Kind),
      field("name", &OwnerReference::Name), field("uid", &OwnerReference::UID),
      field("controller", &OwnerReference::Controller, omitEmpty),
      field("blockOwnerDeletion", &OwnerReference::BlockOwnerDeletion, omitEmpty));
};

// Arbitrary embedded JSON, kept as compact text. Empty text means "none" and travels as null.
// The text is the compact re-encoding of what was received: members come out in byte order of
// their keys, numbers in Go's float form when they are not integers.
struct RawExtension {
  std::string Raw;

  bool operator==(const RawExtension&) const = default;
  void EncodeJson(std::string& out) const {
    out.append(Raw.empty() ? std::string_view("null") : Raw);
  }
  support::Result<void> DecodeJson(const nlohmann::json& j);
  bool IsEmptyJson() const { return false; }
};

// The field set of a managed-fields entry: raw JSON, like RawExtension.
struct FieldsV1 {
  std::string Raw;

  bool operator==(const FieldsV1&) const = default;
  void EncodeJson(std::string& out) const {
    out.append(Raw.empty() ? std::string_view("null") : Raw);
  }
  support::Result<void> DecodeJson(const nlohmann::json& j);
};

using ManagedFieldsOperationType = std::string;
inline constexpr std::string_view kManagedFieldsOperationApply = "Apply";
inline constexpr std::string_view kManagedFieldsOperationUpdate = "Update";

struct ManagedFieldsEntry {
  std::string Manager;
  ManagedFieldsOperationType Operation;
  std::string APIVersion;
  std::optional<kube::Time> Time;
  std::string FieldsType;
  std::optional<kube::FieldsV1> FieldsV1;
  std::string Subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
  static constexpr auto json = fields(
      field("manager", &ManagedFieldsEntry::Manager, omitEmpty),
      field("operation", &ManagedFieldsEntry::Operation, omitEmpty),
      field("apiVersion", &ManagedFieldsEntry::APIVersion, omitEmpty),
      field("time", &ManagedFieldsEntry::Time, omitEmpty),
      field("fieldsType", &ManagedFieldsEntry::FieldsType, omitEmpty),
      field("fieldsV1", &ManagedFieldsEntry::FieldsV1, omitEmpty),
      field("subresource", &ManagedFieldsEntry::Subresource, omitEmpty));
};

// An object's metadata under the key "metadata". The zero value is written
// {"creationTimestamp":null}, as the API machinery writes it.
struct ObjectMeta : Copyable<ObjectMeta> {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  kube::UID UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;
  std::vector<ManagedFieldsEntry> ManagedFields;

  bool operator==(const ObjectMeta&) const = default;
  static constexpr auto json = fields(
      field("name", &ObjectMeta::Name, omitEmpty),
      field("generateName", &ObjectMeta::GenerateName, omitEmpty),
      field("namespace", &ObjectMeta::Namespace, omitEmpty),
      field("selfLink", &ObjectMeta::SelfLink, omitEmpty),
      field("uid", &ObjectMeta::UID, omitEmpty),
      field("resourceVersion", &ObjectMeta::ResourceVersion, omitEmpty),
      field("generation", &ObjectMeta::Generation, omitEmpty),
      field("creationTimestamp", &ObjectMeta::CreationTimestamp, omitEmpty),
      field("deletionTimestamp", &ObjectMeta::DeletionTimestamp, omitEmpty),
      field("deletionGracePeriodSeconds", &ObjectMeta::DeletionGracePeriodSeconds, omitEmpty),
      field("labels", &ObjectMeta::Labels, omitEmpty),
      field("annotations", &ObjectMeta::Annotations, omitEmpty),
      field("ownerReferences", &ObjectMeta::OwnerReferences, omitEmpty),
      field("finalizers", &ObjectMeta::Finalizers, omitEmpty),
      field("managedFields", &ObjectMeta::ManagedFields, omitEmpty));
};

// A list's metadata under the key "metadata".
struct ListMeta : Copyable<ListMeta> {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<int64_t> RemainingItemCount;

  bool operator==(const ListMeta&) const = default;
  static constexpr auto json = fields(
      field("selfLink", &ListMeta::SelfLink, omitEmpty),
      field("resourceVersion", &ListMeta::ResourceVersion, omitEmpty),
      field("continue", &ListMeta::Continue, omitEmpty),
      field("remainingItemCount", &ListMeta::RemainingItemCount, omitEmpty));
};

// ---------------------------------------------------------------------------------------------
// Label selectors

using LabelSelectorOperator = std::string;
inline constexpr std::string_view kLabelSelectorOpIn = "In";
inline constexpr std::string_view kLabelSelectorOpNotIn = "NotIn";
inline constexpr std::string_view kLabelSelectorOpExists = "Exists";
inline constexpr std::string_view kLabelSelectorOpDoesNotExist = "DoesNotExist";

struct LabelSelectorRequirement : Copyable<LabelSelectorRequirement> {
  std::string Key;
  LabelSelectorOperator Operator;
  std::vector<std::string> Values;

  bool operator==(const LabelSelectorRequirement&) const = default;
  static constexpr auto json = fields(
      field("key", &LabelSelectorRequirement::Key),
      field("operator", &LabelSelectorRequirement::Operator),
      field("values", &LabelSelectorRequirement::Values, omitEmpty));
};

struct LabelSelector : Copyable<LabelSelector> {
  std::map<std::string, std::string> MatchLabels;
  std::vector<LabelSelectorRequirement> MatchExpressions;

  bool operator==(const LabelSelector&) const = default;
  static constexpr auto json = fields(
      field("matchLabels", &LabelSelector::MatchLabels, omitEmpty),
      field("matchExpressions", &LabelSelector::MatchExpressions, omitEmpty));
};

// ---------------------------------------------------------------------------------------------
// Small value types

// An int32 or a text ("8080" or "http"), as port and percentage fields carry them.
struct IntOrString {
  enum class Type : uint8_t { Int = 0, String = 1 };
  Type Kind = Type::Int;
  int32_t IntVal = 0;
  std::string StrVal;

  static IntOrString FromInt(int32_t v) { return {Type::Int, v, {}}; }
  static IntOrString FromString(std::string s) { return {Type::String, 0, std::move(s)}; }
  // The text form: the number in decimal, or the text.
  std::string String() const { return Kind == Type::String ? StrVal : std::to_string(IntVal); }

  bool operator==(const IntOrString&) const = default;
  void EncodeJson(std::string& out) const;
  support::Result<void> DecodeJson(const nlohmann::json& j);
};

// Content types of the patch flavours.
using PatchType = std::string;
inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kStrategicMergePatchType =
    "application/strategic-merge-patch+json";
inline constexpr std::string_view kApplyPatchType = "application/apply-patch+yaml";

}  // namespace kube
