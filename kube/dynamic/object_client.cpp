/*
 * Turns create, read, list, update, patch and delete calls on typed or unstructured objects into
 * HTTP requests to the API server. A call works out the object's group, version and kind, asks the
 * mapper for the matching resource and scope, and builds a path, query and body from them. A
 * failure in one of these steps ends the call before the RestClient is used. The answer is then
 * decoded over the caller's object, except for the two deletes, which ignore its body. Status
 * writes share the update and patch code and differ only in the subresource added to the path.
 */
#include "kube/dynamic/object_client.h"

#include <fmt/format.h>

#include "kube/dynamic/dynamic_client.h"
#include "kube/rest/url.h"
#include "kube/unstructured/unstructured.h"

namespace kube {

namespace {

constexpr std::string_view kJSONContentType = "application/json";

// Namespace and name, from whichever metadata the object has.
struct ObjectRef {
  std::string ns;
  std::string name;
};

// Tries the two kinds of metadata holder in turn by run-time cast. An object that is neither gives
// an error naming its kind, not an empty ref that would later look like a missing name.
support::Result<ObjectRef> refOf(const Object& obj) {
  if (auto* u = dynamic_cast<const Unstructured*>(&obj))
    return ObjectRef{u->GetNamespace(), u->GetName()};
  if (auto* m = dynamic_cast<const MetaObject*>(&obj))
    return ObjectRef{m->GetNamespace(), m->GetName()};
  return support::Errorf("object of kind {} has no object metadata", obj.KindName());
}

// Every scope other than root counts as namespaced, so root-scoped kinds are the one case where
// callers drop the namespace they were given.
bool isNamespaced(const kube::RESTMapping& mapping) { return mapping.Scope != kRESTScopeNameRoot; }

class objectClient : public ObjectClient {
 public:
  objectClient(std::shared_ptr<RestClient> rest, const kube::Scheme& scheme,
               std::shared_ptr<kube::RESTMapper> mapper)
      : rest_(std::move(rest)), scheme_(scheme), mapper_(std::move(mapper)) {}

  // Posts to the collection, so the object's name travels only in the body and an empty one is not
  // rejected here, unlike in the calls that go through objectPath.
  support::Result<void> Create(const support::Context& ctx, Object& obj,
                               const CreateOptions& opts) override {
    auto ref = refOf(obj);
    if (!ref) return ref.error();
    auto m = mappingOf(obj);
    if (!m) return m.error();
    auto body = encodeBody(obj, m->GroupVersionKind);
    if (!body) return body.error();
    Request req;
    req.method = "POST";
    req.path = ResourceCollectionPath(m->Resource, isNamespaced(*m) ? ref->ns : "");
    req.query = opts.ToQuery();
    req.body = std::move(*body);
    req.content_type = kJSONContentType;
    return roundTrip(ctx, req, obj);
  }

  support::Result<void> Delete(const support::Context& ctx, Object& obj,
                               const DeleteOptions& opts) override {
    auto ref = refOf(obj);
    if (!ref) return ref.error();
    auto m = mappingOf(obj);
    if (!m) return m.error();
    auto p = objectPath(*m, ref->ns, ref->name);
    if (!p) return p.error();
    Request req;
    req.method = "DELETE";
    req.path = std::move(*p);
    // The options travel as the JSON body, not as query parameters. The answer's body is not
    // decoded, so `obj` keeps what the caller had in it.
    req.body = Encode(opts);
    req.content_type = kJSONContentType;
    auto resp = rest_->Do(ctx, req);
    if (!resp) return resp.error();
    return support::Ok();
  }

  support::Result<void> DeleteAllOf(const support::Context& ctx, Object& obj,
                                    const DeleteAllOfOptions& opts) override {
    auto m = mappingOf(obj);
    if (!m) return m.error();
    // The two branches differ in value category, so the conditional yields a temporary string, and
    // binding it to a const reference keeps it alive until the method returns.
    const std::string& ns = isNamespaced(*m) ? opts.List.Namespace : std::string();
    if (!ns.empty()) {
      if (auto r = ValidatePathSegmentName("namespace", ns); !r) return r.error();
    }
    Request req;
    req.method = "DELETE";
    req.path = ResourceCollectionPath(m->Resource, ns);
    req.query = listQuery(opts.List);
    req.body = Encode(opts.Delete);
    req.content_type = kJSONContentType;
    auto resp = rest_->Do(ctx, req);
    if (!resp) return resp.error();
    return support::Ok();
  }

  // `obj` supplies only the kind to look for; the address comes from `key`, whatever name `obj`
  // already holds. No method is set, so the request keeps its default, GET.
  support::Result<void> Get(const support::Context& ctx, const ObjectKey& key, Object& obj,
                            const GetOptions& opts) override {
    auto m = mappingOf(obj);
    if (!m) return m.error();
    auto p = objectPath(*m, key.Namespace, key.Name);
    if (!p) return p.error();
    Request req;
    req.path = std::move(*p);
    req.query = opts.ToQuery();
    return roundTrip(ctx, req, obj);
  }

  support::Result<void> List(const support::Context& ctx, ListObject& list,
                             const ClientListOptions& opts) override {
    auto gvk = GVKForObject(list, scheme_);
    if (!gvk) return gvk.error();
    // A list kind is served by the resource of its items.
    if (gvk->Kind.ends_with("List")) gvk->Kind.resize(gvk->Kind.size() - 4);
    auto m = mapper_->RESTMapping(gvk->GetGroupKind(), {gvk->Version});
    if (!m) return m.error();
    const std::string& ns = isNamespaced(*m) ? opts.Namespace : std::string();
    // An empty namespace is valid for a list and selects every namespace, so only a non-empty one
    // is checked.
    if (!ns.empty()) {
      if (auto r = ValidatePathSegmentName("namespace", ns); !r) return r.error();
    }
    Request req;
    req.path = ResourceCollectionPath(m->Resource, ns);
    req.query = listQuery(opts);
    return roundTrip(ctx, req, list);
  }

  support::Result<void> Patch(const support::Context& ctx, Object& obj, const kube::Patch& patch,
                              const PatchOptions& opts) override {
    return patchObject(ctx, obj, patch, opts, {});
  }

  std::shared_ptr<kube::RESTMapper> RESTMapper() override { return mapper_; }
  const kube::Scheme& Scheme() override { return scheme_; }
  std::unique_ptr<StatusWriter> Status() override;

  support::Result<void> Update(const support::Context& ctx, Object& obj,
                               const UpdateOptions& opts) override {
    return updateObject(ctx, obj, opts, {});
  }

  // Public because statusWriter, a separate class, calls it with "status"; an empty subresource
  // addresses the object itself. The whole object is sent, and the body is encoded before
  // roundTrip overwrites `obj` with the answer.
  support::Result<void> updateObject(const support::Context& ctx, Object& obj,
                                     const UpdateOptions& opts, std::string_view subresource) {
    auto ref = refOf(obj);
    if (!ref) return ref.error();
    auto m = mappingOf(obj);
    if (!m) return m.error();
    auto p = objectPath(*m, ref->ns, ref->name, subresource);
    if (!p) return p.error();
    auto body = encodeBody(obj, m->GroupVersionKind);
    if (!body) return body.error();
    Request req;
    req.method = "PUT";
    req.path = std::move(*p);
    req.query = opts.ToQuery();
    req.body = std::move(*body);
    req.content_type = kJSONContentType;
    return roundTrip(ctx, req, obj);
  }

  // Only the kind, namespace and name of `obj` shape the request. Other local changes to it are
  // not sent, since the body is the patch's bytes under the patch's own media type.
  support::Result<void> patchObject(const support::Context& ctx, Object& obj,
                                    const kube::Patch& patch, const PatchOptions& opts,
                                    std::string_view subresource) {
    auto ref = refOf(obj);
    if (!ref) return ref.error();
    auto m = mappingOf(obj);
    if (!m) return m.error();
    auto p = objectPath(*m, ref->ns, ref->name, subresource);
    if (!p) return p.error();
    Request req;
    req.method = "PATCH";
    req.path = std::move(*p);
    req.query = opts.ToQuery();
    req.body = patch.Data;
    req.content_type = patch.Type;
    return roundTrip(ctx, req, obj);
  }

 private:
  // Asks for exactly the version the object's kind resolved to. The mapper's error is passed on
  // unwrapped, so callers can still recognise a no-kind-match.
  support::Result<kube::RESTMapping> mappingOf(const Object& obj) {
    auto gvk = GVKForObject(obj, scheme_);
    if (!gvk) return gvk.error();
    return mapper_->RESTMapping(gvk->GetGroupKind(), {gvk->Version});
  }

  // The path of one object; its namespace only where the kind is namespaced.
  static support::Result<std::string> objectPath(const kube::RESTMapping& m, const std::string& ns,
                                                 const std::string& name,
                                                 std::string_view subresource = {}) {
    // Without this check an empty name would give the collection path with a bare slash after it,
    // which addresses no single object.
    if (name.empty()) return support::Error("resource name may not be empty");
    if (auto r = ValidatePathSegmentName("resource name", name); !r) return r.error();
    const std::string& use_ns = isNamespaced(m) ? ns : std::string();
    if (!use_ns.empty()) {
      if (auto r = ValidatePathSegmentName("namespace", use_ns); !r) return r.error();
    }
    std::string p = ResourceCollectionPath(m.Resource, use_ns);
    fmt::format_to(std::back_inserter(p), "/{}", EscapePathSegment(name));
    // The subresource is appended without validation or escaping, so it must be a plain path
    // segment; callers pass nothing or "status". Pod "web" in "ns" then gives
    // /api/v1/namespaces/ns/pods/web/status.
    if (!subresource.empty()) fmt::format_to(std::back_inserter(p), "/{}", subresource);
    return p;
  }

  // Leaves the namespace out, because it belongs in the path and not in the query.
  static QueryParams listQuery(const ClientListOptions& opts) {
    ListOptions lo;
    lo.LabelSelector = opts.LabelSelector;
    lo.FieldSelector = opts.FieldSelector;
    lo.Limit = opts.Limit;
    lo.Continue = opts.Continue;
    return lo.ToQuery();
  }

  // The object as a request body: typed records carry the apiVersion and kind of their mapping
  // on the wire even when the caller left them empty; unstructured objects go as they are.
  static support::Result<std::string> encodeBody(const Object& obj, const GroupVersionKind& gvk) {
    if (IsUnstructuredObject(obj)) return obj.EncodeObject();
    const TypeMeta& tm = obj.GetObjectKind();
    auto [api_version, kind] = gvk.ToAPIVersionAndKind();
    // Skips the deep copy when the record already carries the right values.
    if (tm.APIVersion == api_version && tm.Kind == kind) return obj.EncodeObject();
    // `obj` is const and belongs to the caller, so the missing values are set on a copy. A Pod
    // with both fields empty is sent with "v1" and "Pod" while the caller's record stays as it
    // was.
    std::unique_ptr<Object> copy = obj.DeepCopyObject();
    copy->GetObjectKind().APIVersion = api_version;
    copy->GetObjectKind().Kind = kind;
    return copy->EncodeObject();
  }

  // Sends the request and decodes the answer into `into`.
  support::Result<void> roundTrip(const support::Context& ctx, const Request& req, Object& into) {
    auto resp = rest_->Do(ctx, req);
    // Returned without a wrap, so API errors keep their exact message; the "decode response"
    // prefix below marks failures that happen after the server has already answered.
    if (!resp) return resp.error();
    if (IsUnstructuredObject(into)) {
      auto doc = ParseJson(resp->body);
      if (!doc) return support::Wrap(doc.error(), "decode response");
      if (auto r = into.DecodeObject(*doc); !r) return support::Wrap(r.error(), "decode response");
      return support::Ok();
    }
    if (auto r = scheme_.DecodeInto(resp->body, into); !r) {
      return support::Wrap(r.error(), "decode response");
    }
    return support::Ok();
  }

  std::shared_ptr<RestClient> rest_;
  // A reference, so copies of the client, including the one in a status writer, depend on the same
  // scheme staying alive.
  const kube::Scheme& scheme_;
  std::shared_ptr<kube::RESTMapper> mapper_;
};

// Holds its own copy of the client's handles, so it may outlive the client that made it.
class statusWriter : public StatusWriter {
 public:
  explicit statusWriter(const objectClient& client) : client_(client) {}
  support::Result<void> Update(const support::Context& ctx, Object& obj,
                               const UpdateOptions& opts) override {
    return client_.updateObject(ctx, obj, opts, "status");
  }
  support::Result<void> Patch(const support::Context& ctx, Object& obj, const kube::Patch& patch,
                              const PatchOptions& opts) override {
    return client_.patchObject(ctx, obj, patch, opts, "status");
  }

 private:
  objectClient client_;
};

// Defined down here because make_unique needs the complete statusWriter type, which itself holds
// an objectClient by value.
std::unique_ptr<StatusWriter> objectClient::Status() {
  return std::make_unique<statusWriter>(*this);
}

}  // namespace

bool IsUnstructuredObject(const Object& obj) {
  return dynamic_cast<const Unstructured*>(&obj) != nullptr ||
         dynamic_cast<const UnstructuredList*>(&obj) != nullptr;
}

support::Result<GroupVersionKind> GVKForObject(const Object& obj, const kube::Scheme& scheme) {
  if (IsUnstructuredObject(obj)) {
    GroupVersionKind gvk = obj.GroupVersionKind();
    // The kind is checked first, so an object lacking both fields is reported as missing its kind.
    // The group is not checked, as core kinds such as v1 Pod have an empty one.
    if (gvk.Kind.empty()) return support::Error("Object 'Kind' is missing in unstructured object");
    if (gvk.Version.empty()) {
      return support::Errorf("Object 'apiVersion' is missing in unstructured object of kind {}",
                             gvk.Kind);
    }
    return gvk;
  }
  // Typed records are looked up in the scheme by the object itself, so their own apiVersion and
  // kind fields may be empty.
  return scheme.ObjectKinds(obj);
}

std::unique_ptr<ObjectClient> NewObjectClient(std::shared_ptr<RestClient> rest,
                                              const kube::Scheme& scheme,
                                              std::shared_ptr<kube::RESTMapper> mapper) {
  return std::make_unique<objectClient>(std::move(rest), scheme, std::move(mapper));
}

}  // namespace kube
