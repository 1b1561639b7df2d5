/*
 * Checks proxy choice through the two public entry points. Two table-driven tests pass hand-built
 * ProxyEnvironment values to ProxyForUrl, so they do not depend on the variables of the machine
 * they run on: one covers the choice and spelling of the proxy, the other the targets that bypass
 * it. The last test sets real process variables and reads them back through FromProcess.
 */
#include "kube/rest/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kube::rest_internal {
namespace {

// The server side of a request, split the way ProxyForUrl takes it; an IPv6 host is written
// without brackets.
struct Target {
  const char* scheme;
  const char* host;
  int port;
};

// Which proxy each variable names, and for which servers.
TEST(ProxyForUrl, PicksTheVariableOfTheScheme) {
  struct Case {
    const char* name;
    ProxyEnvironment env;
    Target target;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"https server, HTTPS_PROXY",
       {.https_proxy = "http://proxy:3128"},
       {"https", "k8s.example", 6443},
       "http://proxy:3128"},
      {"http server, HTTP_PROXY",
       {.http_proxy = "http://proxy:3128"},
       {"http", "k8s.example", 80},
       "http://proxy:3128"},
      {"HTTP_PROXY is not for https servers",
       {.http_proxy = "http://proxy:3128"},
       {"https", "k8s.example", 443},
       ""},
      {"HTTPS_PROXY is not for http servers",
       {.https_proxy = "http://proxy:3128"},
       {"http", "k8s.example", 80},
       ""},
      {"host:port means http",
       {.https_proxy = "cache.corp.example.com:1234"},
       {"https", "k8s.example", 443},
       "http://cache.corp.example.com:1234"},
      {"host alone means http",
       {.https_proxy = "cache.corp.example.com"},
       {"https", "k8s.example", 443},
       "http://cache.corp.example.com"},
      {"IP and port means http",
       {.https_proxy = "127.0.0.1:8080"},
       {"https", "k8s.example", 443},
       "http://127.0.0.1:8080"},
      {"https proxy kept",
       {.https_proxy = "https://proxy:8443"},
       {"https", "k8s.example", 443},
       "https://proxy:8443"},
      {"socks5 proxy kept",
       {.https_proxy = "socks5://127.0.0.1"},
       {"https", "k8s.example", 443},
       "socks5://127.0.0.1"},
      {"nothing set", {}, {"https", "k8s.example", 443}, ""},
      {"CGI refuses HTTP_PROXY",
       {.http_proxy = "http://proxy:3128", .cgi = true},
       {"http", "k8s.example", 80},
       nullptr},
      {"CGI keeps HTTPS_PROXY",
       {.https_proxy = "http://proxy:3128", .cgi = true},
       {"https", "k8s.example", 443},
       "http://proxy:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyForUrl(c.env, c.target.scheme, c.target.host, c.target.port);
    // An error result holds no value to compare, so these rows end here.
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    // Stops the test on an unexpected error, before the next line would dereference a result
    // without a value.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Which servers go direct although a proxy is set: loopback always, and what NO_PROXY names.
TEST(ProxyForUrl, LoopbackAndNoProxyGoDirect) {
  struct Case {
    const char* no_proxy;
    Target target;
    // True when the request should get the proxy, false when it should go direct.
    bool proxied;
  };
  const Case cases[] = {
      // Never through a proxy, whatever NO_PROXY says.
      {"", {"https", "localhost", 6443}, false},
      {"", {"https", "LocalHost", 6443}, false},
      {"", {"https", "127.0.0.1", 6443}, false},
      {"", {"https", "127.3.2.1", 443}, false},
      {"", {"https", "::1", 6443}, false},
      {"", {"https", "::ffff:127.0.0.1", 6443}, false},
      {"", {"https", "10.0.0.1", 6443}, true},
      {"", {"https", "localhost.example", 443}, true},
      // A domain matches itself and its subdomains, by whole labels.
      {"foo.com", {"https", "foo.com", 443}, false},
      {"foo.com", {"https", "bar.foo.com", 443}, false},
      {"foo.com", {"https", "barfoo.com", 443}, true},
      {"foobar.com, .barbaz.net, *.zap.com", {"https", "foofoobar.com", 443}, true},
      // A leading "." or "*." matches subdomains only.
      {".y.com", {"https", "x.y.com", 443}, false},
      {".y.com", {"https", "y.com", 443}, true},
      {"*.zap.com", {"https", "a.b.zap.com", 443}, false},
      {"*.zap.com", {"https", "zap.com", 443}, true},
      // Case and blanks do not matter; empty entries are skipped.
      {" , FOO.com ,", {"https", "Bar.Foo.COM", 443}, false},
      // A port narrows the entry to that port (the URL's default when it has none).
      {"foo.com:443", {"https", "foo.com", 443}, false},
      {"foo.com:80", {"https", "foo.com", 443}, true},
      {"1.2.3.4:6443", {"https", "1.2.3.4", 6443}, false},
      {"1.2.3.4:6443", {"https", "1.2.3.4", 443}, true},
      {"[2001:db8::1]:443", {"https", "2001:db8::1", 443}, false},
      // Addresses match exactly, ranges by prefix; names are not resolved.
      {"1.2.3.4", {"https", "1.2.3.4", 443}, false},
      {"1.2.3.4", {"https", "1.2.3.5", 443}, true},
      {"2001:db8::1", {"https", "2001:db8:0:0::1", 443}, false},
      {"10.0.0.0/8", {"https", "10.200.3.4", 6443}, false},
      {"10.0.0.0/8", {"https", "11.0.0.1", 6443}, true},
      {"192.168.1.0/25", {"https", "192.168.1.127", 443}, false},
      {"192.168.1.0/25", {"https", "192.168.1.128", 443}, true},
      {"2001:db8::/32", {"https", "2001:db8:ffff::5", 443}, false},
      {"2001:db8::/32", {"https", "2001:db9::5", 443}, true},
      {"10.0.0.0/8", {"https", "ten.example", 443}, true},
      // An entry without a host is malformed and ignored.
      {":443", {"https", "foo.com", 443}, true},
      // "*" alone: nothing is proxied.
      {"*", {"https", "anything.example", 443}, false},
      {"foo.com,*", {"https", "10.1.1.1", 443}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NO_PROXY=" << c.no_proxy << " server " << c.target.host
                                    << ":" << c.target.port);
    // The proxy is valid and the same in each row, so the outcome turns on no_proxy and the target
    // alone. Only https_proxy is set, which is why the targets all use https.
    ProxyEnvironment env{.https_proxy = "http://proxy:3128", .no_proxy = c.no_proxy};
    auto got = ProxyForUrl(env, c.target.scheme, c.target.host, c.target.port);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.proxied ? "http://proxy:3128" : "");
  }
}

// Covers three situations in one environment: both spellings set, where the upper-case value must
// win; only the lower-case one set, as for http_proxy and no_proxy, where it must be used; and
// REQUEST_METHOD set but empty, which must not count as CGI.
TEST(ProxyEnvironment, UpperCaseNamesWin) {
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {{"HTTPS_PROXY", "http://upper:1"},
                      {"https_proxy", "http://lower:1"},
                      {"http_proxy", "http://lower:2"},
                      {"no_proxy", "lower.example"},
                      {"REQUEST_METHOD", ""}};
  // Proxy variables inherited from the shell or CI would change the result; an inherited
  // HTTP_PROXY, for one, would hide the lower-case value expected below. All seven names that
  // FromProcess reads are therefore cleared first.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
  for (const Var& v : vars) setenv(v.name, v.value, 1);
  // Must come after the setenv calls, since FromProcess copies the values at the moment it is
  // called.
  const ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://upper:1");
  EXPECT_EQ(env.http_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "lower.example");
  EXPECT_FALSE(env.cgi);
  // The environment is shared by the whole process, so the values set here are removed before
  // other tests run.
  for (const Var& v : vars) unsetenv(v.name);
}

}  // namespace
}  // namespace kube::rest_internal
