// What it takes to reach one API server: where it is, how to trust it, who we are.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace kube {

// A credential plugin run as a separate program (client.authentication.k8s.io v1 / v1beta1).
struct ExecConfig {
  std::string api_version;
  std::string command;  // as written; a relative path with a slash is resolved against the file
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"
};

struct RestConfig {
  std::string host;  // "https://host:port", possibly with a path prefix

  // Server trust.
  std::string ca_data;    // PEM bundle; empty: the system's trust store
  bool insecure = false;  // only ever set from a kubeconfig's insecure-skip-tls-verify
  std::string tls_server_name;
  std::string proxy_url;

  // Client identity; every source is already read into memory except those that rotate.
  std::string cert_data;  // PEM
  std::string key_data;   // PEM
  std::string bearer_token;
  std::string bearer_token_file;  // re-read periodically and after a 401
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;

  // The HTTP/2 health check of each connection, as the API server's Go clients have it: a
  // connection with requests under way that has received nothing for `read_idle_timeout` is
  // sent a small request, and given up (its requests fail as if it had been cut) when nothing
  // arrives within `ping_timeout`. Zero `read_idle_timeout` turns it off. Over HTTP/1.1 only TCP
  // keep-alive guards a connection, since a quiet stream there is legitimately silent.
  std::chrono::milliseconds read_idle_timeout{30'000};
  std::chrono::milliseconds ping_timeout{15'000};

  // Client-side rate limit for ordinary requests; watches and log follows are not throttled.
  float qps = 20;
  int burst = 30;
  std::string user_agent = "logs-collector";

  // Where the configuration came from ("in-cluster" or the kubeconfig path), for messages.
  std::string origin;
};

// The credentials to put on one request.
struct Credentials {
  std::string bearer_token;
  std::string username;
  std::string password;
  std::string cert_data;  // PEM; set when a plugin hands out a client certificate
  std::string key_data;
};

// Supplies current credentials: token files are re-read, plugin results cached until they expire.
// Thread-safe.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual support::Result<Credentials> Current(const support::Context& ctx) = 0;
  // The server answered 401 with `used`: drop cached credentials so the next Current() fetches
  // fresh ones (re-read the token file, call the plugin again).
  virtual void Unauthorized(const Credentials& used) = 0;
};

// Knobs of the authenticators; the defaults suit production, tests replace the clocks.
struct AuthenticatorOptions {
  // Wall clock, against which a plugin's expirationTimestamp is compared.
  std::function<std::chrono::system_clock::time_point()> now;
  // Paces the re-reads of a token file.
  std::function<support::Clock::time_point()> monotonic_now;
  // How often a token file is read again even without a 401.
  support::Clock::duration token_file_period = std::chrono::minutes(1);
  // A credential plugin that has not finished by then is killed.
  support::Clock::duration exec_timeout = std::chrono::minutes(1);
  // The most a plugin may write to standard output.
  size_t exec_max_output = 1 << 20;
  // Called when a caller finds a plugin run under way and waits for it instead of starting one.
  std::function<void()> on_join_run;
};

// Chooses the credentials of `config`: a token (from a file when one is named, re-read every
// period and after a 401), basic auth, or a credential plugin when no static credentials are
// set. Without any of these, requests carry no credentials (client certificates of the
// configuration still apply).
std::shared_ptr<Authenticator> NewAuthenticator(const RestConfig& config);
std::shared_ptr<Authenticator> NewAuthenticator(const RestConfig& config,
                                                AuthenticatorOptions options);

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// In-cluster configuration: KUBERNETES_SERVICE_HOST/_PORT and the service-account folder
// (its "token", kept as the token file so that a rotated token is picked up, and "ca.crt").
// `sa_dir` is kServiceAccountDir outside tests.
support::Result<RestConfig> InClusterConfig(const std::string& sa_dir = kServiceAccountDir);

// Configuration from kubeconfig files: the KUBECONFIG list (merged, first value wins), else
// ~/.kube/config; the current context (or `context_override` when not empty).
support::Result<RestConfig> KubeconfigConfig(const std::string& context_override = "");

// The usual order: with KUBECONFIG unset or empty, in-cluster first; otherwise, or when that
// fails, the kubeconfig files. When both fail, the kubeconfig failure is returned and the
// in-cluster one written to the facility's log output.
support::Result<RestConfig> LoadClusterConfig(const std::string& sa_dir = kServiceAccountDir);

}  // namespace kube
