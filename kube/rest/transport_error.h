// Turns a libcurl failure into a message that says what failed and where, in the form Go's HTTP
// client uses, since that is what people who run Kubernetes clients search for:
//   Get "https://127.0.0.1:6443/api/v1/namespaces/x/pods": dial tcp 127.0.0.1:6443: connect:
//   connection refused
#pragma once

#include <string>
#include <string_view>

namespace kube::rest_internal {

// What libcurl tells about a failed transfer.
struct FailureInfo {
  int code = 0;           // CURLcode
  long os_errno = 0;      // CURLINFO_OS_ERRNO
  std::string detail;     // CURLOPT_ERRORBUFFER
  std::string host;       // of the URL as configured (not the TLS name)
  long port = 0;
  std::string remote_ip;  // CURLINFO_PRIMARY_IP / _PORT, when a connection was made
  long remote_port = 0;
  std::string local_ip;   // CURLINFO_LOCAL_IP / _PORT
  long local_port = 0;
  long ssl_verify_result = 0;  // CURLINFO_SSL_VERIFYRESULT (an X509_V_ERR_* code)
  std::string tls_name;   // the name the server certificate was checked against
  std::string proxy;      // proxy host:port when one was used
  // Set when no socket could be opened for the connection (os_errno says why: out of file
  // descriptors, most often).
  bool socket_failed = false;
};

// "Get", "Post", "Patch": Go's form of the method in messages.
std::string TitleCaseMethod(std::string_view method);

// The cause part of the message.
std::string DescribeFailure(const FailureInfo& f);

// The URL with the password of its user information replaced by "xxxxx", as Go's url.Redacted
// writes it, for every message that shows a URL ("https://user:xxxxx@host/").
std::string RedactUrl(std::string_view url);

// `Get "url": cause`.
std::string FailureMessage(std::string_view method, std::string_view url, std::string_view cause);

}  // namespace kube::rest_internal
