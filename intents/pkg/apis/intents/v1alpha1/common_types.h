// Records and enums shared by several kinds of the intents group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// Open sets: whatever text the producer wrote is carried unchanged. This group's ConditionStatus
// is its own, not the Kubernetes condition status.
using ConditionType = std::string;
using ConditionStatus = std::string;
using ConditionSeverity = std::string;

// The condition record of most kinds of the group.
struct Condition : kube::Copyable<Condition> {
  // This and the next two members are all plain std::string under different alias names, so the
  // compiler won't notice a status assigned to a severity.
  ConditionType Type;
  ConditionStatus Status;
  ConditionSeverity Severity;
  std::string Reason;
  std::string Message;
  kube::Time LastUpdateTime;

  // Only type and status lack omitEmpty: a condition with an empty status still shows the key,
  // while an empty reason or message disappears from the output.
  static constexpr auto json = kube::fields(
      kube::field("type", &Condition::Type), kube::field("status", &Condition::Status),
      kube::field("severity", &Condition::Severity, kube::omitEmpty),
      kube::field("reason", &Condition::Reason, kube::omitEmpty),
      kube::field("message", &Condition::Message, kube::omitEmpty),
      kube::field("lastUpdateTime", &Condition::LastUpdateTime, kube::omitEmpty));
  // LastUpdateTime takes part in the comparison, so two conditions that differ only in that time
  // are unequal, and so are two statuses holding them.
  bool operator==(const Condition&) const = default;
};

struct RoleRef : kube::Copyable<RoleRef> {
  std::string APIGroup;
  std::string Kind;
  std::string Name;

  // None of the three keys has omitEmpty, so an empty apiGroup is still written here, whereas
  // Subject below drops it.
  static constexpr auto json = kube::fields(kube::field("apiGroup", &RoleRef::APIGroup),
                                            kube::field("kind", &RoleRef::Kind),
                                            kube::field("name", &RoleRef::Name));
  bool operator==(const RoleRef&) const = default;
};

struct Subject : kube::Copyable<Subject> {
  std::string Kind;
  std::string APIGroup;
  std::string Name;
  std::string Namespace;

  // A subject without a namespace or API group is written without those keys; after reading, a
  // missing key and an empty text are both an empty string.
  static constexpr auto json = kube::fields(
      kube::field("kind", &Subject::Kind),
      kube::field("apiGroup", &Subject::APIGroup, kube::omitEmpty),
      kube::field("name", &Subject::Name),
      kube::field("namespace", &Subject::Namespace, kube::omitEmpty));
  bool operator==(const Subject&) const = default;
};

struct RoleBinding : kube::Copyable<RoleBinding> {
  std::vector<Subject> Subjects;
  // The type is qualified because the member has the same name: a bare "RoleRef RoleRef;" would
  // change what the name means inside the class, which the language doesn't allow.
  v1alpha1::RoleRef RoleRef;

  static constexpr auto json = kube::fields(
      kube::field("subjects", &RoleBinding::Subjects, kube::omitEmpty),
      kube::field("roleRef", &RoleBinding::RoleRef));
  // Subjects are compared as a sequence: the same subjects in another order make the bindings
  // unequal, and with them the ClusterPolicySpec that holds them.
  bool operator==(const RoleBinding&) const = default;
};

// The images an inspection runs with.
struct InspectImage : kube::Copyable<InspectImage> {
  std::string VantorImage;
  std::string VantorVersion;
  std::string ConformanceImage;
  std::string KubeVersion;
  std::string PluginImage;
  std::string Distribution;

  // The conformance image is the one optional entry; the other keys are written even when their
  // text is empty, so a reader finds the key but still has to check for an empty value.
  static constexpr auto json = kube::fields(
      kube::field("vantorImage", &InspectImage::VantorImage),
      kube::field("vantorVersion", &InspectImage::VantorVersion),
      kube::field("conformanceImage", &InspectImage::ConformanceImage, kube::omitEmpty),
      kube::field("kubeVersion", &InspectImage::KubeVersion),
      kube::field("pluginImage", &InspectImage::PluginImage),
      kube::field("distribution", &InspectImage::Distribution));
  bool operator==(const InspectImage&) const = default;
};

}  // namespace intents::v1alpha1
