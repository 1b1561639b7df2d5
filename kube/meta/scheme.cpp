/*
 * Maps group, version and kind to a C++ record type and its factory, and uses that to create,
 * identify and decode objects. Registration appends to entries_ and stores the new position in
 * by_kind_ and by_type_, so both maps hold indexes that stay right as the vector grows. Public
 * lookups take mu_ shared and registration takes it exclusively; the helpers ending in Locked
 * expect the caller to hold it. Decode reads the document's kind, asks New for an object and lets
 * that object decode itself, while DecodeInto checks the kind against an object the caller already
 * has.
 */
#include "kube/meta/scheme.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kube {
namespace {

// The kind travels as a detail beside the message, which lets IsNotRegisteredError recognise the
// failure without comparing text.
support::Error notRegistered(std::string message, GroupVersionKind gvk) {
  return support::Error(std::move(message), std::make_shared<NotRegisteredError>(std::move(gvk)));
}

// Reads apiVersion and kind of a parsed document, as the JSON serializer does before it picks
// the record.
support::Result<GroupVersionKind> kindOfDocument(const nlohmann::json& doc, std::string_view text,
                                                 bool required) {
  TypeMeta tm;
  if (auto r = FromJson(doc, tm); !r) {
    return support::Errorf("couldn't get version/kind; json parse error: {}", r.error().Message());
  }
  // Kind is tested first, so a document with neither field, such as {}, is reported as missing
  // 'Kind'. With required false both may come back empty.
  if (required && tm.Kind.empty()) return support::Errorf("Object 'Kind' is missing in '{}'", text);
  if (required && tm.APIVersion.empty()) {
    return support::Errorf("Object 'apiVersion' is missing in '{}'", text);
  }
  return tm.GroupVersionKind();
}

}  // namespace

bool IsNotRegisteredError(const support::Error& err) {
  return err.As<NotRegisteredError>() != nullptr;
}

support::Result<void> Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk,
                                                   std::type_index type, Factory factory) {
  if (gvk.Version.empty()) {
    return support::Errorf("version is required on all types: {}", gvk.String());
  }
  if (gvk.Kind.empty()) return support::Errorf("kind is required on all types: {}", gvk.String());
  // The lookup and the insertion share one exclusive lock, so two threads registering one kind
  // cannot both find it absent.
  std::unique_lock lock(mu_);
  if (auto it = by_kind_.find(gvk); it != by_kind_.end()) {
    if (entries_[it->second].type == type) return support::Ok();
    return support::Errorf("double registration of different types for {}", gvk.String());
  }
  size_t index = entries_.size();
  entries_.push_back(Entry{gvk, type, std::move(factory)});
  by_kind_.emplace(gvk, index);
  by_type_.emplace(type, index);
  return support::Ok();
}

support::Result<void> Scheme::AddMetaKinds(const GroupVersion& gv) {
  if (auto r = AddKnownTypes<WatchEvent, ListOptions, GetOptions, DeleteOptions, CreateOptions,
                             UpdateOptions, PatchOptions>(gv);
      !r) {
    return r;
  }
  // When a second group calls this, these kinds are already present with the same types, so the
  // repeat succeeds and adds no entry.
  return AddKnownTypes<Status, APIVersions, APIGroupList, APIGroup, APIResourceList>(kUnversioned);
}

std::vector<GroupVersionKind> Scheme::KnownKinds(const GroupVersion& gv) const {
  std::shared_lock lock(mu_);
  std::vector<GroupVersionKind> out;
  for (const Entry& e : entries_) {
    if (e.gvk.Group == gv.Group && e.gvk.Version == gv.Version) out.push_back(e.gvk);
  }
  return out;
}

std::vector<GroupVersionKind> Scheme::AllKinds() const {
  std::shared_lock lock(mu_);
  std::vector<GroupVersionKind> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.gvk);
  return out;
}

std::vector<GroupVersion> Scheme::AllGroupVersions() const {
  std::shared_lock lock(mu_);
  std::vector<GroupVersion> out;
  for (const Entry& e : entries_) {
    GroupVersion gv = e.gvk.GetGroupVersion();
    if (std::find(out.begin(), out.end(), gv) == out.end()) out.push_back(std::move(gv));
  }
  return out;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  std::shared_lock lock(mu_);
  return findLocked(gvk) != nullptr;
}

// The pointer refers into entries_, whose elements may move on a later push_back, so it must not
// be used once the lock is released.
const Scheme::Entry* Scheme::findLocked(const GroupVersionKind& gvk) const {
  auto it = by_kind_.find(gvk);
  return it == by_kind_.end() ? nullptr : &entries_[it->second];
}

std::vector<GroupVersionKind> Scheme::kindsOfLocked(std::type_index type) const {
  std::vector<GroupVersionKind> out;
  // A multimap keeps equal keys in insertion order; ObjectKinds relies on that when it takes the
  // front as the first registered.
  auto [first, last] = by_type_.equal_range(type);
  for (auto it = first; it != last; ++it) out.push_back(entries_[it->second].gvk);
  return out;
}

support::Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  Factory factory;
  {
    std::shared_lock lock(mu_);
    const Entry* e = findLocked(gvk);
    if (e == nullptr) {
      return notRegistered(
          fmt::format("no kind \"{}\" is registered for version \"{}\" in scheme \"{}\"", gvk.Kind,
                      gvk.GetGroupVersion().String(), name_),
          gvk);
    }
    // Copying the factory lets it run after the lock is released, so a slow factory does not hold
    // up registration.
    factory = e->factory;
  }
  std::unique_ptr<Object> obj = factory();
  obj->SetGroupVersionKind(gvk);
  return obj;
}

std::vector<GroupVersionKind> Scheme::AllObjectKinds(const Object& obj) const {
  std::shared_lock lock(mu_);
  return kindsOfLocked(std::type_index(typeid(obj)));
}

support::Result<GroupVersionKind> Scheme::ObjectKinds(const Object& obj) const {
  std::vector<GroupVersionKind> kinds = AllObjectKinds(obj);
  if (kinds.empty()) {
    return notRegistered(fmt::format("no kind is registered for the type {} in scheme \"{}\"",
                                     obj.KindName(), name_),
                         GroupVersionKind{});
  }
  // With a single registration the object's own TypeMeta is not consulted. With several, an unset
  // or unknown one falls through to the first registered.
  if (kinds.size() > 1) {
    GroupVersionKind own = obj.GroupVersionKind();
    if (std::find(kinds.begin(), kinds.end(), own) != kinds.end()) return own;
  }
  return kinds.front();
}

support::Result<std::unique_ptr<Object>> Scheme::Decode(std::string_view json) const {
  struct Ctx {
    const Scheme* scheme;
    std::string_view text;
    std::unique_ptr<Object> obj;
    std::optional<support::Error> error;
  } ctx{this, json, nullptr, std::nullopt};
  auto r = codec_detail::ParseAndDecode(
      json, &ctx, [](void* p, const nlohmann::json& doc) -> codec_detail::Failure {
        // The callback captures nothing and reaches the locals through p. It leaves its failures
        // in ctx.error and returns null, so both r and ctx.error must be checked afterwards.
        auto& c = *static_cast<Ctx*>(p);
        auto gvk = kindOfDocument(doc, c.text, true);
        if (!gvk) {
          c.error = gvk.error();
          return nullptr;
        }
        auto obj = c.scheme->New(*gvk);
        if (!obj) {
          c.error = obj.error();
          return nullptr;
        }
        if (auto d = (*obj)->DecodeObject(doc); !d) {
          c.error = d.error();
          return nullptr;
        }
        c.obj = std::move(*obj);
        return nullptr;
      });
  if (!r) return r.error();
  if (ctx.error) return *ctx.error;
  return std::move(ctx.obj);
}

support::Result<void> Scheme::DecodeInto(std::string_view json, Object& into) const {
  struct Ctx {
    const Scheme* scheme;
    std::string_view text;
    Object* into;
    std::optional<support::Error> error;
  } ctx{this, json, &into, std::nullopt};
  auto r = codec_detail::ParseAndDecode(
      json, &ctx, [](void* p, const nlohmann::json& doc) -> codec_detail::Failure {
        auto& c = *static_cast<Ctx*>(p);
        auto gvk = kindOfDocument(doc, c.text, false);
        if (!gvk) {
          c.error = gvk.error();
          return nullptr;
        }
        // A document that lacks either part skips the check. A mismatch returns before
        // DecodeObject runs, so the caller's object is left as it was.
        if (!gvk->Kind.empty() && !gvk->Version.empty()) {
          std::vector<GroupVersionKind> kinds = c.scheme->AllObjectKinds(*c.into);
          if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), *gvk) == kinds.end()) {
            c.error = support::Errorf("cannot decode {} into {}", gvk->String(),
                                      c.into->KindName());
            return nullptr;
          }
        }
        if (auto d = c.into->DecodeObject(doc); !d) c.error = d.error();
        return nullptr;
      });
  if (!r) return r;
  if (ctx.error) return *ctx.error;
  return support::Ok();
}

}  // namespace kube
