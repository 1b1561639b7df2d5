// SampleCounter and SampleTrackerCleanup: the sample kinds that exercise the intents controllers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using OperationType = std::string;
using SampleCounterState = std::string;
using SampleTrackerState = std::string;

// No key is optional in the output: a zero spec encodes as
// {"username":"","count":0,"namespace":"","operation":""}.
struct SampleCounterSpec : kube::Copyable<SampleCounterSpec> {
  std::string Username;
  // A null decodes to 0, while a fraction such as 1.5 or a quoted "7" is an error that names the
  // key.
  uint16_t Count = 0;  // a count outside 0..65535 fails the decode instead of wrapping
  std::string Namespace;
  // The alias is a plain string, so decoding accepts any text here; the type itself does not limit
  // the values.
  OperationType Operation;

  static constexpr auto json = kube::fields(
      kube::field("username", &SampleCounterSpec::Username),
      kube::field("count", &SampleCounterSpec::Count),
      kube::field("namespace", &SampleCounterSpec::Namespace),
      kube::field("operation", &SampleCounterSpec::Operation));
  bool operator==(const SampleCounterSpec&) const = default;
};

// The state is written even when empty, whereas an empty error message leaves its key out, so a
// zero status is {"state":""}.
struct SampleCounterStatus : kube::Copyable<SampleCounterStatus> {
  SampleCounterState State;
  std::string ErrorMessage;

  static constexpr auto json = kube::fields(
      kube::field("state", &SampleCounterStatus::State),
      kube::field("errorMessage", &SampleCounterStatus::ErrorMessage, kube::omitEmpty));
  bool operator==(const SampleCounterStatus&) const = default;
};

// Spec and Status are plain records, not optionals, so code can read them without a presence
// check; an object whose status was not sent simply holds the default one.
struct SampleCounter : kube::Kind<SampleCounter> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  SampleCounterSpec Spec;
  SampleCounterStatus Status;

  // The keys follow the order of this table. For the record fields omitEmpty does not suppress a
  // zero value: "metadata", "spec" and "status" still appear in the output.
  static constexpr auto json = kube::fields(
      kube::inlined(&SampleCounter::TypeMeta),
      kube::field("metadata", &SampleCounter::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &SampleCounter::Spec, kube::omitEmpty),
      kube::field("status", &SampleCounter::Status, kube::omitEmpty));
  bool operator==(const SampleCounter&) const = default;
};

struct SampleCounterList : kube::ListKind<SampleCounterList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Absent items and an empty list are two different values, and operator== tells them apart.
  // Check has_value() before going through the list.
  std::optional<std::vector<SampleCounter>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&SampleCounterList::TypeMeta),
      kube::field("metadata", &SampleCounterList::ListMeta, kube::omitEmpty),
      kube::field("items", &SampleCounterList::Items));
  bool operator==(const SampleCounterList&) const = default;
};

// A spec without fields still has a place in the object: a zero SampleTrackerCleanup contains
// "spec":{}.
struct SampleTrackerCleanupSpec : kube::Copyable<SampleTrackerCleanupSpec> {
  // The empty table is what makes this record encode as {}. A member added later reaches the wire
  // only when it is also listed here.
  static constexpr auto json = kube::fields();
  bool operator==(const SampleTrackerCleanupSpec&) const = default;
};

struct SampleTrackerCleanupStatus : kube::Copyable<SampleTrackerCleanupStatus> {
  SampleTrackerState State;
  std::string Message;
  // Optional so that a known count of 0 can be told from no count at all: 0 is written as
  // "remaining":0, and an absent value leaves the key out.
  std::optional<int64_t> Remaining;

  static constexpr auto json = kube::fields(
      kube::field("state", &SampleTrackerCleanupStatus::State),
      kube::field("message", &SampleTrackerCleanupStatus::Message, kube::omitEmpty),
      kube::field("remaining", &SampleTrackerCleanupStatus::Remaining, kube::omitEmpty));
  bool operator==(const SampleTrackerCleanupStatus&) const = default;
};

// A default object encodes as
// {"metadata":{"creationTimestamp":null},"spec":{},"status":{"state":""}}. The type fields add
// nothing to it while they are empty.
struct SampleTrackerCleanup : kube::Kind<SampleTrackerCleanup> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  SampleTrackerCleanupSpec Spec;
  SampleTrackerCleanupStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&SampleTrackerCleanup::TypeMeta),
      kube::field("metadata", &SampleTrackerCleanup::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &SampleTrackerCleanup::Spec, kube::omitEmpty),
      kube::field("status", &SampleTrackerCleanup::Status, kube::omitEmpty));
  bool operator==(const SampleTrackerCleanup&) const = default;
};

// The list carries ListMeta where the item kind carries ObjectMeta, so an empty "metadata" here is
// {} without a creation timestamp.
struct SampleTrackerCleanupList : kube::ListKind<SampleTrackerCleanupList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Written as null when absent, because the table entry has no omitEmpty.
  std::optional<std::vector<SampleTrackerCleanup>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&SampleTrackerCleanupList::TypeMeta),
      kube::field("metadata", &SampleTrackerCleanupList::ListMeta, kube::omitEmpty),
      kube::field("items", &SampleTrackerCleanupList::Items));
  bool operator==(const SampleTrackerCleanupList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::SampleCounter);
KUBE_CODEC_EXTERN(intents::v1alpha1::SampleCounterList);
KUBE_CODEC_EXTERN(intents::v1alpha1::SampleTrackerCleanup);
// The item kinds and the list kinds each need their own extern line, paired one to one with the
// instantiations in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::SampleTrackerCleanupList);
