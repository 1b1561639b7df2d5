// The library's own object client: unstructured objects are created with their last-applied
// annotation and updated by client-side apply; everything else goes to an inner object client.
#pragma once

#include <memory>
#include <string>

#include "extensions/pkg/kubernetes/client/dynamic_rest_mapper.h"
#include "extensions/pkg/kubernetes/client/patcher.h"
#include "kube/config/rest_config.h"
#include "kube/discovery/discovery_client.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/dynamic/dynamic_client.h"
#include "kube/dynamic/object_client.h"
#include "kube/rest/rest_client.h"
#include "kube/unstructured/unstructured.h"
#include "support/context.h"
#include "support/error.h"
#include "support/log.h"

namespace client {

// Bounds of the patcher that apply builds.
inline constexpr int kApplyRetries = 3;
inline constexpr std::chrono::seconds kApplyTimeout{5};

class dynamicClient : public kube::ObjectClient {
 public:
  dynamicClient(std::unique_ptr<kube::ObjectClient> defaultClient,
                std::shared_ptr<kube::DynamicClient> dynamicInterface,
                std::shared_ptr<kube::RestConfig> config, std::shared_ptr<dynamicRestMapper> mapper,
                support::Entry log);

  // Unstructured objects: records the last-applied annotation and creates the object with default
  // create options (the caller's are not used); the object then holds the server's answer.
  support::Result<void> Create(const support::Context& ctx, kube::Object& obj,
                               const kube::CreateOptions& opts = {}) override;
  support::Result<void> Delete(const support::Context& ctx, kube::Object& obj,
                               const kube::DeleteOptions& opts = {}) override;
  support::Result<void> DeleteAllOf(const support::Context& ctx, kube::Object& obj,
                                    const kube::DeleteAllOfOptions& opts = {}) override;
  support::Result<void> Get(const support::Context& ctx, const kube::ObjectKey& key,
                            kube::Object& obj, const kube::GetOptions& opts = {}) override;
  support::Result<void> List(const support::Context& ctx, kube::ListObject& list,
                             const kube::ClientListOptions& opts = {}) override;
  support::Result<void> Patch(const support::Context& ctx, kube::Object& obj,
                              const kube::Patch& patch,
                              const kube::PatchOptions& opts = {}) override;
  std::shared_ptr<kube::RESTMapper> RESTMapper() override;
  const kube::Scheme& Scheme() override;
  std::unique_ptr<kube::StatusWriter> Status() override;
  // Unstructured objects: client-side apply (the object must exist); other objects go to the inner
  // client without the caller's options.
  support::Result<void> Update(const support::Context& ctx, kube::Object& obj,
                               const kube::UpdateOptions& opts = {}) override;

  // Brings the server's object to `unstructuredObj` by three-way patch, replacing it when the
  // server rejects the patch; `unstructuredObj` then holds what the server holds.
  support::Result<kube::Unstructured*> apply(const support::Context& ctx,
                                             kube::Unstructured* unstructuredObj);
  support::Result<kube::RESTMapping> getRestMapping(const kube::Unstructured& unstructuredObj);
  support::Result<kube::ResourceInterface> getResourceInterface(
      const kube::Unstructured& unstructuredObj);

  std::unique_ptr<kube::ObjectClient> defaultClient;
  std::shared_ptr<kube::DynamicClient> dynamicInterface;
  std::shared_ptr<kube::RestConfig> config;
  std::shared_ptr<dynamicRestMapper> mapper;
  std::shared_ptr<kube::DiscoveryInterface> discoveryInterface;
  support::Entry log;
};

// Status updates of unstructured objects through the dynamic client; everything else through the
// inner client's status writer. Holds its client by pointer: use it while the client lives.
class statusWriter : public kube::StatusWriter {
 public:
  statusWriter(dynamicClient* dClient, support::Entry log)
      : dClient(dClient), log(std::move(log)) {}

  support::Result<void> Update(const support::Context& ctx, kube::Object& obj,
                               const kube::UpdateOptions& opts = {}) override;
  support::Result<void> Patch(const support::Context& ctx, kube::Object& obj,
                              const kube::Patch& patch,
                              const kube::PatchOptions& opts = {}) override;

  dynamicClient* dClient;
  support::Entry log;
};

// The patcher's way to the objects of one kind, through the dynamic client. Made by apply for one
// call, so its client outlives it.
class dynamicHelper : public helper {
 public:
  dynamicHelper(dynamicClient* c, kube::GroupVersionKind gvk) : c(c), gvk(std::move(gvk)) {}

  support::Result<std::unique_ptr<kube::Object>> Create(
      const support::Context& ctx, const std::string& ns, bool modify, const kube::Object& obj,
      const kube::CreateOptions* options) override;
  support::Result<std::unique_ptr<kube::Object>> Get(const support::Context& ctx,
                                                     const std::string& ns, const std::string& name,
                                                     bool export_) override;
  support::Result<std::unique_ptr<kube::Object>> Patch(const support::Context& ctx,
                                                       const std::string& ns,
                                                       const std::string& name, std::string_view pt,
                                                       std::string_view data,
                                                       const kube::PatchOptions* options) override;

  dynamicClient* c;
  kube::GroupVersionKind gvk;

 private:
  // An empty object of this kind in `ns`, to address the resource with.
  kube::Unstructured addressOf(const std::string& ns) const;
};

// Builds the mapper (a discovery now), the dynamic client and the inner object client for
// `config`.
support::Result<std::shared_ptr<dynamicClient>> newDynamicClient(
    const support::Context& ctx, std::shared_ptr<kube::RestConfig> config, support::Entry log);

// The same over an existing REST client (one transport for every client of a handle).
support::Result<std::shared_ptr<dynamicClient>> newDynamicClient(
    const support::Context& ctx, std::shared_ptr<kube::RestConfig> config, support::Entry log,
    std::shared_ptr<kube::RestClient> rest, DynamicRestMapperOptions mapperOptions = {});

}  // namespace client
