#include "kube/rest/url.h"

#include <string>

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(EscapePathSegment, NothingInANameReachesIntoTheRestOfTheUrl) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"web-0", "web-0"},
      {"a.b_c~d", "a.b_c~d"},
      {"x:y@z", "x:y@z"},  // sub-delimiters and ':'/'@' are plain text inside a segment
      {"../secrets", "..%2Fsecrets"},
      {"a/b", "a%2Fb"},
      {"q?watch=true", "q%3Fwatch=true"},
      {"frag#1", "frag%231"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(ResourcePath, CoreAndNamedGroupsWithAndWithoutANamespace) {
  struct Case {
    std::string group, version, ns, resource;
    std::string want;
  };
  const Case cases[] = {
      {"", "v1", "default", "pods", "/api/v1/namespaces/default/pods"},
      {"", "v1", "", "namespaces", "/api/v1/namespaces"},
      {"apps", "v1", "kube-system", "deployments",
       "/apis/apps/v1/namespaces/kube-system/deployments"},
      {"example.com", "v1alpha1", "", "widgets", "/apis/example.com/v1alpha1/widgets"},
      {"a/b", "v1", "n s", "r?x", "/apis/a%2Fb/v1/namespaces/n%20s/r%3Fx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourcePath(c.group, c.version, c.ns, c.resource), c.want) << c.want;
  }
  EXPECT_EQ(GroupVersionPath("", "v1"), "/api/v1");
  EXPECT_EQ(GroupVersionPath("apps", "v1"), "/apis/apps/v1");
}

}  // namespace
}  // namespace kube
