// DataProtectionAction: one backup or restore request and its progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "intents/pkg/apis/intents/v1alpha1/data_protection_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using ActionType = std::string;
using DataProtectionResourceVersion = std::string;

struct DataProtectionActionSpec : kube::Copyable<DataProtectionActionSpec> {
  // Held as a string, so a document such as {"a":1} appears in the output as a quoted, escaped
  // text and not as a nested object. Comparison is by text too: the same document with other
  // spacing makes the specs unequal.
  std::string RawJson;  // the request document, carried as text
  ActionType Action;
  DataProtectionResourceVersion Version;

  // The key is "raw", not the member's name. All three keys lack omitEmpty, so an action without a
  // version still writes an empty "version".
  static constexpr auto json = kube::fields(
      kube::field("raw", &DataProtectionActionSpec::RawJson),
      kube::field("action", &DataProtectionActionSpec::Action),
      kube::field("version", &DataProtectionActionSpec::Version));
  bool operator==(const DataProtectionActionSpec&) const = default;
};

struct DataProtectionActionStatus : kube::Copyable<DataProtectionActionStatus> {
  // This is the status inside the status: in the whole object it sits at status.status. It is
  // written even when empty, unlike the message.
  DataProtectionState Status;
  std::string Message;
  // Both counts are optional so that "not reported" differs from zero: Remaining holding 0 says
  // nothing is left, while nullopt says no figure was given. Check for a value before computing
  // progress from Total and Remaining, and check that Total isn't 0 before dividing by it.
  std::optional<int64_t> Total;
  std::optional<int64_t> Remaining;
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("status", &DataProtectionActionStatus::Status),
      kube::field("message", &DataProtectionActionStatus::Message, kube::omitEmpty),
      kube::field("total", &DataProtectionActionStatus::Total, kube::omitEmpty),
      kube::field("remaining", &DataProtectionActionStatus::Remaining, kube::omitEmpty),
      kube::field("conditions", &DataProtectionActionStatus::Conditions, kube::omitEmpty));
  bool operator==(const DataProtectionActionStatus&) const = default;
};

struct DataProtectionAction : kube::Kind<DataProtectionAction> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  DataProtectionActionSpec Spec;
  DataProtectionActionStatus Status;

  // Request and progress share one object but have separate keys, so Spec holds what was asked for
  // and Status what has been reported about it.
  static constexpr auto json = kube::fields(
      kube::inlined(&DataProtectionAction::TypeMeta),
      kube::field("metadata", &DataProtectionAction::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &DataProtectionAction::Spec, kube::omitEmpty),
      kube::field("status", &DataProtectionAction::Status, kube::omitEmpty));
  bool operator==(const DataProtectionAction&) const = default;
};

struct DataProtectionActionList : kube::ListKind<DataProtectionActionList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Having no omitEmpty on its key sets this apart from the condition list in the status, and the
  // optional keeps "no list" apart from a list of no actions.
  std::optional<std::vector<DataProtectionAction>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&DataProtectionActionList::TypeMeta),
      kube::field("metadata", &DataProtectionActionList::ListMeta, kube::omitEmpty),
      kube::field("items", &DataProtectionActionList::Items));
  bool operator==(const DataProtectionActionList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::DataProtectionAction);
// This line and the one above cover only the two top-level types; the spec and status are reached
// through the object's own field table.
KUBE_CODEC_EXTERN(intents::v1alpha1::DataProtectionActionList);
