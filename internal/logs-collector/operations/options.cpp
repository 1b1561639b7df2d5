/*
 * Builds the pod selection and the log request options through chained setters; listOptions then
 * turns the selection into the form the API takes. Requirements add up, while each other setter
 * replaces the value set before.
 */
#include "internal/logs-collector/operations/options.h"

namespace operations {

ListOptions& ListOptions::AddRequirement(const kube::Requirement& r) {
  // The selector must exist before Add can be called on it.
  if (!labelSelector) labelSelector.emplace();
  labelSelector->Add(r);
  return *this;
}

ListOptions& ListOptions::Running() {
  fieldSelector = "status.phase=Running";
  return *this;
}

kube::ListOptions ListOptions::listOptions() const {
  kube::ListOptions o;
  // Without requirements this is the empty string.
  o.LabelSelector = LabelSelectorText();
  o.FieldSelector = fieldSelector;
  return o;
}

LogOptions& LogOptions::SetContainer(std::string name) {
  options.Container = std::move(name);
  return *this;
}

LogOptions& LogOptions::Follow(bool follow) {
  options.Follow = follow;
  return *this;
}

LogOptions& LogOptions::SinceTime(const kube::Time& time) {
  options.SinceTime = time;
  return *this;
}

LogOptions& LogOptions::TailLines(int64_t lines) {
  options.TailLines = lines;
  return *this;
}

LogOptions& LogOptions::FromPrevious(bool previous) {
  options.Previous = previous;
  return *this;
}

}  // namespace operations
