// FluxcdContinuousDelivery and FluxcdHelm: switches for the Flux components of a cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

// The switch for FluxcdContinuousDelivery. FluxcdHelmSpec has the same shape but is a separate
// type, so the two components are switched independently and a value of one cannot be assigned to
// the other by mistake.
struct FluxcdContinuousDeliverySpec : kube::Copyable<FluxcdContinuousDeliverySpec> {
  // A plain bool, unlike the optional switches of DataProtectionSpec: once in memory, a missing
  // key and an explicit false look the same, and both mean off. The initializer also keeps a
  // default-constructed spec from holding an indeterminate value.
  bool Enabled = false;

  // With omitEmpty on a bool, false is the empty value, so a disabled component may show no
  // enabled key at all. Readers should treat a missing key as false.
  static constexpr auto json = kube::fields(
      kube::field("enabled", &FluxcdContinuousDeliverySpec::Enabled, kube::omitEmpty));
  bool operator==(const FluxcdContinuousDeliverySpec&) const = default;
};

struct FluxcdContinuousDeliveryStatus : kube::Copyable<FluxcdContinuousDeliveryStatus> {
  // The status has no summary field, so the outcome has to be read from the conditions. An empty
  // vector means nothing has been reported, which is not the same as failure. The order of entries
  // affects ==.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &FluxcdContinuousDeliveryStatus::Conditions, kube::omitEmpty));
  bool operator==(const FluxcdContinuousDeliveryStatus&) const = default;
};

// Enabled in Spec is the wish, the conditions in Status are the report. The two can disagree while
// a change is being carried out, so do not take Enabled as proof that the component runs.
struct FluxcdContinuousDelivery : kube::Kind<FluxcdContinuousDelivery> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  FluxcdContinuousDeliverySpec Spec;
  FluxcdContinuousDeliveryStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&FluxcdContinuousDelivery::TypeMeta),
      kube::field("metadata", &FluxcdContinuousDelivery::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &FluxcdContinuousDelivery::Spec, kube::omitEmpty),
      kube::field("status", &FluxcdContinuousDelivery::Status, kube::omitEmpty));
  // Covers metadata and status as well as the spec. To learn whether only the switch changed,
  // compare the Spec members instead.
  bool operator==(const FluxcdContinuousDelivery&) const = default;
};

struct FluxcdContinuousDeliveryList : kube::ListKind<FluxcdContinuousDeliveryList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Set but empty means a list with no items; unset means no list was given. Code that builds a
  // list should assign a vector even when it has nothing to add, if that difference matters to its
  // readers.
  std::optional<std::vector<FluxcdContinuousDelivery>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&FluxcdContinuousDeliveryList::TypeMeta),
      kube::field("metadata", &FluxcdContinuousDeliveryList::ListMeta, kube::omitEmpty),
      kube::field("items", &FluxcdContinuousDeliveryList::Items));
  bool operator==(const FluxcdContinuousDeliveryList&) const = default;
};

// Repeats the layout of FluxcdContinuousDeliverySpec. The types share no common base for the
// switch, so a field added to one does not appear in the other.
struct FluxcdHelmSpec : kube::Copyable<FluxcdHelmSpec> {
  // Off unless set, so a default-constructed FluxcdHelm does not ask for the component.
  bool Enabled = false;

  static constexpr auto json = kube::fields(
      kube::field("enabled", &FluxcdHelmSpec::Enabled, kube::omitEmpty));
  bool operator==(const FluxcdHelmSpec&) const = default;
};

struct FluxcdHelmStatus : kube::Copyable<FluxcdHelmStatus> {
  // Uses the same Condition type as FluxcdContinuousDeliveryStatus, so code that searches a
  // condition list can serve both kinds.
  std::vector<Condition> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("conditions", &FluxcdHelmStatus::Conditions, kube::omitEmpty));
  bool operator==(const FluxcdHelmStatus&) const = default;
};

// The second root kind of this header, with its own list type. It does not refer to
// FluxcdContinuousDelivery, and nothing in the types requires one to exist for the other.
struct FluxcdHelm : kube::Kind<FluxcdHelm> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  FluxcdHelmSpec Spec;
  FluxcdHelmStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&FluxcdHelm::TypeMeta),
      kube::field("metadata", &FluxcdHelm::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &FluxcdHelm::Spec, kube::omitEmpty),
      kube::field("status", &FluxcdHelm::Status, kube::omitEmpty));
  bool operator==(const FluxcdHelm&) const = default;
};

struct FluxcdHelmList : kube::ListKind<FluxcdHelmList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Holds FluxcdHelm items only; the two kinds cannot be mixed in one list.
  std::optional<std::vector<FluxcdHelm>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&FluxcdHelmList::TypeMeta),
      kube::field("metadata", &FluxcdHelmList::ListMeta, kube::omitEmpty),
      kube::field("items", &FluxcdHelmList::Items));
  bool operator==(const FluxcdHelmList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::FluxcdContinuousDelivery);
// This header has two kinds, hence four lines: a kind and its list for each. A further kind would
// need its own pair.
KUBE_CODEC_EXTERN(intents::v1alpha1::FluxcdContinuousDeliveryList);
KUBE_CODEC_EXTERN(intents::v1alpha1::FluxcdHelm);
KUBE_CODEC_EXTERN(intents::v1alpha1::FluxcdHelmList);
