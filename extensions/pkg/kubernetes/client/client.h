// One handle on a Kubernetes cluster: the facility's object client, the library's own dynamic
// object client (client-side apply), the configuration and logger they were built with, and two
// queries of its own.
#pragma once

#include <memory>
#include <vector>

#include "extensions/pkg/kubernetes/client/dynamic_client.h"
#include "kube/config/rest_config.h"
#include "kube/dynamic/object_client.h"
#include "kube/meta/object.h"
#include "kube/meta/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/log.h"

namespace client {

class K8SClient {
 public:
  virtual ~K8SClient() = default;

  // The facility's object client. No cache stands behind it despite the name: every call goes to
  // the API server.
  virtual std::shared_ptr<kube::ObjectClient> CachingClient() const = 0;
  // The configuration given to NewK8SClient, the same object.
  virtual std::shared_ptr<kube::RestConfig> Config() const = 0;
  // The library's dynamic object client.
  virtual std::shared_ptr<kube::ObjectClient> DynamicClient() const = 0;
  // Lists into `ownedList` (with at most one list option; none or a null one lists every
  // namespace) and keeps the items whose controller is `owner`. After a failure while filtering,
  // `ownedList` holds the whole listing.
  virtual support::Result<void> GetOwnedResources(
      const support::Context& ctx, const kube::Object* owner, kube::Object* ownedList,
      const std::vector<const kube::ClientListOptions*>& listOption = {}) const = 0;
  // Whether the kind is namespaced. A kind discovery does not list is looked for again after a
  // few reloads of discovery (about 3 s in all) before this fails.
  virtual support::Result<bool> IsNamespaceScoped(const kube::GroupVersionKind& gvk) const = 0;
  // The logger given to NewK8SClient.
  virtual const support::Entry& Log() const = 0;
};

class k8sClient : public K8SClient {
 public:
  k8sClient(std::shared_ptr<kube::ObjectClient> cachingClient,
            std::shared_ptr<dynamicClient> dClient, std::shared_ptr<kube::RestConfig> config,
            support::Entry log)
      : cachingClient(std::move(cachingClient)),
        dClient(std::move(dClient)),
        config(std::move(config)),
        log(std::move(log)) {}

  std::shared_ptr<kube::ObjectClient> CachingClient() const override { return cachingClient; }
  std::shared_ptr<kube::RestConfig> Config() const override { return config; }
  std::shared_ptr<kube::ObjectClient> DynamicClient() const override { return dClient; }
  support::Result<void> GetOwnedResources(
      const support::Context& ctx, const kube::Object* owner, kube::Object* ownedList,
      const std::vector<const kube::ClientListOptions*>& listOption = {}) const override;
  support::Result<bool> IsNamespaceScoped(const kube::GroupVersionKind& gvk) const override;
  const support::Entry& Log() const override { return log; }

 private:
  const std::shared_ptr<kube::ObjectClient> cachingClient;
  const std::shared_ptr<dynamicClient> dClient;
  const std::shared_ptr<kube::RestConfig> config;
  const support::Entry log;
};

// Builds the handle: the object client (with a REST mapper of one discovery) and the dynamic
// object client (whose mapper makes a discovery of its own), sharing one connection to the API
// server. Fails when `config` is absent or the API server's discovery cannot be read; `ctx` bounds
// the discoveries.
support::Result<std::shared_ptr<K8SClient>> NewK8SClient(const support::Context& ctx,
                                                         std::shared_ptr<kube::RestConfig> config,
                                                         support::Entry lg);
// The same without a context of the caller's: each discovery request is bounded by the discovery
// client's own time-out.
support::Result<std::shared_ptr<K8SClient>> NewK8SClient(std::shared_ptr<kube::RestConfig> config,
                                                         support::Entry lg);

}  // namespace client
