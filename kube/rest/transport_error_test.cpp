#include "kube/rest/transport_error.h"

#include <gtest/gtest.h>

namespace kube::rest_internal {
namespace {

// Only a password is hidden, and only in the URL's user information.
TEST(RedactUrl, HidesThePasswordOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:password@example.com:6443/api", "https://user:xxxxx@example.com:6443/api"},
      {"https://user@example.com/api", "https://user@example.com/api"},
      {"https://:password@example.com", "https://:xxxxx@example.com"},
      {"https://example.com/api", "https://example.com/api"},
      {"https://user:p@ss:w@example.com/", "https://user:xxxxx@example.com/"},
      {"https://example.com/api?q=user:pw@x#a:b@c", "https://example.com/api?q=user:pw@x#a:b@c"},
      {"https://u:pw@[::1]:6443", "https://u:xxxxx@[::1]:6443"},
      {"user:password@proxy:3128", "user:xxxxx@proxy:3128"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace kube::rest_internal
