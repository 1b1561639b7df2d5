// SyncConfiguration: which resources the cluster agent watches or lists, and how often.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// A zero spec encodes as
// {"watchResources":null,"listResources":null,"pollInterval":"0s","resyncInterval":"0s"}: the
// lists have no omitEmpty, and a zero duration is written in spite of it.
struct SyncConfigurationSpec : kube::Copyable<SyncConfigurationSpec> {
  // Absent and empty differ here: null decodes to no value and [] to a present list of length
  // zero, and each is written back the way it came.
  std::optional<std::vector<std::string>> WatchResources;
  std::optional<std::vector<std::string>> ListResources;
  // Durations travel as text, for example "30s" for thirty seconds and "1h0m0s" for one hour. A
  // bare number such as 30 or a word such as "soon" fails the decode with an error that names the
  // key.
  kube::Duration PollInterval;
  kube::Duration ResyncInterval;

  static constexpr auto json = kube::fields(
      kube::field("watchResources", &SyncConfigurationSpec::WatchResources),
      kube::field("listResources", &SyncConfigurationSpec::ListResources),
      kube::field("pollInterval", &SyncConfigurationSpec::PollInterval, kube::omitEmpty),
      kube::field("resyncInterval", &SyncConfigurationSpec::ResyncInterval, kube::omitEmpty));
  bool operator==(const SyncConfigurationSpec&) const = default;
};

// A record without fields, which encodes as {} and still appears under "status" in the object.
struct SyncConfigurationStatus : kube::Copyable<SyncConfigurationStatus> {
  static constexpr auto json = kube::fields();
  bool operator==(const SyncConfigurationStatus&) const = default;
};

// A wrong type anywhere inside fails the decode of the whole object, so "status":[] is rejected
// even though the status has no fields.
struct SyncConfiguration : kube::Kind<SyncConfiguration> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  SyncConfigurationSpec Spec;
  SyncConfigurationStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&SyncConfiguration::TypeMeta),
      kube::field("metadata", &SyncConfiguration::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &SyncConfiguration::Spec, kube::omitEmpty),
      kube::field("status", &SyncConfiguration::Status, kube::omitEmpty));
  bool operator==(const SyncConfiguration&) const = default;
};

struct SyncConfigurationList : kube::ListKind<SyncConfigurationList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Without omitEmpty, an absent list is written as null.
  std::optional<std::vector<SyncConfiguration>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&SyncConfigurationList::TypeMeta),
      kube::field("metadata", &SyncConfigurationList::ListMeta, kube::omitEmpty),
      kube::field("items", &SyncConfigurationList::Items));
  bool operator==(const SyncConfigurationList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::SyncConfiguration);
// The spec and status records have no extern line; only the kind and its list kind are listed here
// and in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::SyncConfigurationList);
