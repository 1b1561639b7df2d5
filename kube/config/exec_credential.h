// The ExecCredential exchange with a credential plugin (client.authentication.k8s.io v1 and
// v1beta1): what the plugin is told in KUBERNETES_EXEC_INFO and what it answers on stdout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kube/config/rest_config.h"
#include "support/error.h"

namespace kube {

inline constexpr std::string_view kExecApiV1 = "client.authentication.k8s.io/v1";
inline constexpr std::string_view kExecApiV1beta1 = "client.authentication.k8s.io/v1beta1";

struct ExecCredentialStatus {
  std::string token;
  std::string client_certificate_data;                              // PEM
  std::string client_key_data;                                      // PEM
  std::optional<std::chrono::system_clock::time_point> expiration;  // none: valid until refused
};

// The KUBERNETES_EXEC_INFO value: an ExecCredential of `exec.api_version` whose spec says
// whether the session is interactive and, when the plugin asked for it, describes `cluster`.
std::string ExecInfoJson(const ExecConfig& exec, const RestConfig& cluster, bool interactive);

// Reads the plugin's standard output. Error texts never quote the output itself, since it holds
// the credentials.
support::Result<ExecCredentialStatus> ParseExecCredential(std::string_view out,
                                                          std::string_view api_version);

// An RFC 3339 time ("2006-01-02T15:04:05Z", fractions of a second and offsets allowed).
support::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace kube
