// The scheme-based object client: typed records and unstructured objects through one interface.
#pragma once

#include <memory>
#include <string>

#include "kube/discovery/rest_mapper.h"
#include "kube/meta/object.h"
#include "kube/meta/scheme.h"
#include "kube/meta/types.h"
#include "kube/rest/rest_client.h"
#include "support/context.h"
#include "support/error.h"

namespace kube {

// Namespace and name of one object; the namespace is empty for cluster-scoped kinds.
struct ObjectKey {
  std::string Namespace;
  std::string Name;
};

// List options of the object client: where and what to list.
struct ClientListOptions {
  std::string Namespace;      // empty: every namespace
  std::string LabelSelector;  // selector text form
  std::string FieldSelector;
  int64_t Limit = 0;
  std::string Continue;
};

// Delete-all-of: a list selection plus delete options.
struct DeleteAllOfOptions {
  ClientListOptions List;
  DeleteOptions Delete;
};

// A patch to send: its media type and bytes.
struct Patch {
  std::string Type;  // e.g. "application/merge-patch+json"
  std::string Data;
};

class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  // PUT of the status subresource; `obj` takes the server's answer.
  virtual support::Result<void> Update(const support::Context& ctx, Object& obj,
                                       const UpdateOptions& opts = {}) = 0;
  // PATCH of the status subresource; `obj` takes the server's answer.
  virtual support::Result<void> Patch(const support::Context& ctx, Object& obj,
                                      const kube::Patch& patch, const PatchOptions& opts = {}) = 0;
};

// Every operation addresses the resource that serves the object's kind (from the scheme for
// typed records, from apiVersion/kind for unstructured ones) and writes the server's answer back
// into the caller's object. Errors keep their API status classifiable through wraps.
class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  virtual support::Result<void> Create(const support::Context& ctx, Object& obj,
                                       const CreateOptions& opts = {}) = 0;
  virtual support::Result<void> Delete(const support::Context& ctx, Object& obj,
                                       const DeleteOptions& opts = {}) = 0;
  virtual support::Result<void> DeleteAllOf(const support::Context& ctx, Object& obj,
                                            const DeleteAllOfOptions& opts = {}) = 0;
  virtual support::Result<void> Get(const support::Context& ctx, const ObjectKey& key, Object& obj,
                                    const GetOptions& opts = {}) = 0;
  virtual support::Result<void> List(const support::Context& ctx, ListObject& list,
                                     const ClientListOptions& opts = {}) = 0;
  virtual support::Result<void> Patch(const support::Context& ctx, Object& obj,
                                      const kube::Patch& patch, const PatchOptions& opts = {}) = 0;
  virtual std::shared_ptr<kube::RESTMapper> RESTMapper() = 0;
  virtual const kube::Scheme& Scheme() = 0;
  virtual std::unique_ptr<StatusWriter> Status() = 0;
  virtual support::Result<void> Update(const support::Context& ctx, Object& obj,
                                       const UpdateOptions& opts = {}) = 0;
};

// The scheme-based object client. Typed records find their group, version and kind in `scheme`
// and decode the server's answers through it; Unstructured and UnstructuredList objects carry
// their own apiVersion and kind and take the answers as they are. The mapper turns a kind into
// its resource and scope: cluster-scoped kinds never get a namespace segment, and a list kind
// maps as its item kind (the kind without "List"). API errors come back unchanged (classifiable).
//
// `scheme` must outlive the client; `rest` and `mapper` must not be null. The client holds no
// state of its own that changes: any number of threads may use it at once.
std::unique_ptr<ObjectClient> NewObjectClient(std::shared_ptr<RestClient> rest,
                                              const kube::Scheme& scheme,
                                              std::shared_ptr<kube::RESTMapper> mapper);

// The group, version and kind of an object: its own apiVersion and kind for unstructured objects
// (failing when either is missing), else its kind in `scheme` (failing when not registered).
support::Result<GroupVersionKind> GVKForObject(const Object& obj, const kube::Scheme& scheme);

// Unstructured or UnstructuredList.
bool IsUnstructuredObject(const Object& obj);

}  // namespace kube
