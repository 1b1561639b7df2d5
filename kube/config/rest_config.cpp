#include "kube/config/rest_config.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kube/config/file_util.h"
#include "kube/config/klog.h"

namespace kube {

using config_internal::IsHeaderSafe;
using config_internal::ReadWholeFile;
using config_internal::TrimSpace;

support::Result<RestConfig> InClusterConfig(const std::string& sa_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || *host == '\0' || port == nullptr || *port == '\0') {
    return support::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  const std::string token_file = sa_dir + "/token";
  const std::string ca_file = sa_dir + "/ca.crt";

  auto token = ReadWholeFile(token_file, 1 << 20);
  if (!token) return token.error();

  RestConfig cfg;
  const std::string h = host;
  // An IPv6 address takes brackets in a URL.
  cfg.host = h.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", h, port)
                                              : fmt::format("https://{}:{}", h, port);
  cfg.bearer_token = std::string(TrimSpace(*token));
  cfg.bearer_token_file = token_file;
  if (!IsHeaderSafe(cfg.bearer_token)) {
    return support::Errorf("token file {} holds characters not allowed in a header", token_file);
  }
  // Without the cluster's CA the system's trust store still checks the server; the requests
  // then fail with a clear TLS error unless the server's certificate is publicly trusted.
  if (auto ca = ReadWholeFile(ca_file); !ca) {
    Logf("Expected to load root CA config from {}, but got err: {}", ca_file, ca.error());
  } else {
    cfg.ca_data = std::move(*ca);
  }
  cfg.origin = "in-cluster";
  return cfg;
}

support::Result<RestConfig> LoadClusterConfig(const std::string& sa_dir) {
  const char* kubeconfig = std::getenv("KUBECONFIG");
  if (kubeconfig == nullptr || *kubeconfig == '\0') {
    auto in_cluster = InClusterConfig(sa_dir);
    if (in_cluster) return in_cluster;
    auto from_files = KubeconfigConfig();
    if (!from_files) {
      // Only the last failure is returned; the first still tells why a pod found no account.
      Logf("unable to load in-cluster config, err: {}", in_cluster.error());
    }
    return from_files;
  }
  return KubeconfigConfig();
}

}  // namespace kube
