// ExtensionResourceOwner: marks resources as owned by an extension. Spec and status carry nothing
// yet but are always written, as empty objects.
#pragma once

#include <optional>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace clusters::v1alpha1 {

struct ExtensionResourceOwnerSpec : kube::Copyable<ExtensionResourceOwnerSpec> {
  static constexpr auto json = kube::fields();
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};

struct ExtensionResourceOwnerStatus : kube::Copyable<ExtensionResourceOwnerStatus> {
  static constexpr auto json = kube::fields();
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

// Metadata comes last here, on the wire as well.
struct ExtensionResourceOwner : kube::Kind<ExtensionResourceOwner> {
  kube::TypeMeta TypeMeta;
  ExtensionResourceOwnerSpec Spec;
  ExtensionResourceOwnerStatus Status;
  kube::ObjectMeta ObjectMeta;

  static constexpr auto json = kube::fields(
      kube::inlined(&ExtensionResourceOwner::TypeMeta),
      kube::field("spec", &ExtensionResourceOwner::Spec, kube::omitEmpty),
      kube::field("status", &ExtensionResourceOwner::Status, kube::omitEmpty),
      kube::field("metadata", &ExtensionResourceOwner::ObjectMeta, kube::omitEmpty));
  bool operator==(const ExtensionResourceOwner&) const = default;
};

struct ExtensionResourceOwnerList : kube::ListKind<ExtensionResourceOwnerList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::optional<std::vector<ExtensionResourceOwner>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ExtensionResourceOwnerList::TypeMeta),
      kube::field("metadata", &ExtensionResourceOwnerList::ListMeta, kube::omitEmpty),
      kube::field("items", &ExtensionResourceOwnerList::Items));
  bool operator==(const ExtensionResourceOwnerList&) const = default;
};

}  // namespace clusters::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(clusters::v1alpha1::ExtensionResourceOwner);
KUBE_CODEC_EXTERN(clusters::v1alpha1::ExtensionResourceOwnerList);
