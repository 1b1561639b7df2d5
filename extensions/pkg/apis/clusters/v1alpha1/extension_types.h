// Extension: one extension installed on a cluster, with its desired and observed versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extensions/pkg/apis/clusters/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace clusters::v1alpha1 {

// Processing state of an extension. 2, 4 and 5 are terminal; values outside the list are carried
// as they come.
enum ExtensionState : int32_t {
  // The numbers do not follow the order of progress: pending is 6 but processed is 4. Test for
  // particular states, not with less-than or greater-than.
  EXTN_STATE_UNSPECIFIED = 0,
  EXTN_STATE_ROLLING_BACK = 1,
  EXTN_STATE_ROLLED_BACK = 2,
  EXTN_STATE_PROCESSING = 3,
  EXTN_STATE_PROCESSED = 4,
  EXTN_STATE_FAILED = 5,
  EXTN_STATE_PENDING = 6,
  EXTN_STATE_OUT_OF_SYNC = 7,
};

// Not interchangeable with ResourceHealth, though both are plain int32_t enums: 2 means unhealthy
// here but warning there, where unhealthy is 3.
enum ExtensionHealth : int32_t {
  EXTN_HEALTH_UNKNOWN = 0,
  EXTN_HEALTH_HEALTHY = 1,
  EXTN_HEALTH_UNHEALTHY = 2,
};

using DeploymentType = std::string;

// Only the type is written unconditionally. A timeout or monitor period of 0 is left out, so a
// reader sees no difference between 0 and unset.
struct DeploymentStrategy : kube::Copyable<DeploymentStrategy> {
  DeploymentType Type;
  std::string ExtensionLifecycleOwner;
  int64_t ProcessingTimeout = 0;
  int64_t RollbackMonitorPeriod = 0;

  // RollbackMonitorPeriod travels under its historical key only.
  static constexpr auto json = kube::fields(
      kube::field("type", &DeploymentStrategy::Type),
      kube::field("extensionLifecycleOwner", &DeploymentStrategy::ExtensionLifecycleOwner,
                  kube::omitEmpty),
      kube::field("processingTimeout", &DeploymentStrategy::ProcessingTimeout, kube::omitEmpty),
      kube::field("overlapTimePeriod", &DeploymentStrategy::RollbackMonitorPeriod,
                  kube::omitEmpty));
  bool operator==(const DeploymentStrategy&) const = default;
};

// Version, name, objects and deploymentStrategy are written even when empty, so their keys are
// present in any encoded spec; description and imageRegistry appear only when filled.
struct ExtensionSpec : kube::Copyable<ExtensionSpec> {
  std::string Version;
  std::string Name;
  std::string Description;
  std::string Objects;  // carried whole, never interpreted here
  // Qualified because the member shares its type's name; the bare name would clash inside this
  // struct.
  v1alpha1::DeploymentStrategy DeploymentStrategy;
  std::string ImageRegistry;

  static constexpr auto json = kube::fields(
      kube::field("version", &ExtensionSpec::Version), kube::field("name", &ExtensionSpec::Name),
      kube::field("description", &ExtensionSpec::Description, kube::omitEmpty),
      kube::field("objects", &ExtensionSpec::Objects),
      kube::field("deploymentStrategy", &ExtensionSpec::DeploymentStrategy),
      kube::field("imageRegistry", &ExtensionSpec::ImageRegistry, kube::omitEmpty));
  bool operator==(const ExtensionSpec&) const = default;
};

// Conditions are a list here, not a map as in AgentStatus. Order and duplicates are kept, and two
// statuses with the same conditions in a different order compare unequal.
struct ApplicationStatus : kube::Copyable<ApplicationStatus> {
  std::string Version;
  std::vector<ApplicationCondition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("version", &ApplicationStatus::Version),
      kube::field("conditions", &ApplicationStatus::Conditions, kube::omitEmpty));
  bool operator==(const ApplicationStatus&) const = default;
};

struct ExtensionStatus : kube::Copyable<ExtensionStatus> {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  // One of three versions in an Extension: "spec.version" is the desired one, this is
  // "status.version", and the application's own is "status.applicationStatus.version". Nothing
  // here keeps them equal, so choose the right one when comparing.
  std::string Version;
  // State tracks the processing, while Status uses the lifecycle enum shared with agents. Their
  // numbers differ in meaning: 5 is failed here but ready in ResourceStatus.
  ExtensionState State = EXTN_STATE_UNSPECIFIED;
  ExtensionHealth Health = EXTN_HEALTH_UNKNOWN;
  std::string PreviousVersion;
  // Nested under its own key, not flattened into the status.
  v1alpha1::ApplicationStatus ApplicationStatus;

  static constexpr auto json = kube::fields(
      kube::field("status", &ExtensionStatus::Status, kube::omitEmpty),
      kube::field("version", &ExtensionStatus::Version, kube::omitEmpty),
      kube::field("state", &ExtensionStatus::State, kube::omitEmpty),
      kube::field("health", &ExtensionStatus::Health, kube::omitEmpty),
      kube::field("previousVersion", &ExtensionStatus::PreviousVersion, kube::omitEmpty),
      kube::field("applicationStatus", &ExtensionStatus::ApplicationStatus, kube::omitEmpty));
  bool operator==(const ExtensionStatus&) const = default;
};

// Spec and Status are separate members, so a change of the observed state can be made without
// touching the desired one. Comparing whole objects also compares their metadata; compare Spec
// alone to detect a changed request.
struct Extension : kube::Kind<Extension> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  ExtensionSpec Spec;
  ExtensionStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&Extension::TypeMeta),
      kube::field("metadata", &Extension::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Extension::Spec, kube::omitEmpty),
      kube::field("status", &Extension::Status, kube::omitEmpty));
  bool operator==(const Extension&) const = default;
};

struct ExtensionList : kube::ListKind<ExtensionList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // An unset optional and an empty vector compare unequal, so a test for "no extensions" has to
  // cover both.
  std::optional<std::vector<Extension>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&ExtensionList::TypeMeta),
      kube::field("metadata", &ExtensionList::ListMeta, kube::omitEmpty),
      kube::field("items", &ExtensionList::Items));
  bool operator==(const ExtensionList&) const = default;
};

}  // namespace clusters::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(clusters::v1alpha1::Extension);
// Kind and list are also registered as a pair in register.cpp; a kind added here needs an entry
// there before AddToScheme can make it known to a scheme.
KUBE_CODEC_EXTERN(clusters::v1alpha1::ExtensionList);
