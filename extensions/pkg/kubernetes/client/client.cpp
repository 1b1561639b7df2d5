/*
 * Builds the cluster handle and answers its two queries. Construction makes one REST client, reads
 * discovery through it for the object client's mapper, then hands the same REST client to the
 * dynamic client. The ownership query checks its arguments, lists straight into the caller's list
 * and filters that list in place by controller UID. The scope query goes through the dynamic
 * client's mapper instead. Errors are wrapped with the step that failed, and their cause stays
 * reachable.
 */
#include "extensions/pkg/kubernetes/client/client.h"

#include <utility>

#include <fmt/format.h>

#include "extensions/pkg/kubernetes/client/metadata_accessor.h"
#include "kube/core/scheme.h"
#include "kube/discovery/discovery_client.h"
#include "kube/discovery/discovery_rest_mapper.h"
#include "kube/rest/rest_client.h"
#include "kube/unstructured/json_value.h"
#include "kube/unstructured/unstructured.h"

namespace client {

namespace {

// Leaves in `list` the items at `keep` (ascending indexes), in their order.
support::Result<void> keepItems(kube::ListObject& list, const std::vector<size_t>& keep) {
  // Items are moved out by index, so an index must be in range and must not occur twice: the
  // second move would take an emptied item. With six items and keep = {0, 4}, two remain, in that
  // order.
  if (auto* u = dynamic_cast<kube::UnstructuredList*>(&list)) {
    std::vector<kube::Unstructured> kept;
    kept.reserve(keep.size());
    for (size_t i : keep) kept.push_back(std::move(u->items[i]));
    u->items = std::move(kept);
    return support::Ok();
  }
  // A typed list has no generic way to set its items: rewrite its JSON form with the kept items
  // and decode that into it.
  auto doc = kube::ParseJson(list.EncodeObject());
  if (!doc) return doc.error();
  if (!doc->is_object())
    return support::Errorf("the JSON form of {} is not an object", TypeName(list));
  kube::JsonValue items = kube::JsonValue::array();
  if (auto it = doc->find("items"); it != doc->end() && it->is_array()) {
    for (size_t i : keep) {
      // The indexes were counted on the typed list, not on its JSON form. If encoding yields fewer
      // items, this fails instead of reading past the array.
      if (i >= it->size())
        return support::Errorf("item {} is missing from the JSON form of the list", i);
      items.push_back(std::move((*it)[i]));
    }
  } else if (!keep.empty()) {
    // With nothing to keep, a document without an items array is acceptable and simply receives an
    // empty one below.
    return support::Errorf("the JSON form of {} has no items", TypeName(list));
  }
  (*doc)["items"] = std::move(items);
  // The whole document is decoded, not just the items, so list metadata such as the resource
  // version survives the filtering.
  return list.DecodeObject(*doc);
}

}  // namespace

support::Result<void> k8sClient::GetOwnedResources(
    const support::Context& ctx, const kube::Object* owner, kube::Object* ownedList,
    const std::vector<const kube::ClientListOptions*>& listOption) const {
  if (listOption.size() > 1) return support::Error("method cannot accept more than one ListOption");
  kube::ClientListOptions options;
  if (listOption.size() == 1 && listOption[0] != nullptr) options = *listOption[0];

  if (owner == nullptr) return support::Error("nil owner instance passed");
  if (ownedList == nullptr) return support::Error("nil owned-list passed");
  auto* list = dynamic_cast<kube::ListObject*>(ownedList);
  if (list == nullptr) {
    return support::Errorf("owned-list must be of type list, got {}", TypeName(*ownedList));
  }

  // Read before listing, so an owner without usable metadata costs no request and leaves the
  // caller's list untouched.
  auto ownerUID = metadataAccessor.UID(*owner);
  if (!ownerUID) return support::Wrap(ownerUID.error(), "accessing owner meta");

  if (auto r = cachingClient->List(ctx, *list, options); !r) {
    return support::Wrap(r.error(), "listing objects");
  }

  // Indexes are collected first and the list is changed only after the loop, which is why an
  // unreadable item leaves the listing complete.
  std::vector<size_t> keep;
  for (size_t i = 0; i < list->ItemCount(); ++i) {
    const kube::Object& item = list->ItemAt(i);
    auto controller = metadataAccessor.ControllerUID(item);
    if (!controller) {
      return support::Wrap(controller.error(),
                           fmt::format("accessing object meta, type {}", TypeName(item)));
    }
    // The outer value is the lookup's result, the inner one is empty for an item that has no
    // controller; such items are dropped. Only UIDs are compared, so an owner of the same name but
    // another UID does not match.
    if (*controller && **controller == *ownerUID) keep.push_back(i);
  }
  if (auto r = keepItems(*list, keep); !r) return support::Wrap(r.error(), "populating list");
  return support::Ok();
}

support::Result<bool> k8sClient::IsNamespaceScoped(const kube::GroupVersionKind& gvk) const {
  auto mapping = dClient->mapper->RESTMapping(gvk.GetGroupKind(), {gvk.Version});
  if (!mapping) return support::Wrap(mapping.error(), "get rest mapping");
  return mapping->Scope == kube::kRESTScopeNameNamespace;
}

support::Result<std::shared_ptr<K8SClient>> NewK8SClient(const support::Context& ctx,
                                                         std::shared_ptr<kube::RestConfig> config,
                                                         support::Entry lg) {
  if (!config) return support::Error("no API client configuration was provided");

  // One REST client (one transport thread, one HTTP/2 connection) serves every client below.
  auto rest = kube::RestClient::New(*config);
  if (!rest) return support::Wrap(rest.error(), "create caching client");
  auto groups = kube::GetAPIGroupResources(ctx, *kube::DiscoveryClient::New(*rest));
  if (!groups) return support::Wrap(groups.error(), "create caching client");
  std::shared_ptr<kube::ObjectClient> cachingClient = kube::NewObjectClient(
      *rest, kube::ProcessScheme(), kube::NewDiscoveryRESTMapper(*groups));

  // Config and logger are passed as copies because the handle takes both below. Discovery has
  // already succeeded once by now, so an unreachable server is reported under the caching client's
  // prefix, not this one.
  auto dClient = newDynamicClient(ctx, config, lg, *rest);
  if (!dClient) return support::Wrap(dClient.error(), "create dynamic client");

  return std::shared_ptr<K8SClient>(std::make_shared<k8sClient>(
      std::move(cachingClient), std::move(*dClient), std::move(config), std::move(lg)));
}

support::Result<std::shared_ptr<K8SClient>> NewK8SClient(std::shared_ptr<kube::RestConfig> config,
                                                         support::Entry lg) {
  return NewK8SClient(support::Context::Background(), std::move(config), std::move(lg));
}

}  // namespace client
