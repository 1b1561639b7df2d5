// What it takes to reach one API server: where it is, how to trust it, who we are.
#pragma once

#include <chrono>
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
  std::string ca_data;  // PEM bundle; empty: the system's trust store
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

std::shared_ptr<Authenticator> NewAuthenticator(const RestConfig& config);

// In-cluster configuration: KUBERNETES_SERVICE_HOST/_PORT and the service-account folder.
// `sa_dir` is "/var/run/secrets/kubernetes.io/serviceaccount" outside tests.
support::Result<RestConfig> InClusterConfig(
    const std::string& sa_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

// Configuration from kubeconfig files: the KUBECONFIG list (merged, first value wins), else
// ~/.kube/config; the current context (or `context_override` when not empty).
support::Result<RestConfig> KubeconfigConfig(const std::string& context_override = "");

// The usual order: with KUBECONFIG unset or empty, in-cluster first; otherwise, or when that
// fails, the kubeconfig files.
support::Result<RestConfig> LoadClusterConfig();

}  // namespace kube
