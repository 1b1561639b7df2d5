// The discovery-based REST mapper on a hand-made discovery snapshot: version preference, partial
// resources, singular names, scopes, and the two kinds of no-match errors with their texts.
#include "kube/discovery/discovery_rest_mapper.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Verbs are the same for every resource because the mapper does not read them.
APIResource res(std::string name, std::string singular, bool namespaced, std::string kind) {
  APIResource r;
  r.Name = std::move(name);
  r.SingularName = std::move(singular);
  r.Namespaced = namespaced;
  r.Kind = std::move(kind);
  r.Verbs = {"get", "list"};
  return r;
}

GroupVersionForDiscovery gvd(const std::string& group, const std::string& version) {
  GroupVersionForDiscovery d;
  // The core group has no prefix: ("", "v1") gives "v1", while ("example.com", "v1") gives
  // "example.com/v1".
  d.GroupVersion = group.empty() ? version : group + "/" + version;
  d.Version = version;
  return d;
}

// The arguments are not checked against each other, which lets a snapshot list or even prefer a
// version that has no resources.
APIGroupResources group(const std::string& name, const std::vector<std::string>& versions,
                        const std::string& preferred,
                        std::map<std::string, std::vector<APIResource>> resources) {
  APIGroupResources g;
  g.Group.Name = name;
  for (const auto& v : versions) {
    g.Group.Versions.push_back(gvd(name, v));
  }
  g.Group.PreferredVersion = gvd(name, preferred);
  g.VersionedResources = std::move(resources);
  return g;
}

// core v1; example.com lists v1beta1 before its preferred v1 (the mapper must follow the
// preference, not the listing); gadgets exist only in the older version; other.io also serves a
// "widgets" resource; legacy has a resource without a singular name.
std::shared_ptr<RESTMapper> mapper() {
  // Static, so the snapshot is built on the first call and then reused; each call still builds a
  // new mapper from it.
  static const std::vector<APIGroupResources> groups = {
      group("", {"v1"}, "v1",
            {{"v1",
              {res("pods", "pod", true, "Pod"), res("pods/status", "", true, "Pod"),
               res("pods/log", "", true, "Pod"), res("namespaces", "", false, "Namespace"),
               res("configmaps", "configmap", true, "ConfigMap")}}}),
      group(
          "example.com", {"v1beta1", "v1"}, "v1",
          {{"v1beta1",
            {res("widgets", "widget", true, "Widget"), res("gadgets", "gadget", false, "Gadget")}},
           {"v1", {res("widgets", "widget", true, "Widget")}}}),
      group("other.io", {"v1"}, "v1", {{"v1", {res("widgets", "widget", false, "Widget")}}}),
      // A version the group lists but whose resources could not be discovered.
      group("partial.io", {"v2", "v1"}, "v2", {{"v1", {res("things", "thing", true, "Thing")}}}),
  };
  return NewDiscoveryRESTMapper(groups);
}

// Each row gives a kind with its requested versions and the full mapping expected back. The rows
// cover the choice of version, the fallback when the preferred version does not serve the kind,
// and the scope, which depends on the group version and not on the kind's name.
TEST(DiscoveryRESTMapper, RESTMappingPicksVersionAndScope) {
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    RESTMapping want;
  } cases[] = {
      {{"", "Pod"}, {}, {{"", "v1", "pods"}, {"", "v1", "Pod"}, "namespace"}},
      {{"", "Namespace"}, {}, {{"", "v1", "namespaces"}, {"", "v1", "Namespace"}, "root"}},
      {{"", "Pod"}, {"v1"}, {{"", "v1", "pods"}, {"", "v1", "Pod"}, "namespace"}},
      // The lower-cased kind is a kind too.
      {{"", "pod"}, {}, {{"", "v1", "pods"}, {"", "v1", "pod"}, "namespace"}},
      // Preferred version, although listed second.
      {{"example.com", "Widget"},
       {},
       {{"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}, "namespace"}},
      {{"example.com", "Widget"},
       {"v1beta1"},
       {{"example.com", "v1beta1", "widgets"}, {"example.com", "v1beta1", "Widget"}, "namespace"}},
      // The first given version that serves the kind; unserved ones are passed over.
      {{"example.com", "Widget"},
       {"v9", "v1beta1", "v1"},
       {{"example.com", "v1beta1", "widgets"}, {"example.com", "v1beta1", "Widget"}, "namespace"}},
      {{"example.com", "Widget"},
       {"", "v1"},
       {{"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}, "namespace"}},
      // Only the non-preferred version serves it.
      {{"example.com", "Gadget"},
       {},
       {{"example.com", "v1beta1", "gadgets"}, {"example.com", "v1beta1", "Gadget"}, "root"}},
      // Same kind in another group: the group decides, and so does its scope.
      {{"other.io", "Widget"},
       {},
       {{"other.io", "v1", "widgets"}, {"other.io", "v1", "Widget"}, "root"}},
      {{"partial.io", "Thing"},
       {},
       {{"partial.io", "v1", "things"}, {"partial.io", "v1", "Thing"}, "namespace"}},
  };
  auto m = mapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gk.String());
    auto got = m->RESTMapping(c.gk, c.versions);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The snapshot's listing order must not show in the answer: v1beta1 is listed first, yet v1
// outranks it as the preferred version.
TEST(DiscoveryRESTMapper, RESTMappingsBestFirst) {
  auto got = mapper()->RESTMappings({"example.com", "Widget"}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Resource.Version, "v1");
  EXPECT_EQ((*got)[1].Resource.Version, "v1beta1");

  // Requested versions filter as well as order: naming v1beta1 alone removes v1 from the result
  // instead of moving it to the back.
  auto only = mapper()->RESTMappings({"example.com", "Widget"}, {"v1beta1"});
  ASSERT_TRUE(only.has_value());
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].Resource.Version, "v1beta1");
}

// Checks the error text together with the structured detail behind it. The text depends on how
// many versions were asked for: none names the group, one names a single group version, several
// give a quoted list.
TEST(DiscoveryRESTMapper, NoKindMatchTexts) {
  struct Case {
    GroupKind gk;
    std::vector<std::string> versions;
    std::string text;
  } cases[] = {
      {{"example.com", "Foo"}, {}, R"(no matches for kind "Foo" in group "example.com")"},
      {{"example.com", "Widget"},
       {"v2"},
       R"(no matches for kind "Widget" in version "example.com/v2")"},
      {{"example.com", "Widget"},
       {"v3", "v2"},
       R"(no matches for kind "Widget" in versions ["example.com/v2" "example.com/v3"])"},
      // Kinds are exact within their group: a core lookup does not find a named group's kind.
      {{"", "Widget"}, {}, R"(no matches for kind "Widget" in group "")"},
      {{"", "Pod"}, {"v2"}, R"(no matches for kind "Pod" in version "v2")"},
      // Subresources map no kind of their own.
      {{"", "pods/status"}, {}, R"(no matches for kind "pods/status" in group "")"},
      // A listed version without discovered resources serves nothing.
      {{"partial.io", "Thing"},
       {"v2"},
       R"(no matches for kind "Thing" in version "partial.io/v2")"},
  };
  auto m = mapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto one = m->RESTMapping(c.gk, c.versions);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().Message(), c.text);
    EXPECT_TRUE(IsNoKindMatch(one.error()));
    const auto* detail = one.error().As<NoKindMatchError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->group_kind, c.gk);
    // The detail keeps the versions in the caller's order, while the text lists them sorted: v3,
    // v2 is asked for and "example.com/v2" "example.com/v3" is printed.
    EXPECT_EQ(detail->searched_versions, c.versions);
    // The plural lookup must fail in the same way, since the single one passes its error on
    // unchanged.
    auto all = m->RESTMappings(c.gk, c.versions);
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(IsNoKindMatch(all.error()));
    // Seen only on the error itself; the wider test looks through wraps.
    auto wrapped = support::Wrap(one.error(), "get rest mapping");
    // IsNoKindMatch therefore has to be asked before the error is wrapped; of the two tests,
    // IsNoMatchError is the one that still works afterwards.
    EXPECT_FALSE(IsNoKindMatch(wrapped));
    EXPECT_TRUE(IsNoMatchError(wrapped));
  }
}

// Runs one partial name in both directions, to a resource and to a kind, and expects the two
// answers to agree on group and version. Rows leave out the group, the version or both, and vary
// case and number.
TEST(DiscoveryRESTMapper, PartialResources) {
  struct Case {
    GroupVersionResource in;
    GroupVersionResource resource;
    GroupVersionKind kind;
  } cases[] = {
      {{"", "", "pods"}, {"", "v1", "pods"}, {"", "v1", "Pod"}},
      {{"", "", "pod"}, {"", "v1", "pods"}, {"", "v1", "Pod"}},
      {{"", "", "PODS"}, {"", "v1", "pods"}, {"", "v1", "Pod"}},
      {{"", "v1", "Pod"}, {"", "v1", "pods"}, {"", "v1", "Pod"}},
      // No singular from the server: the lower-cased kind stands in.
      {{"", "", "namespace"}, {"", "v1", "namespaces"}, {"", "v1", "Namespace"}},
      // Two groups serve widgets: the first group in discovery order, at its preferred version.
      {{"", "", "widgets"}, {"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}},
      {{"", "", "widget"}, {"example.com", "v1", "widgets"}, {"example.com", "v1", "Widget"}},
      {{"other.io", "", "widget"}, {"other.io", "v1", "widgets"}, {"other.io", "v1", "Widget"}},
      {{"", "v1beta1", "widgets"},
       {"example.com", "v1beta1", "widgets"},
       {"example.com", "v1beta1", "Widget"}},
      {{"example.com", "v1beta1", "Widgets"},
       {"example.com", "v1beta1", "widgets"},
       {"example.com", "v1beta1", "Widget"}},
      {{"", "", "gadget"},
       {"example.com", "v1beta1", "gadgets"},
       {"example.com", "v1beta1", "Gadget"}},
      {{"", "__internal", "pods"}, {"", "v1", "pods"}, {"", "v1", "Pod"}},
  };
  auto m = mapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String());
    // An empty group matches every group, so a row such as "widgets" depends on the preference
    // order: example.com/v1 stands before other.io/v1 because its group comes first in the
    // snapshot.
    auto r = m->ResourceFor(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.resource);
    auto k = m->KindFor(c.in);
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    EXPECT_EQ(*k, c.kind);
  }
}

// A group's older version ranks ahead of the next group's preferred one. After the core entries
// the preference list runs example.com/v1, example.com/v1beta1, other.io/v1, and the results come
// back in that order.
TEST(DiscoveryRESTMapper, PluralLookupsAnswerBestFirst) {
  auto m = mapper();
  auto resources = m->ResourcesFor({"", "", "widget"});
  ASSERT_TRUE(resources.has_value()) << resources.error().Message();
  std::vector<GroupVersionResource> want_r = {{"example.com", "v1", "widgets"},
                                              {"example.com", "v1beta1", "widgets"},
                                              {"other.io", "v1", "widgets"}};
  EXPECT_EQ(*resources, want_r);
  auto kinds = m->KindsFor({"", "", "widgets"});
  ASSERT_TRUE(kinds.has_value()) << kinds.error().Message();
  std::vector<GroupVersionKind> want_k = {{"example.com", "v1", "Widget"},
                                          {"example.com", "v1beta1", "Widget"},
                                          {"other.io", "v1", "Widget"}};
  EXPECT_EQ(*kinds, want_k);
}

// Unknown names, a known name in the wrong version and a subresource end in the same kind of error
// from all four resource lookups. The text prints the group version as "/" when both parts are
// empty.
TEST(DiscoveryRESTMapper, NoResourceMatch) {
  struct Case {
    GroupVersionResource in;
    std::string text;
  } cases[] = {
      {{"example.com", "v1", "foos"}, "no matches for example.com/v1, Resource=foos"},
      {{"", "", "foos"}, "no matches for /, Resource=foos"},
      // Gadgets exist, but not in that version.
      {{"example.com", "v1", "gadgets"}, "no matches for example.com/v1, Resource=gadgets"},
      {{"", "", "pods/status"}, "no matches for /, Resource=pods/status"},
  };
  auto m = mapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The list holds its own error objects, so they outlive the temporary results they were taken
    // from.
    for (const auto& err : {m->ResourceFor(c.in).error(), m->KindFor(c.in).error(),
                            m->ResourcesFor(c.in).error(), m->KindsFor(c.in).error()}) {
      EXPECT_EQ(err.Message(), c.text);
      EXPECT_FALSE(IsNoKindMatch(err));
      EXPECT_TRUE(IsNoMatchError(err));
      ASSERT_NE(err.As<NoResourceMatchError>(), nullptr);
      EXPECT_EQ(err.As<NoResourceMatchError>()->partial_resource, c.in);
    }
  }
  // A missing name is a bad request rather than an unknown resource, so it fails before any table
  // is searched and does not count as a no-match error.
  auto empty = m->ResourceFor({"example.com", "v1", ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "a resource must be present, got: example.com/v1, Resource=");
  EXPECT_FALSE(IsNoMatchError(empty.error()));
}

// A singular given as input comes back as itself, and upper case is folded first: "Pods" becomes
// "pods" and gives "pod". The namespaces row rests on the lower-cased kind, since the snapshot has
// no singular for it.
TEST(DiscoveryRESTMapper, ResourceSingularizer) {
  auto m = mapper();
  struct Case {
    std::string in, want;
  } cases[] = {{"pods", "pod"},       {"pod", "pod"},
               {"Pods", "pod"},       {"namespaces", "namespace"},
               {"widgets", "widget"}, {"gadgets", "gadget"}};
  for (const auto& c : cases) {
    auto got = m->ResourceSingularizer(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto none = m->ResourceSingularizer("foos");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no matches for /, Resource=foos");
}

TEST(DiscoveryRESTMapper, AmbiguousWhenNothingTellsMatchesApart) {
  // Two resources of one group version answer to the same name.
  std::vector<APIGroupResources> groups = {group(
      "dup.io", {"v1"}, "v1",
      {{"v1", {res("things", "thing", true, "Thing"), res("thing", "thingy", true, "Thingy")}}})};
  // Here "thing" is the singular of things and also the plural name of thing. Both resources sit
  // in dup.io/v1, so each preference matches both or neither and no single one can be picked.
  auto m = NewDiscoveryRESTMapper(groups);
  auto r = m->ResourceFor({"", "", "thing"});
  ASSERT_FALSE(r.has_value());
  // ResourcesFor yields matches of one group version sorted by plural name, thing before things,
  // and the stable sort keeps equal ranks in that order.
  EXPECT_EQ(r.error().Message(),
            "/, Resource=thing matches multiple resources [dup.io/v1, Resource=thing dup.io/v1, "
            "Resource=things]");
  EXPECT_NE(r.error().As<AmbiguousResourceError>(), nullptr);
}

// With no groups there are no tables to search, and the lookup must report an ordinary no-match
// error.
TEST(DiscoveryRESTMapper, EmptySnapshotMapsNothing) {
  auto m = NewDiscoveryRESTMapper({});
  auto r = m->RESTMapping({"", "Pod"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNoKindMatch(r.error()));
  EXPECT_EQ(r.error().Message(), R"(no matches for kind "Pod" in group "")");
}

}  // namespace
}  // namespace kube
