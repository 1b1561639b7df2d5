// ExtensionConfig: configuration maps handed to the extensions of a cluster.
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

using ExtensionConfigState = std::string;

// The payload half of ExtensionConfig. It embeds complete ConfigMap objects instead of references,
// so the object carries the data itself, and later changes to a ConfigMap of the same name
// elsewhere do not alter this copy.
struct ExtensionConfigSpec : kube::Copyable<ExtensionConfigSpec> {
  // Order and content both count in ==, and nothing here prevents two maps with the same name.
  std::vector<kube::ConfigMap> ConfigMaps;

  static constexpr auto json = kube::fields(
      kube::field("configMaps", &ExtensionConfigSpec::ConfigMaps, kube::omitEmpty));
  bool operator==(const ExtensionConfigSpec&) const = default;
};

struct ExtensionConfigStatus : kube::Copyable<ExtensionConfigStatus> {
  // A single state for the whole object, not one per ConfigMap, so it cannot tell which map a
  // problem belongs to. Empty means that no state has been recorded.
  ExtensionConfigState State;

  static constexpr auto json = kube::fields(
      kube::field("state", &ExtensionConfigStatus::State, kube::omitEmpty));
  bool operator==(const ExtensionConfigStatus&) const = default;
};

// Copying an ExtensionConfig copies each embedded ConfigMap with it, so pass it by reference where
// no separate copy is needed.
struct ExtensionConfig : kube::Kind<ExtensionConfig> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ExtensionConfigSpec Spec;
  ExtensionConfigStatus Status;

  // Each pointer must name this struct. When the block is copied for a new kind, the pointers and
  // the base class argument have to change together.
  static constexpr auto json = kube::fields(
      kube::inlined(&ExtensionConfig::TypeMeta),
      kube::field("metadata", &ExtensionConfig::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &ExtensionConfig::Spec, kube::omitEmpty),
      kube::field("status", &ExtensionConfig::Status, kube::omitEmpty));
  bool operator==(const ExtensionConfig&) const = default;
};

struct ExtensionConfigList : kube::ListKind<ExtensionConfigList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // An unset optional is not an empty vector; dereferencing it unset is undefined behaviour.
  std::optional<std::vector<ExtensionConfig>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ExtensionConfigList::TypeMeta),
      kube::field("metadata", &ExtensionConfigList::ListMeta, kube::omitEmpty),
      kube::field("items", &ExtensionConfigList::Items));
  bool operator==(const ExtensionConfigList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::ExtensionConfig);
KUBE_CODEC_EXTERN(intents::v1alpha1::ExtensionConfigList);
