/*
 * Turns operations on unstructured Kubernetes objects into REST requests and decodes the answers.
 * Each operation first gets its URL from path(), which refuses bad names, then fills a Request and
 * hands it to the shared RestClient, so a refused name costs no round trip. Object answers go
 * through decodeObject, lists through UnstructuredList, and watch events through
 * UnstructuredWatcher::Next. Errors from the client are returned as they are; decoding failures
 * get a prefix of their own.
 */
#include "kube/dynamic/dynamic_client.h"

#include <fmt/format.h>

#include "kube/codec/codec.h"
#include "kube/rest/url.h"
#include "support/quote.h"

namespace kube {

namespace {

constexpr std::string_view kJSONContentType = "application/json";

support::Result<Unstructured> decodeObject(const Response& resp) {
  auto obj = Unstructured::FromJson(resp.body);
  // The prefix sets a body that could not be read as an object apart from a status error sent by
  // the server.
  if (!obj) return support::Wrap(obj.error(), "decode response");
  return obj;
}

support::Error nameRequired() { return support::Error("name is required"); }

}  // namespace

support::Result<void> ValidatePathSegmentName(std::string_view what, std::string_view name) {
  std::vector<std::string> problems;
  // These two contain neither "/" nor "%", so the character checks would let them through; as path
  // segments they mean the current and the parent level.
  if (name == "." || name == "..") {
    problems.push_back(fmt::format("may not be '{}'", name));
  } else {
    // Each bad character is reported once, in this order: "%2F/" yields [may not contain '/' may
    // not contain '%'].
    for (std::string_view bad : {"/", "%"}) {
      if (name.find(bad) != std::string_view::npos) {
        problems.push_back(fmt::format("may not contain '{}'", bad));
      }
    }
  }
  if (problems.empty()) return support::Ok();
  return support::Errorf("invalid {} {}: [{}]", what, support::Quote(name),
                         fmt::join(problems, " "));
}

std::string ResourceCollectionPath(const GroupVersionResource& resource, std::string_view ns) {
  return ResourcePath(resource.Group, resource.Version, ns, resource.Resource);
}

support::Result<std::optional<UnstructuredEvent>> UnstructuredWatcher::Next(
    const support::Context& ctx) {
  auto text = watcher_->NextText(ctx);
  if (!text) return text.error();
  // Two layers: a failed result was handled above, and an empty optional inside a good result
  // means the stream has ended, which is passed on as such, not as an error.
  if (!*text) return std::optional<UnstructuredEvent>();
  // Parsed here rather than through WatchEvent so that the object keeps its numbers exactly.
  auto doc = ParseJson(**text);
  if (!doc) return support::Wrap(doc.error(), "decode watch event");
  UnstructuredEvent event;
  // The type is read first because the message for a missing object names it.
  if (auto* type = NestedField(*doc, {"type"}); type && type->is_string()) {
    event.Type = type->get<std::string>();
  } else {
    return support::Error("decode watch event: the event has no type");
  }
  auto* object = NestedField(*doc, {"object"});
  if (object == nullptr || !object->is_object()) {
    return support::Errorf("decode watch event: the {} event has no object", event.Type);
  }
  event.Object = Unstructured(*object);
  return std::optional<UnstructuredEvent>(std::move(event));
}

support::Result<std::string> ResourceInterface::path(
    std::string_view name, const std::vector<std::string>& subresources) const {
  // An empty namespace or name means that segment is left out, so neither is checked when empty.
  // Operations on a single object must therefore refuse an empty name before they call this, or
  // the path would be that of the whole collection.
  if (!namespace_.empty()) {
    if (auto r = ValidatePathSegmentName("namespace", namespace_); !r) return r.error();
  }
  if (!name.empty()) {
    if (auto r = ValidatePathSegmentName("resource name", name); !r) return r.error();
  }
  std::string p = ResourceCollectionPath(resource_, namespace_);
  if (!name.empty()) fmt::format_to(std::back_inserter(p), "/{}", EscapePathSegment(name));
  for (const std::string& sub : subresources) {
    fmt::format_to(std::back_inserter(p), "/{}", EscapePathSegment(sub));
  }
  return p;
}

support::Result<Unstructured> ResourceInterface::Create(
    const support::Context& ctx, const Unstructured& obj, const CreateOptions& opts,
    const std::vector<std::string>& subresources) const {
  // A plain create posts to the collection, so the name stays empty here and an object without one
  // is still sent. With subresources the name is needed to address the parent object.
  std::string name;
  if (!subresources.empty()) {
    name = obj.GetName();
    if (name.empty()) return nameRequired();
  }
  auto p = path(name, subresources);
  if (!p) return p.error();
  Request req;
  req.method = "POST";
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  req.body = obj.Encode();
  req.content_type = kJSONContentType;
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return decodeObject(*resp);
}

support::Result<Unstructured> ResourceInterface::Update(
    const support::Context& ctx, const Unstructured& obj, const UpdateOptions& opts,
    const std::vector<std::string>& subresources) const {
  // The name in the path comes from the object itself, so the two cannot differ.
  std::string name = obj.GetName();
  if (name.empty()) return nameRequired();
  auto p = path(name, subresources);
  if (!p) return p.error();
  Request req;
  req.method = "PUT";
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  req.body = obj.Encode();
  req.content_type = kJSONContentType;
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return decodeObject(*resp);
}

support::Result<Unstructured> ResourceInterface::UpdateStatus(const support::Context& ctx,
                                                              const Unstructured& obj,
                                                              const UpdateOptions& opts) const {
  return Update(ctx, obj, opts, {"status"});
}

support::Result<void> ResourceInterface::Delete(
    const support::Context& ctx, const std::string& name, const DeleteOptions& opts,
    const std::vector<std::string>& subresources) const {
  // With an empty name the path would be the collection's, and the DELETE would then cover the
  // objects in it.
  if (name.empty()) return nameRequired();
  auto p = path(name, subresources);
  if (!p) return p.error();
  Request req;
  req.method = "DELETE";
  req.path = std::move(*p);
  req.body = Encode(opts);
  req.content_type = kJSONContentType;
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return support::Ok();
}

support::Result<void> ResourceInterface::DeleteCollection(const support::Context& ctx,
                                                          const DeleteOptions& opts,
                                                          const ListOptions& list_opts) const {
  // No name and no subresources give the collection path; on a handle without a namespace that
  // spans all namespaces.
  auto p = path("", {});
  if (!p) return p.error();
  Request req;
  req.method = "DELETE";
  req.path = std::move(*p);
  req.query = list_opts.ToQuery();
  req.body = Encode(opts);
  req.content_type = kJSONContentType;
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return support::Ok();
}

support::Result<Unstructured> ResourceInterface::Get(
    const support::Context& ctx, const std::string& name, const GetOptions& opts,
    const std::vector<std::string>& subresources) const {
  if (name.empty()) return nameRequired();
  auto p = path(name, subresources);
  if (!p) return p.error();
  Request req;
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return decodeObject(*resp);
}

support::Result<UnstructuredList> ResourceInterface::List(const support::Context& ctx,
                                                          const ListOptions& opts) const {
  auto p = path("", {});
  if (!p) return p.error();
  Request req;
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  auto list = UnstructuredList::FromJson(resp->body);
  if (!list) return support::Wrap(list.error(), "decode response");
  return list;
}

support::Result<std::unique_ptr<UnstructuredWatcher>> ResourceInterface::Watch(
    const support::Context& ctx, ListOptions opts) const {
  auto p = path("", {});
  if (!p) return p.error();
  // opts is this call's own copy, so setting the flag leaves the caller's options alone. It must
  // be set before ToQuery() reads it.
  opts.Watch = true;
  Request req;
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  // Qualified because the plain name would find this member function instead of the free one.
  auto watcher = kube::Watch(*rest_, ctx, std::move(req));
  if (!watcher) return watcher.error();
  return std::make_unique<UnstructuredWatcher>(std::move(*watcher));
}

support::Result<Unstructured> ResourceInterface::Patch(
    const support::Context& ctx, const std::string& name, std::string_view patch_type,
    std::string_view data, const PatchOptions& opts,
    const std::vector<std::string>& subresources) const {
  if (name.empty()) return nameRequired();
  auto p = path(name, subresources);
  if (!p) return p.error();
  Request req;
  req.method = "PATCH";
  req.path = std::move(*p);
  req.query = opts.ToQuery();
  // Sent byte for byte without parsing, so malformed patch data is left for the server to refuse.
  req.body = std::string(data);
  req.content_type = std::string(patch_type);
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  return decodeObject(*resp);
}

std::shared_ptr<DynamicClient> DynamicClient::New(std::shared_ptr<RestClient> rest) {
  return std::make_shared<DynamicClient>(std::move(rest));
}

}  // namespace kube
