/*
 * Turns the request options into URL query parameters and holds the compiled codecs of the shared
 * kinds. Each ToQuery fills a local Query, whose methods decide whether an unset or empty value is
 * left out, and then calls Done to sort the list and hand it over. Keys and values are stored as
 * given, without URL escaping, and TypeMeta is not sent.
 */
#include "kube/meta/types.h"

#include <algorithm>

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(kube::Status);
// These lines match the KUBE_CODEC_EXTERN lines in types.h type for type; a kind added to one list
// belongs in the other too.
KUBE_CODEC_INSTANTIATE(kube::ListOptions);
KUBE_CODEC_INSTANTIATE(kube::GetOptions);
KUBE_CODEC_INSTANTIATE(kube::DeleteOptions);
KUBE_CODEC_INSTANTIATE(kube::CreateOptions);
KUBE_CODEC_INSTANTIATE(kube::UpdateOptions);
KUBE_CODEC_INSTANTIATE(kube::PatchOptions);
KUBE_CODEC_INSTANTIATE(kube::WatchEvent);
KUBE_CODEC_INSTANTIATE(kube::APIVersions);
KUBE_CODEC_INSTANTIATE(kube::APIGroup);
KUBE_CODEC_INSTANTIATE(kube::APIGroupList);
KUBE_CODEC_INSTANTIATE(kube::APIResourceList);

namespace kube {
namespace {

// Collects parameters; the result is in byte order of the keys (stable for repeated keys), the
// order Go's url.Values.Encode sends them in, so request URLs match those of other clients.
class Query {
 public:
  void Text(std::string_view key, const std::string& v) {
    if (!v.empty()) params_.emplace_back(key, v);
  }
  void Bool(std::string_view key, bool v) {
    if (v) params_.emplace_back(key, "true");
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) params_.emplace_back(key, std::to_string(v));
  }
  template <class T>
  void Optional(std::string_view key, const std::optional<T>& v) {
    if (!v) return;
    // The branch is chosen at compile time because std::to_string takes no std::string. bool needs
    // its own branch, since to_string(true) would give "1".
    if constexpr (std::is_same_v<T, bool>) {
      params_.emplace_back(key, *v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string>) {
      params_.emplace_back(key, *v);
    } else {
      params_.emplace_back(key, std::to_string(*v));
    }
  }
  void List(std::string_view key, const std::vector<std::string>& v) {
    // An empty element still becomes a parameter, unlike an empty value given to Text.
    for (const auto& e : v) params_.emplace_back(key, e);
  }
  QueryParams Done() {
    std::stable_sort(params_.begin(), params_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A plain return would copy the member, hence the move. It gives the list away, so Done must
    // be the last call on a Query.
    return std::move(params_);
  }

 private:
  QueryParams params_;
};

}  // namespace

QueryParams ListOptions::ToQuery() const {
  // The calls follow the fields, not the order sent: Watch true, Limit 500 and Continue "abc" come
  // out as continue, limit, watch.
  Query q;
  q.Text("labelSelector", LabelSelector);
  q.Text("fieldSelector", FieldSelector);
  q.Bool("watch", Watch);
  q.Bool("allowWatchBookmarks", AllowWatchBookmarks);
  q.Text("resourceVersion", ResourceVersion);
  q.Text("resourceVersionMatch", ResourceVersionMatch);
  q.Optional("timeoutSeconds", TimeoutSeconds);
  q.Int("limit", Limit);
  q.Text("continue", Continue);
  q.Optional("sendInitialEvents", SendInitialEvents);
  return q.Done();
}

QueryParams GetOptions::ToQuery() const {
  Query q;
  q.Text("resourceVersion", ResourceVersion);
  return q.Done();
}

QueryParams DeleteOptions::ToQuery() const {
  Query q;
  // A grace period of 0 is sent and asks for deletion at once; an unset one leaves the period to
  // the server.
  q.Optional("gracePeriodSeconds", GracePeriodSeconds);
  q.Optional("orphanDependents", OrphanDependents);
  q.Optional("propagationPolicy", PropagationPolicy);
  q.List("dryRun", DryRun);
  return q.Done();
}

QueryParams CreateOptions::ToQuery() const {
  Query q;
  q.List("dryRun", DryRun);
  q.Text("fieldManager", FieldManager);
  q.Text("fieldValidation", FieldValidation);
  return q.Done();
}

QueryParams UpdateOptions::ToQuery() const {
  Query q;
  q.List("dryRun", DryRun);
  q.Text("fieldManager", FieldManager);
  q.Text("fieldValidation", FieldValidation);
  return q.Done();
}

QueryParams PatchOptions::ToQuery() const {
  Query q;
  q.List("dryRun", DryRun);
  q.Optional("force", Force);
  q.Text("fieldManager", FieldManager);
  q.Text("fieldValidation", FieldValidation);
  return q.Done();
}

}  // namespace kube
