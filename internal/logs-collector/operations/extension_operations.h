// The three facts the collector needs about its extension, read through the object client.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "kube/dynamic/object_client.h"
#include "kube/meta/time.h"
#include "support/context.h"
#include "support/error.h"

namespace operations {

using clusters::v1alpha1::Extension;

class ExtensionOperations {
 public:
  virtual ~ExtensionOperations() = default;
  // The Extension `name` in `ns`, or the object client's error unchanged.
  virtual support::Result<Extension> GetExtension(const support::Context& ctx,
                                                  const std::string& ns,
                                                  const std::string& name) = 0;
  // The extension itself and the extensions it depends on, each once, in no promised order.
  virtual std::vector<std::string> GetExtensionDeps(const support::Context& ctx,
                                                    const Extension& ext) = 0;
  // The time of the extension's last apply, from its annotation.
  virtual support::Result<kube::Time> GetExtensionLastApplied(const support::Context& ctx,
                                                              const Extension& ext) = 0;
};

// The annotation holding the time of the last apply (RFC 3339).
inline constexpr const char* kLastAppliedAnnotation = "zelto.tessaly.com/lastApplied";

// Names followed besides the extension when it lists no dependencies of its own.
inline const std::vector<std::string>& defaultExtensions() {
  static const std::vector<std::string> names = {"extension-manager", "extension-updater",
                                                 "agent-updater"};
  return names;
}

// ExtensionOperations on an object client. It is also an object client itself: every client
// operation passes straight through to the one it holds.
class extensionConfig : public ExtensionOperations, public kube::ObjectClient {
 public:
  extensionConfig(std::shared_ptr<kube::ObjectClient> client, std::string observabilityDepsKey)
      : client(std::move(client)), observabilityDepsKey(std::move(observabilityDepsKey)) {}

  support::Result<Extension> GetExtension(const support::Context& ctx, const std::string& ns,
                                          const std::string& name) override;
  std::vector<std::string> GetExtensionDeps(const support::Context& ctx,
                                            const Extension& ext) override;
  support::Result<kube::Time> GetExtensionLastApplied(const support::Context& ctx,
                                                      const Extension& ext) override;

  support::Result<void> Create(const support::Context& ctx, kube::Object& obj,
                               const kube::CreateOptions& opts) override {
    return client->Create(ctx, obj, opts);
  }
  support::Result<void> Delete(const support::Context& ctx, kube::Object& obj,
                               const kube::DeleteOptions& opts) override {
    return client->Delete(ctx, obj, opts);
  }
  support::Result<void> DeleteAllOf(const support::Context& ctx, kube::Object& obj,
                                    const kube::DeleteAllOfOptions& opts) override {
    return client->DeleteAllOf(ctx, obj, opts);
  }
  support::Result<void> Get(const support::Context& ctx, const kube::ObjectKey& key,
                            kube::Object& obj, const kube::GetOptions& opts) override {
    return client->Get(ctx, key, obj, opts);
  }
  support::Result<void> List(const support::Context& ctx, kube::ListObject& list,
                             const kube::ClientListOptions& opts) override {
    return client->List(ctx, list, opts);
  }
  support::Result<void> Patch(const support::Context& ctx, kube::Object& obj,
                              const kube::Patch& patch, const kube::PatchOptions& opts) override {
    return client->Patch(ctx, obj, patch, opts);
  }
  std::shared_ptr<kube::RESTMapper> RESTMapper() override { return client->RESTMapper(); }
  const kube::Scheme& Scheme() override { return client->Scheme(); }
  std::unique_ptr<kube::StatusWriter> Status() override { return client->Status(); }
  support::Result<void> Update(const support::Context& ctx, kube::Object& obj,
                               const kube::UpdateOptions& opts) override {
    return client->Update(ctx, obj, opts);
  }

 private:
  std::shared_ptr<kube::ObjectClient> client;
  std::string observabilityDepsKey;
};

std::shared_ptr<extensionConfig> NewExtensionConfig(std::shared_ptr<kube::ObjectClient> client,
                                                    std::string observabilityDepsKey);

// A set of names; toList gives its members in the map's order.
using set = std::map<std::string, bool>;
std::vector<std::string> toList(const set& s);

}  // namespace operations
