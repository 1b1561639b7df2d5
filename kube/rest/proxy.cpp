/*
 * Turns proxy settings and one target server into a proxy URL, an empty string for a direct
 * connection, or an error. ProxyForUrl picks the setting by scheme and checks it with parseProxy;
 * parseNoProxy then sorts the exception list into ranges, addresses and domain suffixes, which
 * useProxy tests against the target's host and port. The process environment is read only in
 * FromProcess, so ProxyForUrl works from the struct it is given. No state is kept between calls:
 * the exception list is parsed anew each time it is needed. Names are compared as text and never
 * resolved.
 */
#include "kube/rest/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kube/rest/transport_error.h"
#include "support/quote.h"

namespace kube::rest_internal {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
// through. The value is copied out, so later changes to the environment do not affect it.
std::string env(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that 1.2.3.4 and ::ffff:1.2.3.4
// are the same address as they are to Go.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;  // an IPv4 address, written either way
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// An IP range "addr/bits"; an IPv4 range holds only IPv4 addresses and an IPv6 range only the
// others.
struct Cidr {
  Ip base;
  int bits = 0;  // of the address's own length (32 or 128)

  bool Contains(const Ip& ip) const {
    if (ip.v4 != base.v4) return false;
    const int offset = base.v4 ? 12 : 0;
    for (int i = 0; i < bits; ++i) {
      const int byte = offset + i / 8;
      const unsigned mask = 0x80u >> (i % 8);
      if ((ip.bytes[byte] & mask) != (base.bytes[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits are accepted, so the sum below stays at or under 999 and cannot overflow
  // before the range check.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // As for Go, a range is IPv4 or IPv6 as written, and an IPv6 range never holds an IPv4
  // address, not even in its mapped form.
  const bool written_v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (written_v4 ? 32 : 128)) return std::nullopt;
  Cidr c{*ip, bits};
  c.base.v4 = written_v4;
  return c;
}

// "host:port" or "[host]:port" split as Go splits them; nullopt when there is no port.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  const auto colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, not a port: 2001:db8::1 gives
  // nullopt and the caller keeps the text whole.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

struct IpRule {
  Ip ip;
  std::string port;  // empty: any
};

struct DomainRule {
  std::string suffix;  // with its leading "."
  std::string port;    // empty: any
  bool match_host;     // the name itself matches too, not only its subdomains
};

struct Exceptions {
  bool all = false;
  std::vector<Cidr> cidrs;
  std::vector<IpRule> ips;
  std::vector<DomainRule> domains;
};

Exceptions parseNoProxy(std::string_view list) {
  Exceptions ex;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      ex.all = true;
      return ex;
    }
    if (auto cidr = parseCidr(entry)) {
      ex.cidrs.push_back(*cidr);
      continue;
    }
    // host and port are views into entry, which lives for one pass of the loop, so the rules below
    // store copies.
    std::string_view host = entry;
    std::string_view port;
    if (auto hp = splitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80": no host, a malformed entry
      host = hp->first;
      port = hp->second;
    }
    if (auto ip = parseIp(host)) {
      ex.ips.push_back({*ip, std::string(port)});
      continue;
    }
    // Only the star goes: *.zap.com becomes .zap.com, and its leading dot then marks it as
    // subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) continue;
    const bool match_host = host.front() != '.';
    ex.domains.push_back(
        {match_host ? "." + std::string(host) : std::string(host), std::string(port), match_host});
  }
  return ex;
}

bool useProxy(const Exceptions& ex, std::string_view host_in, const std::string& port) {
  // List entries were lower-cased and trimmed too, so the plain comparisons below ignore case.
  const std::string host = lower(trim(host_in));
  if (host == "localhost") return false;
  const auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return false;
  if (ex.all) return false;
  if (ip) {
    for (const Cidr& c : ex.cidrs) {
      if (c.Contains(*ip)) return false;
    }
    for (const IpRule& r : ex.ips) {
      if (r.ip.bytes == ip->bytes && (r.port.empty() || r.port == port)) return false;
    }
  }
  for (const DomainRule& d : ex.domains) {
    // The dot in the suffix keeps matches to whole labels: foo.com is stored as .foo.com, which
    // bar.foo.com ends with and barfoo.com does not. The bare name lacks that dot, so it is
    // compared with the suffix minus its first character.
    const bool hit = host.ends_with(d.suffix) ||
                     (d.match_host &&
                      std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

// A proxy as written in the environment: a URL, or "host[:port]" meaning an http:// proxy.
support::Result<std::string> parseProxy(const std::string& text) {
  auto valid = [](const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    char* host = nullptr;
    // The flag lets libcurl parse schemes it does not itself support; a host must still be
    // present. Both the host string and the handle are released whatever the outcome.
    const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
                        CURLUE_OK &&
                    curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                    *host != '\0';
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
  };
  if (text.find("://") != std::string::npos && valid(text)) return text;
  if (std::string with_scheme = "http://" + text; valid(with_scheme)) return with_scheme;
  return support::Errorf("invalid proxy address {}", support::Quote(RedactUrl(text)));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment e;
  e.http_proxy = env("HTTP_PROXY", "http_proxy");
  e.https_proxy = env("HTTPS_PROXY", "https_proxy");
  e.no_proxy = env("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  e.cgi = method != nullptr && *method != '\0';
  return e;
}

support::Result<std::string> ProxyForUrl(const ProxyEnvironment& env, std::string_view scheme,
                                         std::string_view host, int port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = env.https_proxy;
  } else if (scheme == "http") {
    proxy = env.http_proxy;
    // Checked before the exceptions, so under CGI a set HTTP_PROXY fails even requests that would
    // have gone direct.
    if (!proxy.empty() && env.cgi) {
      return support::Error(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (proxy.empty()) return std::string();
  // A malformed proxy is an error even for a host that the exceptions would exempt.
  auto parsed = parseProxy(proxy);
  if (!parsed) return parsed.error();
  if (!useProxy(parseNoProxy(env.no_proxy), host, std::to_string(port))) return std::string();
  return *parsed;
}

}  // namespace kube::rest_internal
