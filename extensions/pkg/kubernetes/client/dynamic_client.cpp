/*
 * An object client that treats unstructured objects specially and leaves typed ones to a default
 * client. Creating an unstructured object records its configuration in an annotation first, and
 * updating one reads the live object and patches it, through a helper that the patcher calls back.
 * Unstructured requests find their endpoint the same way: the object's group, version and kind go
 * through the REST mapper to a resource, narrowed to a namespace where the kind has one. After a
 * successful write the server's answer replaces the caller's object. The factories at the end make
 * the default client and this one share a mapper and a REST client.
 */
#include "extensions/pkg/kubernetes/client/dynamic_client.h"

#include <utility>

#include <fmt/format.h>

#include "extensions/pkg/kubernetes/client/apply_annotation.h"
#include "extensions/pkg/kubernetes/client/metadata_accessor.h"
#include "kube/core/scheme.h"

namespace client {

// The discovery client is taken from the member, not from the parameter of the same name, which
// has been moved from by then. Members are initialised in the order of their declaration, so
// mapper has to be declared before discoveryInterface.
dynamicClient::dynamicClient(std::unique_ptr<kube::ObjectClient> defaultClient,
                             std::shared_ptr<kube::DynamicClient> dynamicInterface,
                             std::shared_ptr<kube::RestConfig> config,
                             std::shared_ptr<dynamicRestMapper> mapper, support::Entry log)
    : defaultClient(std::move(defaultClient)),
      dynamicInterface(std::move(dynamicInterface)),
      config(std::move(config)),
      mapper(std::move(mapper)),
      discoveryInterface(this->mapper->client),
      log(std::move(log)) {}

// The kind comes from the object itself, and its version is the only one offered, so the mapping
// is for that version and not for whichever the server prefers.
support::Result<kube::RESTMapping> dynamicClient::getRestMapping(
    const kube::Unstructured& unstructuredObj) {
  kube::GroupVersionKind gvk = unstructuredObj.GroupVersionKind();
  return mapper->RESTMapping(gvk.GetGroupKind(), {gvk.Version});
}

support::Result<kube::ResourceInterface> dynamicClient::getResourceInterface(
    const kube::Unstructured& unstructuredObj) {
  auto mapping = getRestMapping(unstructuredObj);
  if (!mapping) return support::Wrap(mapping.error(), "get rest mapping");
  kube::ResourceInterface resource = dynamicInterface->Resource(mapping->Resource);
  // The mapping decides the scope, not the object: for a cluster-wide kind a namespace set on the
  // object is left out of the request.
  if (mapping->Scope == kube::kRESTScopeNameNamespace) {
    return resource.Namespace(unstructuredObj.GetNamespace());
  }
  return resource;
}

support::Result<void> dynamicClient::Create(const support::Context& ctx, kube::Object& obj,
                                            const kube::CreateOptions& opts) {
  auto* u = dynamic_cast<kube::Unstructured*>(&obj);
  if (u == nullptr) return defaultClient->Create(ctx, obj, opts);

  // Must precede the request, because the annotation is sent as part of the object. It is written
  // into the caller's object, so it remains there if a later step fails.
  if (auto r = CreateApplyAnnotation(*u, UnstructuredEncoder()); !r) {
    return support::Wrap(r.error(), "annotating resource in create");
  }
  auto resource = getResourceInterface(*u);
  if (!resource) return support::Wrap(resource.error(), "mapping resource to rest client");
  // The answer is moved into the caller's object only on success, which brings in what the server
  // filled in, such as the UID and resource version.
  auto created = resource->Create(ctx, *u, kube::CreateOptions{});
  if (!created)
    return support::Wrap(created.error(), "creating resource interface with dynamic client");
  *u = std::move(*created);
  return support::Ok();
}

// Deletion, reading, listing and plain patches go to the default client for unstructured objects
// too; they need no annotation.
support::Result<void> dynamicClient::Delete(const support::Context& ctx, kube::Object& obj,
                                            const kube::DeleteOptions& opts) {
  return defaultClient->Delete(ctx, obj, opts);
}

support::Result<void> dynamicClient::DeleteAllOf(const support::Context& ctx, kube::Object& obj,
                                                 const kube::DeleteAllOfOptions& opts) {
  return defaultClient->DeleteAllOf(ctx, obj, opts);
}

support::Result<void> dynamicClient::Get(const support::Context& ctx, const kube::ObjectKey& key,
                                         kube::Object& obj, const kube::GetOptions& opts) {
  return defaultClient->Get(ctx, key, obj, opts);
}

support::Result<void> dynamicClient::List(const support::Context& ctx, kube::ListObject& list,
                                          const kube::ClientListOptions& opts) {
  return defaultClient->List(ctx, list, opts);
}

support::Result<void> dynamicClient::Patch(const support::Context& ctx, kube::Object& obj,
                                           const kube::Patch& patch,
                                           const kube::PatchOptions& opts) {
  return defaultClient->Patch(ctx, obj, patch, opts);
}

// The same mapper that newDynamicClient gives to the default client, so both resolve kinds alike.
std::shared_ptr<kube::RESTMapper> dynamicClient::RESTMapper() { return mapper; }

const kube::Scheme& dynamicClient::Scheme() { return defaultClient->Scheme(); }

// The writer receives a plain pointer to this client and must not be used after the client is
// gone.
std::unique_ptr<kube::StatusWriter> dynamicClient::Status() {
  return std::make_unique<statusWriter>(this, log.WithField("operation", "StatusUpdate"));
}

support::Result<void> dynamicClient::Update(const support::Context& ctx, kube::Object& obj,
                                            const kube::UpdateOptions& /*opts*/) {
  auto* u = dynamic_cast<kube::Unstructured*>(&obj);
  if (u == nullptr) return defaultClient->Update(ctx, obj);
  // An unstructured update is an apply, not a replacement of the whole object: the live state is
  // fetched and a patch is sent. On success the object has already been overwritten with the
  // result.
  if (auto r = apply(ctx, u); !r)
    return support::Wrap(r.error(), "updating resource with dynamic client");
  return support::Ok();
}

// Resolves the mapping, encodes the wanted configuration, fetches the live object and lets the
// patcher bring the two together. The returned pointer is the argument itself, now holding the
// patched object; on each error path before the final assignment that assignment is not reached.
support::Result<kube::Unstructured*> dynamicClient::apply(const support::Context& ctx,
                                                          kube::Unstructured* unstructuredObj) {
  if (unstructuredObj == nullptr) return support::Error("cannot apply nil object");

  kube::GroupVersionKind gvk = unstructuredObj->GroupVersionKind();
  auto mapping = getRestMapping(*unstructuredObj);
  if (!mapping) {
    return support::Wrap(mapping.error(),
                         fmt::format("getting rest mapping for {}", gvk.GetGroupKind().String()));
  }

  // The helper and patcher are made anew for each call and bound to this object's kind, so nothing
  // carries over from one apply to the next.
  auto objHelper = std::make_shared<dynamicHelper>(this, gvk);
  Patcher patcher{
      .Overwrite = true,
      .Force = true,
      .Cascade = true,
      .ServerDryRun = false,
      .GracePeriod = -1,
      .Retries = kApplyRetries,
      .Timeout = kApplyTimeout,
      .ResourceVersion = std::nullopt,
      .Mapping = *mapping,
      .Helper = objHelper,
      .DynamicClient = NewResourceDeleter(dynamicInterface),
      .BackOff = SystemBackOffClock(),
      .OpenapiSchema = std::nullopt,
  };

  // Encoded before the first read of the live object, so a configuration that cannot be encoded
  // fails without that request. The result is what the patcher compares with the live state.
  auto modified = GetModifiedConfiguration(*unstructuredObj, true, UnstructuredEncoder());
  if (!modified) return support::Wrap(modified.error(), "annotating resource in apply");

  // Copied out, since the object they come from is overwritten at the end.
  std::string name = unstructuredObj->GetName();
  std::string ns = unstructuredObj->GetNamespace();

  // Apply expects the object to exist. If it does not, this read fails and the error is returned;
  // nothing is created in its place.
  auto current = objHelper->Get(ctx, ns, name, false);
  if (!current) return support::Wrap(current.error(), "getting current state");

  // The first dereference opens the result, the second the owned object. The patcher reports
  // failure inside its own result type, so the error is checked first and then the object, which
  // may be absent even without an error.
  PatchResult patched = patcher.Patch(ctx, **current, *modified, "-", ns, name);
  if (patched.Err) return support::Wrap(*patched.Err, "patching resource");
  if (!patched.Object) {
    return support::Wrap(support::Error("the patch returned no object"),
                         "converting to unstructured map");
  }

  // Converted into a separate value first, so a failed conversion does not leave the caller with a
  // half-written object.
  auto applied = ToUnstructured(*patched.Object);
  if (!applied) return support::Wrap(applied.error(), "converting to unstructured map");
  *unstructuredObj = std::move(*applied);
  return unstructuredObj;
}

// Writes through the status subresource: typed objects by way of the default client's own status
// writer, unstructured ones through the dynamic interface. The answer replaces the whole
// unstructured object, so local changes outside the status that the server did not store are lost.
support::Result<void> statusWriter::Update(const support::Context& ctx, kube::Object& obj,
                                           const kube::UpdateOptions& opts) {
  auto* u = dynamic_cast<kube::Unstructured*>(&obj);
  if (u == nullptr) return dClient->defaultClient->Status()->Update(ctx, obj, opts);

  auto resource = dClient->getResourceInterface(*u);
  if (!resource) {
    return support::Wrap(resource.error(),
                         fmt::format("get resource interface for {}", u->GetName()));
  }
  auto updated = resource->UpdateStatus(ctx, *u, kube::UpdateOptions{});
  if (!updated) {
    return support::Wrap(updated.error(),
                         fmt::format("update resource interface for {}", u->GetName()));
  }
  *u = std::move(*updated);
  return support::Ok();
}

// Typed and unstructured objects take the same route here, since the caller supplies the finished
// patch.
support::Result<void> statusWriter::Patch(const support::Context& ctx, kube::Object& obj,
                                          const kube::Patch& patch,
                                          const kube::PatchOptions& opts) {
  return dClient->defaultClient->Status()->Patch(ctx, obj, patch, opts);
}

kube::Unstructured dynamicHelper::addressOf(const std::string& ns) const {
  kube::Unstructured u;
  u.SetGroupVersionKind(gvk);
  if (!ns.empty()) u.SetNamespace(ns);
  return u;
}

// Apply uses this to read the live state. The result is handed over as a general object owned by
// the caller, with an unstructured one inside.
support::Result<std::unique_ptr<kube::Object>> dynamicHelper::Get(const support::Context& ctx,
                                                                  const std::string& ns,
                                                                  const std::string& name,
                                                                  bool /*export_*/) {
  auto resource = c->getResourceInterface(addressOf(ns));
  if (!resource) return support::Wrap(resource.error(), "getting dynamic interface in get");
  auto got = resource->Get(ctx, name, kube::GetOptions{});
  if (!got) return support::Wrap(got.error(), "getting resource");
  return std::unique_ptr<kube::Object>(std::make_unique<kube::Unstructured>(std::move(*got)));
}

support::Result<std::unique_ptr<kube::Object>> dynamicHelper::Patch(
    const support::Context& ctx, const std::string& ns, const std::string& name,
    std::string_view pt, std::string_view data, const kube::PatchOptions* options) {
  auto resource = c->getResourceInterface(addressOf(ns));
  if (!resource) return support::Wrap(resource.error(), "getting dynamic interface in patch");
  // Null options mean the defaults; given ones are copied, so the caller's stay as they are.
  kube::PatchOptions opts = options != nullptr ? *options : kube::PatchOptions{};
  auto patched = resource->Patch(ctx, name, pt, data, opts);
  if (!patched) return support::Wrap(patched.error(), "patching resource");
  return std::unique_ptr<kube::Object>(std::make_unique<kube::Unstructured>(std::move(*patched)));
}

support::Result<std::unique_ptr<kube::Object>> dynamicHelper::Create(
    const support::Context& ctx, const std::string& /*ns*/, bool /*modify*/,
    const kube::Object& obj, const kube::CreateOptions* options) {
  // Works on an unstructured form because the dynamic interface takes one, and obj is const. The
  // endpoint then follows from the object's own kind and namespace, not from the separate
  // namespace argument.
  auto u = ToUnstructured(obj);
  if (!u) return support::Wrap(u.error(), "converting to unstructured");
  auto resource = c->getResourceInterface(*u);
  if (!resource) return support::Wrap(resource.error(), "getting dynamic interface in create");
  kube::CreateOptions opts = options != nullptr ? *options : kube::CreateOptions{};
  auto created = resource->Create(ctx, *u, opts);
  if (!created) return support::Wrap(created.error(), "creating resource");
  return std::unique_ptr<kube::Object>(std::make_unique<kube::Unstructured>(std::move(*created)));
}

// Assembles the client on a REST client that may be shared with others. The mapper comes first
// because the default client needs it.
support::Result<std::shared_ptr<dynamicClient>> newDynamicClient(
    const support::Context& ctx, std::shared_ptr<kube::RestConfig> config, support::Entry log,
    std::shared_ptr<kube::RestClient> rest, DynamicRestMapperOptions mapperOptions) {
  // The discovery client shares the REST client, which is still needed twice below; only the last
  // use may move it.
  auto mapper = newDynamicRESTMapper(ctx, kube::DiscoveryClient::New(rest),
                                     dynamicRestMapperMaxRetries, std::move(mapperOptions));
  if (!mapper) return support::Wrap(mapper.error(), "create new dynamic rest mapper");
  auto dynamicInterface = kube::DynamicClient::New(rest);
  if (!dynamicInterface) {
    return support::Wrap(support::Error("no dynamic client was made"),
                         "create new dynamic interface");
  }
  // The mapper is passed as a shared copy, because the dynamic client takes it over afterwards.
  // Moving it here would leave that client with a null mapper, which its constructor dereferences.
  auto defaultClient = kube::NewObjectClient(std::move(rest), kube::ProcessScheme(), *mapper);
  if (!defaultClient) {
    return support::Wrap(support::Error("no object client was made"), "create default client");
  }
  return std::make_shared<dynamicClient>(std::move(defaultClient), std::move(dynamicInterface),
                                         std::move(config), std::move(*mapper), std::move(log));
}

// Opens a REST client of its own for callers that have none to share. A missing configuration, a
// REST client that cannot be made and a failed discovery all carry the same prefix.
support::Result<std::shared_ptr<dynamicClient>> newDynamicClient(
    const support::Context& ctx, std::shared_ptr<kube::RestConfig> config, support::Entry log) {
  if (!config) {
    return support::Wrap(support::Error("no API client configuration was provided"),
                         "create new dynamic rest mapper");
  }
  auto rest = kube::RestClient::New(*config);
  if (!rest) return support::Wrap(rest.error(), "create new dynamic rest mapper");
  return newDynamicClient(ctx, std::move(config), std::move(log), std::move(*rest));
}

}  // namespace client
