// Records and enums shared by the kinds of the clusters group.
#pragma once

#include <cstdint>
#include <string>

#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace clusters::v1alpha1 {

// Lifecycle of a resource handled by the cluster agent.
enum ResourceStatus : int32_t {
  ResourceStatus_UNKNOWN = 0,
  ResourceStatus_PENDING = 1,
  ResourceStatus_PROCESSING = 2,
  ResourceStatus_CREATING = 3,
  ResourceStatus_COMPLETE = 4,
  ResourceStatus_READY = 5,
  ResourceStatus_DELETING = 6,
  ResourceStatus_ERROR = 7,
  ResourceStatus_DETACHING = 8,
};

enum ResourceHealth : int32_t {
  ResourceHealth_UNSPECIFIED = 0,
  ResourceHealth_HEALTHY = 1,
  ResourceHealth_WARNING = 2,
  ResourceHealth_UNHEALTHY = 3,
  ResourceHealth_DISCONNECTED = 4,
  ResourceHealth_OVER_LIMIT = 5,
};

// Open sets: whatever text the producer wrote is carried unchanged.
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;

// The Kubernetes condition status text ("True", "False", "Unknown").
using ConditionStatus = std::string;

struct ApplicationCondition : kube::Copyable<ApplicationCondition> {
  ApplicationConditionType Type;
  ConditionStatus Status;
  ApplicationConditionSeverity Severity;
  kube::Time LastTransitionTime;
  std::string Reason;
  std::string Message;

  static constexpr auto json = kube::fields(
      kube::field("type", &ApplicationCondition::Type),
      kube::field("status", &ApplicationCondition::Status),
      kube::field("severity", &ApplicationCondition::Severity, kube::omitEmpty),
      kube::field("lastTransitionTime", &ApplicationCondition::LastTransitionTime, kube::omitEmpty),
      kube::field("reason", &ApplicationCondition::Reason, kube::omitEmpty),
      kube::field("message", &ApplicationCondition::Message, kube::omitEmpty));
  bool operator==(const ApplicationCondition&) const = default;
};

}  // namespace clusters::v1alpha1
