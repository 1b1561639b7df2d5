// DetachConfig: detaching a cluster, with the extensions to remove and how each went.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using DetachStatus = std::string;

// An extension named in a detach request; not a kind of this group.
struct Extension : kube::Copyable<Extension> {
  // Nothing in this type or in DetachConfigSpec keeps names unique, so a request can list the same
  // extension twice.
  std::string Name;
  // Free-form string pairs. std::map keeps keys unique and sorted, so two configs filled in a
  // different order still compare equal.
  std::map<std::string, std::string> Config;

  static constexpr auto json = kube::fields(
      kube::field("name", &Extension::Name, kube::omitEmpty),
      kube::field("config", &Extension::Config, kube::omitEmpty));
  bool operator==(const Extension&) const = default;
};

// The outcome for one extension. It is linked to the request only through Name: there is no index
// or pointer back to the Extension entry, so a reader has to match the two lists by name and not
// by position.
struct ExtensionStatus : kube::Copyable<ExtensionStatus> {
  std::string Name;
  // Plain text underneath, so a misspelled status compiles. A default-constructed entry has an
  // empty status, which is distinct from any named state.
  DetachStatus Status;
  std::string Message;

  static constexpr auto json = kube::fields(
      kube::field("name", &ExtensionStatus::Name, kube::omitEmpty),
      kube::field("status", &ExtensionStatus::Status, kube::omitEmpty),
      kube::field("message", &ExtensionStatus::Message, kube::omitEmpty));
  bool operator==(const ExtensionStatus&) const = default;
};

// The request half: which cluster, and which extensions with their settings. Extensions are stored
// by value, so copying the spec copies each config map along with it.
struct DetachConfigSpec : kube::Copyable<DetachConfigSpec> {
  std::string ClusterUID;
  // Order counts in ==: the same extensions listed in another order make the specs unequal, which
  // matters to code that uses == to detect a change.
  std::vector<Extension> Extensions;

  static constexpr auto json = kube::fields(
      kube::field("clusterUID", &DetachConfigSpec::ClusterUID, kube::omitEmpty),
      kube::field("extensions", &DetachConfigSpec::Extensions, kube::omitEmpty));
  bool operator==(const DetachConfigSpec&) const = default;
};

struct DetachConfigStatus : kube::Copyable<DetachConfigStatus> {
  // Starts empty. A shorter list than Spec.Extensions is a valid value, so a missing name means no
  // result is recorded, not that the extension succeeded.
  std::vector<ExtensionStatus> ExtensionStatuses;

  // The key is the singular extensionStatus although the member is plural and holds a list. Keep
  // the spelling, or stored objects lose their match.
  static constexpr auto json = kube::fields(
      kube::field("extensionStatus", &DetachConfigStatus::ExtensionStatuses, kube::omitEmpty));
  bool operator==(const DetachConfigStatus&) const = default;
};

// Joins request and results in one object. Extension results live in Status and never in the
// Extension entries, so the spec can be compared on its own to see whether the request changed.
struct DetachConfig : kube::Kind<DetachConfig> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  DetachConfigSpec Spec;
  DetachConfigStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&DetachConfig::TypeMeta),
      kube::field("metadata", &DetachConfig::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &DetachConfig::Spec, kube::omitEmpty),
      kube::field("status", &DetachConfig::Status, kube::omitEmpty));
  bool operator==(const DetachConfig&) const = default;
};

struct DetachConfigList : kube::ListKind<DetachConfigList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Holds whole DetachConfig values, so a copy of the list duplicates each item and edits to the
  // copy leave the original alone.
  std::optional<std::vector<DetachConfig>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&DetachConfigList::TypeMeta),
      kube::field("metadata", &DetachConfigList::ListMeta, kube::omitEmpty),
      kube::field("items", &DetachConfigList::Items));
  bool operator==(const DetachConfigList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::DetachConfig);
// The list type needs its own line; declaring the item type alone does not cover it.
KUBE_CODEC_EXTERN(intents::v1alpha1::DetachConfigList);
