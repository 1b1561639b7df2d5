// What to follow: the pod selection and the container log request options.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kube/core/pod_log_options.h"
#include "kube/labels/selector.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"

namespace operations {

// The pods to list and watch: a label selector (unset until the first requirement is added,
// which matches every pod) and a field selector (empty: no field condition).
class ListOptions {
 public:
  // Adds a requirement; the selector stays ordered by key. Returns this record for chaining.
  ListOptions& AddRequirement(const kube::Requirement& r);
  // Restricts the selection to running pods ("status.phase=Running").
  ListOptions& Running();

  // The API list options both the list and the watch send: the selector's text form and the
  // field selector; nothing else.
  kube::ListOptions listOptions() const;

  std::string LabelSelectorText() const { return labelSelector ? labelSelector->String() : ""; }
  const std::string& FieldSelector() const { return fieldSelector; }

 private:
  std::optional<kube::Selector> labelSelector;
  std::string fieldSelector;
};

// Pod log request options; setters change the record in place and return it.
class LogOptions {
 public:
  LogOptions& SetContainer(std::string name);
  LogOptions& Follow(bool follow);
  // The record keeps its own copy of the time: it is built once and only read afterwards, so a
  // copy behaves as a reference would.
  LogOptions& SinceTime(const kube::Time& time);
  LogOptions& TailLines(int64_t lines);
  LogOptions& FromPrevious(bool previous);

  // A copy that shares nothing with this record.
  std::unique_ptr<LogOptions> DeepCopy() const { return std::make_unique<LogOptions>(*this); }

  const kube::PodLogOptions& getPodLogOptions() const { return options; }

 private:
  kube::PodLogOptions options;
};

// A copy of *opts, or null for null.
inline std::unique_ptr<LogOptions> DeepCopy(const LogOptions* opts) {
  return opts ? opts->DeepCopy() : nullptr;
}

}  // namespace operations
