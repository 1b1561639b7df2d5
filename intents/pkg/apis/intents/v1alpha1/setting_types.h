// Setting: a configuration map published to consumers, with each consumer's report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/core/objects.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using SettingState = std::string;

// One consumer's report; a condition may be present under its key yet hold nothing (null).
struct ConsumerStatus : kube::Copyable<ConsumerStatus> {
  // Nothing in these types ties this name to the key under which the report is stored in
  // ConsumerStatuses; the code that fills the map has to keep them equal.
  std::string Name;
  SettingState Phase;
  int64_t ObservedGeneration = 0;
  std::string Message;
  // Three cases are kept apart: no map at all (written as null), a map without a given key, and a
  // key whose value is null. Check both the outer optional and the entry before reading a
  // condition.
  std::optional<std::map<std::string, std::optional<Condition>>> Conditions;

  static constexpr auto json = kube::fields(
      kube::field("name", &ConsumerStatus::Name), kube::field("phase", &ConsumerStatus::Phase),
      kube::field("observedGeneration", &ConsumerStatus::ObservedGeneration),
      kube::field("message", &ConsumerStatus::Message),
      kube::field("conditions", &ConsumerStatus::Conditions));
  bool operator==(const ConsumerStatus&) const = default;
};

struct SettingSpec : kube::Copyable<SettingSpec> {
  // A whole ConfigMap object with its own metadata, so its name is set separately from the name of
  // the Setting that carries it.
  kube::ConfigMap ConfigMap;

  static constexpr auto json = kube::fields(
      kube::field("configMap", &SettingSpec::ConfigMap, kube::omitEmpty));
  bool operator==(const SettingSpec&) const = default;
};

struct SettingStatus : kube::Copyable<SettingStatus> {
  // An entry without a value is written as null, as in "gone":null, and keeps its key. An empty
  // map drops the whole "consumer_statuses" key, so a zero status is {}.
  std::map<std::string, std::optional<ConsumerStatus>> ConsumerStatuses;

  // This key is in snake case, unlike its neighbours. Keys are matched exactly, so a camel-case
  // spelling would be ignored.
  static constexpr auto json = kube::fields(
      kube::field("consumer_statuses", &SettingStatus::ConsumerStatuses, kube::omitEmpty));
  bool operator==(const SettingStatus&) const = default;
};

struct Setting : kube::Kind<Setting> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  SettingSpec Spec;
  SettingStatus Status;

  // The type fields are inlined at the top level, and the other three keys follow in this order.
  static constexpr auto json = kube::fields(
      kube::inlined(&Setting::TypeMeta),
      kube::field("metadata", &Setting::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Setting::Spec, kube::omitEmpty),
      kube::field("status", &Setting::Status, kube::omitEmpty));
  bool operator==(const Setting&) const = default;
};

struct SettingList : kube::ListKind<SettingList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Absent items are written as null and not left out.
  std::optional<std::vector<Setting>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&SettingList::TypeMeta),
      kube::field("metadata", &SettingList::ListMeta, kube::omitEmpty),
      kube::field("items", &SettingList::Items));
  bool operator==(const SettingList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::Setting);
KUBE_CODEC_EXTERN(intents::v1alpha1::SettingList);
