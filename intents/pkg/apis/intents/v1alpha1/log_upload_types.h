// LogUpload: a request to collect logs by label and upload them to a path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/common_types.h"
#include "kube/codec/codec.h"
#include "kube/meta/types.h"

namespace intents::v1alpha1 {

using LogUploadState = std::string;

// What to collect and where to put it. Neither key is marked omitEmpty, so both remain part of the
// written form even when they have no value.
struct LogUploadSpec : kube::Copyable<LogUploadSpec> {
  // Three cases can be told apart: unset, set with no labels, and set with labels. The first two
  // are unequal under ==, so code that sees no labels should decide whether it treats them alike.
  std::optional<std::map<std::string, std::string>> Labels;
  // Empty by default, and the struct does not reject that; code that uses the path has to check
  // it.
  std::string UploadPath;

  static constexpr auto json = kube::fields(kube::field("labels", &LogUploadSpec::Labels),
                                            kube::field("uploadPath", &LogUploadSpec::UploadPath));
  bool operator==(const LogUploadSpec&) const = default;
};

struct LogUploadStatus : kube::Copyable<LogUploadStatus> {
  // The only progress information in this kind: there is no message or timestamp beside it, so a
  // failure cannot carry its reason here. An empty string is the value before any state is
  // written.
  LogUploadState State;

  static constexpr auto json = kube::fields(kube::field("state", &LogUploadStatus::State));
  bool operator==(const LogUploadStatus&) const = default;
};

// One object stands for one request with one state. Changing Spec does not reset Status by itself,
// so an old state may remain beside a new path.
struct LogUpload : kube::Kind<LogUpload> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  LogUploadSpec Spec;
  LogUploadStatus Status;

  static constexpr auto json = kube::fields(
      kube::inlined(&LogUpload::TypeMeta),
      kube::field("metadata", &LogUpload::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &LogUpload::Spec, kube::omitEmpty),
      kube::field("status", &LogUpload::Status, kube::omitEmpty));
  bool operator==(const LogUpload&) const = default;
};

struct LogUploadList : kube::ListKind<LogUploadList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // Test the optional first, then the vector: only a set optional has a size to ask for.
  std::optional<std::vector<LogUpload>> Items;

  static constexpr auto json = kube::fields(
      kube::inlined(&LogUploadList::TypeMeta),
      kube::field("metadata", &LogUploadList::ListMeta, kube::omitEmpty),
      kube::field("items", &LogUploadList::Items));
  bool operator==(const LogUploadList&) const = default;
};

}  // namespace intents::v1alpha1

// Encoded and decoded by the copy compiled in register.cpp.
KUBE_CODEC_EXTERN(intents::v1alpha1::LogUpload);
KUBE_CODEC_EXTERN(intents::v1alpha1::LogUploadList);
