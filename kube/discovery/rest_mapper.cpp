/*
 * Builds the errors for failed or ambiguous REST mapping lookups, each pairing a readable message
 * with a typed detail that keeps the lookup's own values. Every builder formats its text before it
 * moves the arguments into the detail; the other way round, the text would be made from moved-from
 * values. Callers get at the detail through Detail() or As(), as IsNoKindMatch and IsNoMatchError
 * do.
 */
#include "kube/discovery/rest_mapper.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "support/quote.h"

namespace kube {

namespace {

// Go's %v of a list of values with String(): "[a b c]".
template <class T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The space goes before each item but the first, so no items give "[]" and two give "[a b]".
    if (i > 0) out += ' ';
    out += items[i].String();
  }
  out += ']';
  return out;
}

}  // namespace

support::Error NewNoKindMatchError(GroupKind gk, std::vector<std::string> searched_versions) {
  // The set sorts the versions and drops repeats, which only affects the text: versions v2, v1, v1
  // in group bar read as "bar/v1" "bar/v2", while the detail keeps the vector as it was passed.
  std::set<std::string> searched;
  for (const std::string& v : searched_versions)
    searched.insert(GroupVersion{gk.Group, v}.String());
  std::string text;
  if (searched.empty()) {
    text = fmt::format("no matches for kind {} in group {}", support::Quote(gk.Kind),
                       support::Quote(gk.Group));
  } else if (searched.size() == 1) {
    text = fmt::format("no matches for kind {} in version {}", support::Quote(gk.Kind),
                       support::Quote(*searched.begin()));
  } else {
    std::string list = "[";
    for (const std::string& s : searched) {
      // The list starts as "[", so a size above 1 means an entry is already in it.
      if (list.size() > 1) list += ' ';
      list += support::Quote(s);
    }
    list += ']';
    text = fmt::format("no matches for kind {} in versions {}", support::Quote(gk.Kind), list);
  }
  return support::Error(std::move(text), std::make_shared<const NoKindMatchError>(
                                             std::move(gk), std::move(searched_versions)));
}

support::Error NewNoResourceMatchError(GroupVersionResource partial_resource) {
  std::string text = fmt::format("no matches for {}", partial_resource.String());
  return support::Error(std::move(text),
                        std::make_shared<const NoResourceMatchError>(std::move(partial_resource)));
}

support::Error NewAmbiguousResourceError(GroupVersionResource partial,
                                         std::vector<GroupVersionResource> resources,
                                         std::vector<GroupVersionKind> kinds) {
  std::string text;
  // Resources and kinds are both named only when both are present; with neither, the text has no
  // list at all.
  if (!kinds.empty() && !resources.empty()) {
    text = fmt::format("{} matches multiple resources {} and kinds {}", partial.String(),
                       listText(resources), listText(kinds));
  } else if (!kinds.empty()) {
    text = fmt::format("{} matches multiple kinds {}", partial.String(), listText(kinds));
  } else if (!resources.empty()) {
    text = fmt::format("{} matches multiple resources {}", partial.String(), listText(resources));
  } else {
    text = fmt::format("{} matches multiple resources or kinds", partial.String());
  }
  return support::Error(std::move(text),
                        std::make_shared<const AmbiguousResourceError>(
                            std::move(partial), std::move(resources), std::move(kinds)));
}

support::Error NewAmbiguousKindError(GroupVersionKind partial,
                                     std::vector<GroupVersionKind> kinds) {
  std::string text = fmt::format("{} matches multiple kinds {}", partial.String(), listText(kinds));
  return support::Error(std::move(text), std::make_shared<const AmbiguousKindError>(
                                             std::move(partial), std::move(kinds)));
}

}  // namespace kube
