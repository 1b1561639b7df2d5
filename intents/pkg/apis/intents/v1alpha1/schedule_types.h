// Schedule: a recurring inspection and the state of its last run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/inspect/types.h"
#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "intents/pkg/apis/intents/v1alpha1/inspect_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Both keys are written even when unset. The image is a full record, so an empty one still lists
// its own keys with empty strings instead of vanishing.
struct InspectionConfig : kube::Copyable<InspectionConfig> {
  inspect::InspectType Type;
  InspectImage Image;

  static constexpr auto json = kube::fields(kube::field("type", &InspectionConfig::Type),
                                            kube::field("image", &InspectionConfig::Image));
  bool operator==(const InspectionConfig&) const = default;
};

struct ScheduleSpec : kube::Copyable<ScheduleSpec> {
  // Kept as plain text, so decoding does not check that it describes a usable rate; whoever reads
  // it has to parse it and handle a bad value.
  std::string Rate;
  std::string ScheduleID;
  // Stored by value, so a zero ScheduleSpec still contains the whole "inspectionSpec" object with
  // its type and image.
  InspectionConfig InspectionSpec;

  static constexpr auto json = kube::fields(
      kube::field("rate", &ScheduleSpec::Rate),
      kube::field("scheduleID", &ScheduleSpec::ScheduleID),
      kube::field("inspectionSpec", &ScheduleSpec::InspectionSpec));
  bool operator==(const ScheduleSpec&) const = default;
};

// All four keys are written in any state; a zero status is
// {"lastScheduledRun":"","inspectionID":"","status":"","numQueued":0}.
struct ScheduleStatus : kube::Copyable<ScheduleStatus> {
  // This is a string and not a kube::Time, so an unset run time is "" on the wire and not null,
  // and its format is not checked while decoding.
  std::string LastScheduledRun;
  std::string InspectionID;
  InspectStage Status;
  // The initializer matters: without it a default-initialised status would hold an indeterminate
  // number.
  int64_t NumQueued = 0;

  static constexpr auto json = kube::fields(
      kube::field("lastScheduledRun", &ScheduleStatus::LastScheduledRun),
      kube::field("inspectionID", &ScheduleStatus::InspectionID),
      kube::field("status", &ScheduleStatus::Status),
      kube::field("numQueued", &ScheduleStatus::NumQueued));
  bool operator==(const ScheduleStatus&) const = default;
};

struct Schedule : kube::Kind<Schedule> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ScheduleSpec Spec;
  ScheduleStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&Schedule::TypeMeta),
      kube::field("metadata", &Schedule::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Schedule::Spec, kube::omitEmpty),
      kube::field("status", &Schedule::Status, kube::omitEmpty));
  bool operator==(const Schedule&) const = default;
};

struct ScheduleList : kube::ListKind<ScheduleList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // An absent list encodes as null and an empty one as [], so test for presence before iterating.
  std::optional<std::vector<Schedule>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ScheduleList::TypeMeta),
      kube::field("metadata", &ScheduleList::ListMeta, kube::omitEmpty),
      kube::field("items", &ScheduleList::Items));
  bool operator==(const ScheduleList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::Schedule);
// Both extern lines here are matched by a line in register.cpp; a new kind in this header needs
// the same pair.
KUBE_CODEC_EXTERN(intents::v1alpha1::ScheduleList);
