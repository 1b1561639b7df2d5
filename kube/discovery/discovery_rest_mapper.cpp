/*
 * Answers which resource a kind is served as, and the reverse, from tables built once out of a
 * discovery snapshot. The constructor turns the served group versions into name tables and writes
 * down a ranked list of preferences. The plural lookups scan the tables, sort what they find by
 * that ranking and fail when nothing matches. The single-answer lookups work on those results and
 * let the preferences choose one, or report the match as ambiguous. Resource names are lower-cased
 * before the search; kinds are looked up as the caller wrote them.
 */
#include "kube/discovery/discovery_rest_mapper.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace kube {

namespace {

constexpr std::string_view kAny = "*";

// Folds ASCII letters only, whatever the locale: "PODS" becomes "pods", and other bytes stay as
// they are.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where one kind is served within one group version.
struct KindTarget {
  std::string plural;
  std::string scope;
};

// Everything one group version serves.
struct VersionMapper {
  GroupVersion gv;
  std::map<std::string, std::string> plural_to_singular;
  std::map<std::string, std::string> resource_to_kind;  // plural and singular names
  std::map<std::string, KindTarget> kinds;              // the kind and its lower-cased form
};

// A preference: a group and version, either of which may be kAny.
struct Preference {
  std::string group;
  std::string version;

  // An empty group is literal here and means core; only "*" is a wildcard. gvMatches below reads
  // an empty field the other way, as no restriction.
  bool Matches(std::string_view g, std::string_view v) const {
    return (group == kAny || group == g) && (version == kAny || version == v);
  }
};

// The index of the first preference a group version meets (every candidate meets its group's
// catch-all, so the end is only reached for groups the mapper never saw).
size_t rank(const std::vector<Preference>& prefs, std::string_view g, std::string_view v) {
  // The lowest index wins, so a repeated preference does no harm. With the preferences core v1,
  // core v1, example.com v1, example.com v1beta1, the two versions of example.com rank 2 and 3.
  for (size_t i = 0; i < prefs.size(); ++i) {
    if (prefs[i].Matches(g, v)) return i;
  }
  return prefs.size();
}

// Narrows the candidates preference by preference: a preference nobody meets is skipped, one
// that a single candidate meets picks it, one that several meet narrows the field to them.
// nullopt when the preferences run out with several left.
template <class T, class GV>
std::optional<T> pick(const std::vector<T>& candidates, const std::vector<Preference>& prefs,
                      GV gv_of) {
  std::vector<T> remaining = candidates;
  for (const Preference& p : prefs) {
    std::vector<T> matched;
    for (const T& c : remaining) {
      auto [g, v] = gv_of(c);
      if (p.Matches(g, v)) matched.push_back(c);
    }
    // For example.com v1, example.com v1beta1 and other.io v1, the core preference matches none
    // and is skipped; then example.com v1 matches one candidate, which is returned.
    if (matched.size() == 1) return matched.front();
    if (matched.size() > 1) remaining = std::move(matched);
  }
  // Narrowing leaves at least two, so a single candidate here came in alone and met no preference.
  // An empty input falls through to nullopt.
  if (remaining.size() == 1) return remaining.front();
  return std::nullopt;
}

template <class T, class GV>
void sortByPreference(std::vector<T>& items, const std::vector<Preference>& prefs, GV gv_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    auto [ag, av] = gv_of(a);
    auto [bg, bv] = gv_of(b);
    return rank(prefs, ag, av) < rank(prefs, bg, bv);
  });
}

template <class T>
void appendUnique(std::vector<T>& out, const T& item) {
  if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
}

// No method writes to mappers_ or prefs_ after construction, which is what lets threads share a
// mapper without a lock. A cache filled during lookups would need its own locking.
class DiscoveryRESTMapper : public RESTMapper {
 public:
  explicit DiscoveryRESTMapper(const std::vector<APIGroupResources>& groups) {
    // The core group's v1 comes before everything else.
    prefs_.push_back({"", "v1"});
    for (const APIGroupResources& group : groups) {
      const std::string& name = group.Group.Name;
      const std::string& preferred = group.Group.PreferredVersion.Version;
      // A preferred version without discovered resources gets no entry. With v2 preferred but only
      // v1 discovered, v1 becomes the group's first preference through the loop below.
      if (!preferred.empty() && group.VersionedResources.contains(preferred)) {
        prefs_.push_back({name, preferred});
      }
      for (const GroupVersionForDiscovery& dv : group.Group.Versions) {
        auto it = group.VersionedResources.find(dv.Version);
        if (it == group.VersionedResources.end()) continue;
        // The preferred version is already in the list. The tables follow the listing instead, so
        // v1beta1 may stand before a preferred v1 in mappers_, and results have to be sorted.
        if (dv.Version != preferred) prefs_.push_back({name, dv.Version});
        mappers_.push_back(versionMapper({name, dv.Version}, it->second));
      }
    }
    for (const APIGroupResources& group : groups)
      prefs_.push_back({group.Group.Name, std::string(kAny)});
  }

  support::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) override {
    auto kinds = KindsFor(resource);
    if (!kinds) return kinds.error();
    auto best = pick(*kinds, prefs_, gvOfKind);
    if (!best) return NewAmbiguousResourceError(resource, {}, *kinds);
    return *best;
  }

  support::Result<std::vector<GroupVersionKind>> KindsFor(
      const GroupVersionResource& input) override {
    GroupVersionResource r = coerce(input);
    if (r.Resource.empty()) return missingResource(r);
    std::vector<GroupVersionKind> out;
    for (const VersionMapper& m : mappers_) {
      if (!gvMatches(m.gv, r)) continue;
      auto it = m.resource_to_kind.find(r.Resource);
      if (it != m.resource_to_kind.end()) appendUnique(out, m.gv.WithKind(it->second));
    }
    if (out.empty()) return NewNoResourceMatchError(input);
    sortByPreference(out, prefs_, gvOfKind);
    return out;
  }

  support::Result<kube::RESTMapping> RESTMapping(
      const GroupKind& gk, const std::vector<std::string>& versions) override {
    auto mappings = RESTMappings(gk, versions);
    if (!mappings) return mappings.error();
    // The caller's versions come first, in the caller's order.
    std::vector<Preference> prefs;
    prefs.reserve(versions.size() + prefs_.size());
    // RESTMappings has already filtered by these versions; here they set the order. For v9,
    // v1beta1, v1 nobody meets v9, so v1beta1 is picked.
    for (const std::string& v : versions) prefs.push_back({gk.Group, v});
    prefs.insert(prefs.end(), prefs_.begin(), prefs_.end());
    auto best = pick(*mappings, prefs, gvOfMapping);
    if (!best) {
      std::vector<GroupVersionKind> kinds;
      for (const auto& m : *mappings) kinds.push_back(m.GroupVersionKind);
      return NewAmbiguousKindError({gk.Group, "", gk.Kind}, std::move(kinds));
    }
    return *best;
  }

  support::Result<std::vector<kube::RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions) override {
    std::vector<std::string> wanted;
    for (const std::string& v : versions) {
      // Entries that name no real version are dropped. If nothing else was given, wanted stays
      // empty and every version of the group qualifies.
      if (!v.empty() && v != "__internal") wanted.push_back(v);
    }
    std::vector<kube::RESTMapping> out;
    for (const VersionMapper& m : mappers_) {
      // The group must match exactly: an empty group asks for core here, not for any group.
      if (m.gv.Group != gk.Group) continue;
      if (!wanted.empty() &&
          std::find(wanted.begin(), wanted.end(), m.gv.Version) == wanted.end()) {
        continue;
      }
      // Finds "Pod" and "pod" but not "POD", since the table holds just those two spellings. The
      // mapping returns the kind as the caller wrote it.
      auto it = m.kinds.find(gk.Kind);
      if (it == m.kinds.end()) continue;
      out.push_back(
          {m.gv.WithResource(it->second.plural), m.gv.WithKind(gk.Kind), it->second.scope});
    }
    if (out.empty()) return NewNoKindMatchError(gk, versions);
    std::vector<Preference> prefs;
    prefs.reserve(wanted.size() + prefs_.size());
    for (const std::string& v : wanted) prefs.push_back({gk.Group, v});
    prefs.insert(prefs.end(), prefs_.begin(), prefs_.end());
    sortByPreference(out, prefs, gvOfMapping);
    return out;
  }

  support::Result<GroupVersionResource> ResourceFor(const GroupVersionResource& input) override {
    auto resources = ResourcesFor(input);
    if (!resources) return resources.error();
    auto best = pick(*resources, prefs_, gvOfResource);
    if (!best) return NewAmbiguousResourceError(input, *resources, {});
    return *best;
  }

  support::Result<std::string> ResourceSingularizer(const std::string& resource) override {
    std::string r = toLower(resource);
    for (const VersionMapper& m : mappers_) {
      for (const auto& [plural, singular] : m.plural_to_singular) {
        if (plural == r || singular == r) return singular;
      }
    }
    return NewNoResourceMatchError({"", "", r});
  }

  support::Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& input) override {
    GroupVersionResource r = coerce(input);
    if (r.Resource.empty()) return missingResource(r);
    std::vector<GroupVersionResource> out;
    for (const VersionMapper& m : mappers_) {
      if (!gvMatches(m.gv, r)) continue;
      // Scans the pairs because one name can be the singular of one resource and the plural of
      // another: "thing" finds both things/thing and thing/thingy, which ResourceFor then reports
      // as ambiguous.
      for (const auto& [plural, singular] : m.plural_to_singular) {
        if (plural == r.Resource || singular == r.Resource)
          appendUnique(out, m.gv.WithResource(plural));
      }
    }
    if (out.empty()) return NewNoResourceMatchError(input);
    sortByPreference(out, prefs_, gvOfResource);
    return out;
  }

 private:
  static VersionMapper versionMapper(const GroupVersion& gv,
                                     const std::vector<APIResource>& resources) {
    VersionMapper m{gv, {}, {}, {}};
    for (const APIResource& res : resources) {
      // Subresources ("pods/status") are reached through their parent; they map no kind.
      if (res.Name.find('/') != std::string::npos) continue;
      std::string singular = res.SingularName.empty() ? toLower(res.Kind) : res.SingularName;
      std::string scope(res.Namespaced ? kRESTScopeNameNamespace : kRESTScopeNameRoot);
      m.plural_to_singular[res.Name] = singular;
      m.resource_to_kind[res.Name] = res.Kind;
      m.resource_to_kind[singular] = res.Kind;
      // Assignment lets the last resource of a kind win. Without the skip above, pods/status, also
      // of kind Pod, would replace pods as the target.
      m.kinds[toLower(res.Kind)] = {res.Name, scope};
      m.kinds[res.Kind] = {res.Name, scope};
    }
    return m;
  }

  // Resource names are matched in lower case; the internal version stands for any version.
  static GroupVersionResource coerce(const GroupVersionResource& in) {
    GroupVersionResource r = in;
    r.Resource = toLower(r.Resource);
    if (r.Version == "__internal") r.Version.clear();
    return r;
  }

  static support::Error missingResource(const GroupVersionResource& r) {
    return support::Errorf("a resource must be present, got: {}", r.String());
  }

  static bool gvMatches(const GroupVersion& gv, const GroupVersionResource& r) {
    // An empty group cannot single out core: a lookup of {"", "v1", "Pod"} also considers v1 of
    // the named groups, and the leading core preference settles it.
    return (r.Group.empty() || r.Group == gv.Group) &&
           (r.Version.empty() || r.Version == gv.Version);
  }

  static std::pair<std::string_view, std::string_view> gvOfKind(const GroupVersionKind& k) {
    // The views point into the argument and must not outlive the candidate; pick and
    // sortByPreference finish with them within one step.
    return {k.Group, k.Version};
  }
  static std::pair<std::string_view, std::string_view> gvOfResource(const GroupVersionResource& r) {
    return {r.Group, r.Version};
  }
  static std::pair<std::string_view, std::string_view> gvOfMapping(const kube::RESTMapping& m) {
    return {m.GroupVersionKind.Group, m.GroupVersionKind.Version};
  }

  std::vector<VersionMapper> mappers_;  // groups in discovery order, versions as listed
  std::vector<Preference> prefs_;
};

}  // namespace

std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const std::vector<APIGroupResources>& groups) {
  return std::make_shared<DiscoveryRESTMapper>(groups);
}

}  // namespace kube
