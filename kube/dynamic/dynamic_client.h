// The dynamic client: any resource, addressed by group, version and resource name, exchanged as
// unstructured objects.
//
//   auto dyn = DynamicClient::New(rest);
//   auto cm = dyn->Resource({"", "v1", "configmaps"}).Namespace("ns").Get(ctx, "settings");
//
// Paths follow the REST conventions: /api/{version}/... for the core group,
// /apis/{group}/{version}/... otherwise, namespaces/{ns}/ before the resource for a handle
// narrowed to a namespace. Options travel as query parameters (dryRun, fieldManager,
// fieldValidation, selectors ...), objects and delete options as JSON bodies. API errors come back
// as the REST client's status errors, unwrapped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta/types.h"
#include "kube/rest/rest_client.h"
#include "kube/rest/watch.h"
#include "kube/unstructured/unstructured.h"
#include "support/context.h"
#include "support/error.h"

namespace kube {

// One event of a watch on unstructured objects. For "ERROR" the object is the Status.
struct UnstructuredEvent {
  std::string Type;
  Unstructured Object;
};

class UnstructuredWatcher {
 public:
  explicit UnstructuredWatcher(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  // The next event; nullopt once the stream has ended (the server closed it, or Stop()).
  support::Result<std::optional<UnstructuredEvent>> Next(const support::Context& ctx);
  void Stop() { watcher_->Stop(); }

 private:
  std::unique_ptr<Watcher> watcher_;
};

// A handle on one resource, across all namespaces or narrowed to one. Cheap to copy; every
// operation is safe to call from several threads at once.
class ResourceInterface {
 public:
  ResourceInterface(std::shared_ptr<RestClient> rest, GroupVersionResource resource,
                    std::string ns = {})
      : rest_(std::move(rest)), resource_(std::move(resource)), namespace_(std::move(ns)) {}

  // The same resource within `ns` (empty: all namespaces, no namespace segment).
  ResourceInterface Namespace(std::string ns) const { return {rest_, resource_, std::move(ns)}; }

  const GroupVersionResource& Resource() const { return resource_; }
  const std::string& GetNamespace() const { return namespace_; }

  // POST to the collection. With subresources the object's name addresses the parent object.
  support::Result<Unstructured> Create(const support::Context& ctx, const Unstructured& obj,
                                       const CreateOptions& opts = {},
                                       const std::vector<std::string>& subresources = {}) const;
  // PUT of the object's own name (required).
  support::Result<Unstructured> Update(const support::Context& ctx, const Unstructured& obj,
                                       const UpdateOptions& opts = {},
                                       const std::vector<std::string>& subresources = {}) const;
  // PUT of {name}/status.
  support::Result<Unstructured> UpdateStatus(const support::Context& ctx, const Unstructured& obj,
                                             const UpdateOptions& opts = {}) const;
  // DELETE of {name}, the options as the JSON body.
  support::Result<void> Delete(const support::Context& ctx, const std::string& name,
                               const DeleteOptions& opts = {},
                               const std::vector<std::string>& subresources = {}) const;
  // DELETE of the collection: the list options select, the delete options are the body.
  support::Result<void> DeleteCollection(const support::Context& ctx, const DeleteOptions& opts,
                                         const ListOptions& list_opts) const;
  support::Result<Unstructured> Get(const support::Context& ctx, const std::string& name,
                                    const GetOptions& opts = {},
                                    const std::vector<std::string>& subresources = {}) const;
  support::Result<UnstructuredList> List(const support::Context& ctx,
                                         const ListOptions& opts = {}) const;
  // A watch with the options' query (watch=true added); lives until `ctx` ends or Stop().
  support::Result<std::unique_ptr<UnstructuredWatcher>> Watch(const support::Context& ctx,
                                                              ListOptions opts = {}) const;
  // PATCH of {name}: body `data`, content type `patch_type` (kMergePatchType, ...).
  support::Result<Unstructured> Patch(const support::Context& ctx, const std::string& name,
                                      std::string_view patch_type, std::string_view data,
                                      const PatchOptions& opts = {},
                                      const std::vector<std::string>& subresources = {}) const;

 private:
  support::Result<std::string> path(std::string_view name,
                                    const std::vector<std::string>& subresources) const;

  std::shared_ptr<RestClient> rest_;
  GroupVersionResource resource_;
  std::string namespace_;
};

class DynamicClient {
 public:
  static std::shared_ptr<DynamicClient> New(std::shared_ptr<RestClient> rest);
  explicit DynamicClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  ResourceInterface Resource(const GroupVersionResource& resource) const {
    return {rest_, resource};
  }
  const std::shared_ptr<RestClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

// The path of a resource's collection: /api/v1/namespaces/ns/pods, /apis/apps/v1/deployments.
// Segments are escaped; the namespace segment is left out when `ns` is empty.
std::string ResourceCollectionPath(const GroupVersionResource& resource, std::string_view ns);

// A namespace or object name must be usable as one path segment: not "." or "..", no "/" or "%".
// Fails with `invalid resource name "a/b": [may not contain '/']` (or `invalid namespace ...`).
support::Result<void> ValidatePathSegmentName(std::string_view what, std::string_view name);

}  // namespace kube
