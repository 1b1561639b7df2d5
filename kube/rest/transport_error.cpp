#include "kube/rest/transport_error.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace kube::rest_internal {
namespace {

std::string joinHostPort(std::string_view host, long port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Go prints system errors in lower case ("connection refused").
std::string errnoText(long err) {
  char buf[256];
  std::string text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The X.509 verification codes of OpenSSL that mean "we do not trust who signed this".
bool unknownAuthority(long code) {
  switch (code) {
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed certificate
    case 19:  // self-signed certificate in chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      return true;
    default: return false;
  }
}

}  // namespace

std::string TitleCaseMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string DescribeFailure(const FailureInfo& f) {
  const std::string remote = f.remote_ip.empty() ? joinHostPort(f.host, f.port)
                                                 : joinHostPort(f.remote_ip, f.remote_port);
  const std::string proxy_prefix = f.proxy.empty() ? "" : "proxyconnect tcp: ";
  std::string detail = f.detail.empty()
                           ? lowerFirst(curl_easy_strerror(static_cast<CURLcode>(f.code)))
                           : f.detail;
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", f.host);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string_view proxy_host = f.proxy;
      if (auto colon = proxy_host.rfind(':'); colon != std::string_view::npos) {
        proxy_host = proxy_host.substr(0, colon);
      }
      return fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", proxy_host);
    }
    case CURLE_COULDNT_CONNECT: {
      std::string why = f.os_errno != 0 ? errnoText(f.os_errno) : detail;
      std::string where = f.proxy.empty() ? remote : f.proxy;
      return fmt::format("{}dial tcp {}: {}: {}", proxy_prefix, where,
                         f.socket_failed ? "socket" : "connect", why);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (f.local_port != 0) return "net/http: TLS handshake timeout";
      return fmt::format("{}dial tcp {}: i/o timeout", proxy_prefix, remote);
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string why;
      // libcurl checks the name itself after OpenSSL accepted the chain, and says so in its
      // message: "... target host name 'x'" up to 7.88, "... target hostname 'x'" since 8.x.
      // 62 is OpenSSL's X509_V_ERR_HOSTNAME_MISMATCH, for when OpenSSL made the check.
      if (f.ssl_verify_result == 0 || f.ssl_verify_result == 62 ||
          f.detail.find("target host name") != std::string::npos ||
          f.detail.find("target hostname") != std::string::npos) {
        why = fmt::format("x509: certificate is not valid for {}", f.tls_name);
      } else if (unknownAuthority(f.ssl_verify_result)) {
        why = "x509: certificate signed by unknown authority";
      } else if (f.ssl_verify_result == 9 || f.ssl_verify_result == 10) {
        why = "x509: certificate has expired or is not yet valid";
      } else {
        why = fmt::format("x509: {}", detail);
      }
      return fmt::format("tls: failed to verify certificate: {}", why);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return fmt::format("tls: handshake with {} failed: {}", remote, detail);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      const char* op = f.code == CURLE_RECV_ERROR ? "read" : "write";
      std::string conn = f.local_ip.empty()
                             ? remote
                             : fmt::format("{}->{}", joinHostPort(f.local_ip, f.local_port),
                                           remote);
      if (f.os_errno != 0) {
        return fmt::format("{} tcp {}: {}: {}", op, conn, op, errnoText(f.os_errno));
      }
      return fmt::format("{} tcp {}: {}", op, conn, detail);
    }
    case CURLE_GOT_NOTHING: return "EOF";
    case CURLE_PARTIAL_FILE: return "unexpected EOF";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return fmt::format("http2: {}", detail);
    case CURLE_WEIRD_SERVER_REPLY: return fmt::format("malformed HTTP response: {}", detail);
    case CURLE_UNSUPPORTED_PROTOCOL: return fmt::format("unsupported protocol: {}", detail);
    default: return detail;
  }
}

std::string RedactUrl(std::string_view url) {
  const auto scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string FailureMessage(std::string_view method, std::string_view url, std::string_view cause) {
  return fmt::format("{} \"{}\": {}", TitleCaseMethod(method), url, cause);
}

}  // namespace kube::rest_internal
