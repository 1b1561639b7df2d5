// RemoteResourceAction: one action on a resource of a cluster (apply, patch, delete, ...) and
// its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using RemoteResourceActionType = std::string;
using RemoteResourceActionState = std::string;

// Neither field is marked omitEmpty, so both keys are written even when unset: a zero patch
// encodes as {"type":"","data":null}.
struct RemoteResourcePatch : kube::Copyable<RemoteResourcePatch> {
  kube::PatchType Type;
  // Raw JSON is embedded as a value, not as a quoted string: the text {"data":{"k":"v"}} appears
  // on the wire as that nested object.
  kube::RawExtension Data;

  // The table ties each wire key to a member, and its order is the order of the keys in the
  // output.
  static constexpr auto json = kube::fields(kube::field("type", &RemoteResourcePatch::Type),
                                            kube::field("data", &RemoteResourcePatch::Data));
  bool operator==(const RemoteResourcePatch&) const = default;
};

// A zero result still encodes as {"error":{"metadata":{}},"resource":null} despite omitEmpty on
// both fields. A reader therefore cannot take the presence of "error" as a sign of failure and has
// to look inside it.
struct RemoteResourceActionResult : kube::Copyable<RemoteResourceActionResult> {
  kube::Status Error;
  kube::RawExtension Resource;

  static constexpr auto json = kube::fields(
      kube::field("error", &RemoteResourceActionResult::Error, kube::omitEmpty),
      kube::field("resource", &RemoteResourceActionResult::Resource, kube::omitEmpty));
  bool operator==(const RemoteResourceActionResult&) const = default;
};

// A zero spec encodes as {"resource":null}: the empty type and the absent patch are dropped, while
// the raw resource is written as null.
struct RemoteResourceActionSpec : kube::Copyable<RemoteResourceActionSpec> {
  RemoteResourceActionType Type;
  // Decoding keeps equivalent JSON, not the original text: {"b":1,"a":[true,null]} is stored as
  // {"a":[true,null],"b":1}. Comparing Raw with the text that was sent can therefore fail.
  kube::RawExtension Resource;
  // Absent means that no key is written, and a null on the wire decodes back to absent.
  std::optional<RemoteResourcePatch> Patch;

  static constexpr auto json = kube::fields(
      kube::field("type", &RemoteResourceActionSpec::Type, kube::omitEmpty),
      kube::field("resource", &RemoteResourceActionSpec::Resource, kube::omitEmpty),
      kube::field("patch", &RemoteResourceActionSpec::Patch, kube::omitEmpty));
  bool operator==(const RemoteResourceActionSpec&) const = default;
};

struct RemoteResourceActionStatus : kube::Copyable<RemoteResourceActionStatus> {
  std::vector<Condition> Conditions;
  RemoteResourceActionState ComputedState;
  // Held by value, so a status has a result record even before anything is reported, and a zero
  // status writes it out.
  RemoteResourceActionResult Result;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &RemoteResourceActionStatus::Conditions, kube::omitEmpty),
      kube::field("computedState", &RemoteResourceActionStatus::ComputedState, kube::omitEmpty),
      kube::field("result", &RemoteResourceActionStatus::Result, kube::omitEmpty));
  bool operator==(const RemoteResourceActionStatus&) const = default;
};

struct RemoteResourceAction : kube::Kind<RemoteResourceAction> {
  // Inlined in the table below, so its fields sit at the top level of the object beside "metadata"
  // and not under a key of their own.
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  RemoteResourceActionSpec Spec;
  RemoteResourceActionStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&RemoteResourceAction::TypeMeta),
      kube::field("metadata", &RemoteResourceAction::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &RemoteResourceAction::Spec, kube::omitEmpty),
      kube::field("status", &RemoteResourceAction::Status, kube::omitEmpty));
  bool operator==(const RemoteResourceAction&) const = default;
};

struct RemoteResourceActionList : kube::ListKind<RemoteResourceActionList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // There is no omitEmpty on this field, so absent items are written as null, which stays distinct
  // from a present list with no elements.
  std::optional<std::vector<RemoteResourceAction>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&RemoteResourceActionList::TypeMeta),
      kube::field("metadata", &RemoteResourceActionList::ListMeta, kube::omitEmpty),
      kube::field("items", &RemoteResourceActionList::Items));
  bool operator==(const RemoteResourceActionList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::RemoteResourceAction);
// Needs the matching KUBE_CODEC_INSTANTIATE line in register.cpp, since including files rely on
// that one compiled copy.
KUBE_CODEC_EXTERN(intents::v1alpha1::RemoteResourceActionList);
