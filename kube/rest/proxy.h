// Which proxy a request goes through, decided the way the API server's Go clients decide it
// (net/http's ProxyFromEnvironment), so that one environment routes this program and kubectl
// alike. libcurl's own reading of the same variables differs (loopback addresses and CIDRs in
// NO_PROXY, for one), so the transport is always told the proxy explicitly.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kube::rest_internal {

// The proxy variables of an environment: the upper-case name wins over the lower-case one.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY / http_proxy, for http:// servers
  std::string https_proxy;  // HTTPS_PROXY / https_proxy, for https:// servers
  std::string no_proxy;     // NO_PROXY / no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY may come from a request header

  static ProxyEnvironment FromProcess();
};

// The proxy URL for a request to `scheme`://`host`:`port`, or "" to go direct. A proxy written as
// "host[:port]" is taken as "http://host[:port]". Loopback addresses and "localhost" never go
// through a proxy; NO_PROXY holds comma-separated exceptions: "*" (everything), IP addresses and
// CIDR ranges, domain names (which match the name and its subdomains; with a leading "." or "*."
// only the subdomains), each but the CIDRs optionally with ":port". `host` is the URL's host
// without brackets.
support::Result<std::string> ProxyForUrl(const ProxyEnvironment& env, std::string_view scheme,
                                         std::string_view host, int port);

}  // namespace kube::rest_internal
