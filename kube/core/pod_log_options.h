// core/v1 PodLogOptions: what a request for a container's log asks for, and its query form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"

namespace kube {

struct PodLogOptions : PlainKind<PodLogOptions> {
  kube::TypeMeta TypeMeta;
  std::string Container;  // which container; may be left empty for a pod of one container
  bool Follow = false;
  bool Previous = false;  // the log of the previous, terminated instance
  std::optional<int64_t> SinceSeconds;
  std::optional<Time> SinceTime;
  bool Timestamps = false;
  std::optional<int64_t> TailLines;
  std::optional<int64_t> LimitBytes;
  bool InsecureSkipTLSVerifyBackend = false;
  std::optional<std::string> Stream;  // "All", "Stdout" or "Stderr"

  static constexpr auto json = fields(
      inlined(&PodLogOptions::TypeMeta), field("container", &PodLogOptions::Container, omitEmpty),
      field("follow", &PodLogOptions::Follow, omitEmpty),
      field("previous", &PodLogOptions::Previous, omitEmpty),
      field("sinceSeconds", &PodLogOptions::SinceSeconds, omitEmpty),
      field("sinceTime", &PodLogOptions::SinceTime, omitEmpty),
      field("timestamps", &PodLogOptions::Timestamps, omitEmpty),
      field("tailLines", &PodLogOptions::TailLines, omitEmpty),
      field("limitBytes", &PodLogOptions::LimitBytes, omitEmpty),
      field("insecureSkipTLSVerifyBackend", &PodLogOptions::InsecureSkipTLSVerifyBackend,
            omitEmpty),
      field("stream", &PodLogOptions::Stream, omitEmpty));
  bool operator==(const PodLogOptions&) const = default;

  // The query parameters of the log request, ordered by name as the Go client sends them: every
  // member that is set (a present optional, even zero), non-empty or true; flags as "true",
  // numbers in decimal, sinceTime as RFC 3339 in UTC with whole seconds. The kind and apiVersion
  // do not take part.
  QueryParams ToQuery() const;
};

// The URL query text of `params` as Go's url.Values encodes it: in the given order, names and
// values escaped with '+' for blanks and %XX for every byte outside A-Z a-z 0-9 - _ . ~, pairs
// joined by '&'.
std::string EncodeQuery(const QueryParams& params);

}  // namespace kube

// Encoded and decoded by the copy compiled in pod_log_options.cpp.
KUBE_CODEC_EXTERN(kube::PodLogOptions);
