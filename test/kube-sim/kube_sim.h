// Test fixture: starts kube-sim (the Kubernetes API server simulator) in a fresh temporary dir on
// a free port, and talks to it as a test would: through its control API and as the admin user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kubesim {

struct Options {
  // HTTP/2 concurrent streams per connection (the real server's default is 100).
  int max_streams = 100;
  // Refuse HTTP/2: ALPN offers only http/1.1.
  bool http1_only = false;
  // A JSON scenario file applied before the server reports ready; empty for none.
  std::string scenario;
  // Further command-line flags, passed as they are (for example "--auto-run-pods=false").
  std::vector<std::string> extra_flags;
  // Path of the kube-sim binary; empty means the one CMake built.
  std::string binary;
};

// When kube-sim saw a journal entry's request, by its own clock (the entry's "time",
// "2024-01-02T03:04:05.123456789Z").
std::chrono::system_clock::time_point JournalTime(const nlohmann::json& entry);

// The kubectl on PATH, or empty when there is none (the peer tests then skip).
std::string FindKubectl();

// The CustomResourceDefinition of the clusters group's Extension kind (v1alpha1, status
// subresource, any fields kept), as kube-sim's control API takes it.
const std::string& ExtensionCrd();

class KubeSim {
 public:
  // Starts the process and waits for its readiness line (a generous deadline guards a hang).
  static support::Result<std::unique_ptr<KubeSim>> Start(Options options = {});

  KubeSim(const KubeSim&) = delete;
  KubeSim& operator=(const KubeSim&) = delete;
  // Stops the process and removes its dir.
  ~KubeSim();

  // "https://127.0.0.1:PORT"
  const std::string& Server() const { return server_; }
  int Port() const { return port_; }
  // The kubeconfig with bearer-token auth and the embedded CA.
  std::string KubeconfigPath() const { return dir_ + "/kubeconfig"; }
  // The kubeconfig with client-certificate auth.
  std::string CertKubeconfigPath() const { return dir_ + "/kubeconfig-cert"; }
  const std::string& Token() const { return token_; }
  const std::string& CaPem() const { return ca_pem_; }
  std::string ClientCertPath() const { return dir_ + "/client.crt"; }
  std::string ClientKeyPath() const { return dir_ + "/client.key"; }
  const std::string& Dir() const { return dir_; }

  // A control call under /__sim/ (path given whole, e.g. "/__sim/pods"). Answers the body of a
  // 2xx answer, else an error naming the status and the body.
  support::Result<std::string> Control(std::string_view method, std::string_view path,
                                       std::string_view body = {});
  // A call to the normal API as the admin user. Answers the body of a 2xx answer, else an error
  // whose text holds the status code and the body.
  support::Result<std::string> Api(std::string_view method, std::string_view path,
                                   std::string_view body = {},
                                   std::string_view content_type = "application/json");
  // GET /__sim/journal parsed; an empty array when the call fails.
  nlohmann::json Journal();

 private:
  KubeSim() = default;
  support::Result<std::string> request(std::string_view method, std::string_view path,
                                       std::string_view body, std::string_view content_type,
                                       bool authenticate);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string server_;
  std::string dir_;
  std::string token_;
  std::string ca_pem_;
};

}  // namespace kubesim
