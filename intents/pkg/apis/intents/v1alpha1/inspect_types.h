// Inspect: one inspection run (logs or CIS benchmark) with its events and progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/inspect/types.h"
#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using InspectStage = std::string;
using ObjectKind = std::string;
using Targets = std::string;

// Narrows a log request by namespace, object kind and object name. Only the namespace key lacks
// omitEmpty; the kind and name may be left out, and an empty string stands for that in memory.
struct FieldSelector : kube::Copyable<FieldSelector> {
  std::string Namespace;
  // Qualified because the member shares the name of the alias; with the bare name the declaration
  // would change its meaning inside the struct.
  v1alpha1::ObjectKind ObjectKind;
  std::string ObjectName;

  static constexpr auto json = kube::fields(
      kube::field("namespace", &FieldSelector::Namespace),
      kube::field("objectKind", &FieldSelector::ObjectKind, kube::omitEmpty),
      kube::field("objectName", &FieldSelector::ObjectName, kube::omitEmpty));
  bool operator==(const FieldSelector&) const = default;
};

// Options for a log inspection, most of them named like the Kubernetes pod log options. All are
// plain values and not optionals, so zero, false and the empty string double as "not set".
struct LogsSpec : kube::Copyable<LogsSpec> {
  std::string LabelSelector;
  // Entries may be empty optionals; skip or reject them before reading their fields.
  std::vector<std::optional<FieldSelector>> FieldSelectors;
  bool Previous = false;
  // An age relative to now: 3600 covers the last hour. SinceTime below gives an absolute start
  // instead. The struct can hold both, though Kubernetes accepts only one of the two in a log
  // request.
  int64_t SinceSeconds = 0;
  std::string SinceTime;
  bool Timestamps = false;
  // Zero cannot be told from unset, so a request for exactly zero lines cannot be expressed. The
  // same holds for LimitBytes.
  int64_t TailLines = 0;
  int64_t LimitBytes = 0;

  static constexpr auto json = kube::fields(
      kube::field("labelSelector", &LogsSpec::LabelSelector, kube::omitEmpty),
      kube::field("fieldSelectors", &LogsSpec::FieldSelectors, kube::omitEmpty),
      kube::field("previous", &LogsSpec::Previous, kube::omitEmpty),
      kube::field("sinceSeconds", &LogsSpec::SinceSeconds, kube::omitEmpty),
      kube::field("sinceTime", &LogsSpec::SinceTime, kube::omitEmpty),
      kube::field("timestamps", &LogsSpec::Timestamps, kube::omitEmpty),
      kube::field("tailLines", &LogsSpec::TailLines, kube::omitEmpty),
      kube::field("limitBytes", &LogsSpec::LimitBytes, kube::omitEmpty));
  bool operator==(const LogsSpec&) const = default;
};

struct CisSpec : kube::Copyable<CisSpec> {
  // Each target is a std::string alias, so the list accepts any text and does not check it against
  // known targets.
  std::vector<Targets> CisTargets;

  static constexpr auto json = kube::fields(
      kube::field("cisTargets", &CisSpec::CisTargets, kube::omitEmpty));
  bool operator==(const CisSpec&) const = default;
};

struct InspectEvent : kube::Copyable<InspectEvent> {
  std::string Type;
  std::string Reason;
  std::string Message;
  // A bare integer that starts at 0, unlike the kube::Time used in the data protection status. The
  // type does not carry its unit, so writers and readers have to agree on one.
  int64_t Time = 0;

  static constexpr auto json = kube::fields(
      kube::field("type", &InspectEvent::Type), kube::field("reason", &InspectEvent::Reason),
      kube::field("message", &InspectEvent::Message), kube::field("time", &InspectEvent::Time));
  bool operator==(const InspectEvent&) const = default;
};

// Two counters, for example 10 total and 3 completed for a run with 7 tests left. Both start at 0,
// so code that computes a percentage must handle a total of 0 first. The struct does not enforce
// that completed stays within total.
struct ProgressInfo : kube::Copyable<ProgressInfo> {
  int64_t TotalTests = 0;
  int64_t CompletedTests = 0;

  static constexpr auto json = kube::fields(
      kube::field("totalTests", &ProgressInfo::TotalTests),
      kube::field("completedTests", &ProgressInfo::CompletedTests));
  bool operator==(const ProgressInfo&) const = default;
};

// Describes one run. Type is stored apart from the two optional option blocks, and the struct does
// not enforce that the block fitting the type is set, so check the optional before use even when
// Type suggests it is there.
struct InspectSpec : kube::Copyable<InspectSpec> {
  std::string InspectionID;
  std::string UploadTargetURL;
  inspect::InspectType Type;
  InspectImage Image;
  // Named like its type, hence the qualifier. CISSpec below differs from CisSpec in case and needs
  // none.
  std::optional<v1alpha1::LogsSpec> LogsSpec;
  std::optional<CisSpec> CISSpec;

  // The four keys without omitEmpty belong to every run; only the two option blocks are marked for
  // omission. Note that CISSpec is stored under cisSpec.
  static constexpr auto json = kube::fields(
      kube::field("inspectionID", &InspectSpec::InspectionID),
      kube::field("uploadTargetURL", &InspectSpec::UploadTargetURL),
      kube::field("type", &InspectSpec::Type), kube::field("image", &InspectSpec::Image),
      kube::field("logsSpec", &InspectSpec::LogsSpec, kube::omitEmpty),
      kube::field("cisSpec", &InspectSpec::CISSpec, kube::omitEmpty));
  bool operator==(const InspectSpec&) const = default;
};

struct InspectStatus : kube::Copyable<InspectStatus> {
  InspectStage Status;
  // A string, so == and sorting work on the text: the same instant written in two time zones
  // counts as two different values.
  std::string LastModified;
  // Unset and empty are different values here, and the events key has no omitEmpty, unlike the
  // condition lists of other kinds.
  std::optional<std::vector<InspectEvent>> Events;
  ProgressInfo Progress;

  static constexpr auto json = kube::fields(
      kube::field("status", &InspectStatus::Status),
      kube::field("lastModified", &InspectStatus::LastModified),
      kube::field("events", &InspectStatus::Events),
      kube::field("progress", &InspectStatus::Progress));
  bool operator==(const InspectStatus&) const = default;
};

// The spec's InspectionID identifies the run independently of the object's name in its metadata;
// the types do not require the two to agree.
struct Inspect : kube::Kind<Inspect> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  InspectSpec Spec;
  InspectStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&Inspect::TypeMeta),
      kube::field("metadata", &Inspect::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Inspect::Spec, kube::omitEmpty),
      kube::field("status", &Inspect::Status, kube::omitEmpty));
  bool operator==(const Inspect&) const = default;
};

struct InspectList : kube::ListKind<InspectList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Each item brings its full event list along, so copying this list can be costly; iterate by
  // reference.
  std::optional<std::vector<Inspect>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&InspectList::TypeMeta),
      kube::field("metadata", &InspectList::ListMeta, kube::omitEmpty),
      kube::field("items", &InspectList::Items));
  bool operator==(const InspectList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::Inspect);
KUBE_CODEC_EXTERN(intents::v1alpha1::InspectList);
