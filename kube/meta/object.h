// The object interface the scheme and the clients work with, and the CRTP helpers that implement
// it for a record from its members:
//
//   struct Extension : kube::Kind<Extension> {        // members TypeMeta and ObjectMeta
//     kube::TypeMeta TypeMeta;
//     kube::ObjectMeta ObjectMeta;
//     ExtensionSpec Spec;
//     static constexpr auto json = kube::fields(kube::inlined(&Extension::TypeMeta), ...);
//   };
//   struct ExtensionList : kube::ListKind<ExtensionList> {   // TypeMeta, ListMeta, Items
//     ...
//   };
//
// Kind name: a record's kind is its own unqualified C++ name (clusters::v1alpha1::Extension is
// "Extension"). A record whose kind differs from its C++ name declares it:
//   static constexpr std::string_view kKind = "Extension";
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/codec/codec.h"
#include "kube/meta/records.h"
#include "support/error.h"

namespace kube {

namespace meta_detail {

template <class T>
constexpr std::string_view prettyName() {
  return __PRETTY_FUNCTION__;
}

// The unqualified name of T, taken from the compiler's own spelling of it in prettyName<T>.
template <class T>
constexpr std::string_view typeName() {
  std::string_view p = prettyName<T>();
  const std::string_view marker = "T = ";
  size_t start = p.find(marker);
  if (start == std::string_view::npos) return {};
  start += marker.size();
  size_t end = p.find_first_of(";]", start);
  std::string_view full = p.substr(start, end - start);
  // Drop template arguments, then the qualification.
  if (size_t lt = full.find('<'); lt != std::string_view::npos) full = full.substr(0, lt);
  if (size_t colon = full.rfind("::"); colon != std::string_view::npos)
    full.remove_prefix(colon + 2);
  return full;
}

}  // namespace meta_detail

// The kind name of record T: T::kKind when declared, else T's unqualified name.
template <class T>
constexpr std::string_view KindNameOf() {
  if constexpr (requires { T::kKind; }) {
    return T::kKind;
  } else {
    return meta_detail::typeName<T>();
  }
}

// Anything the scheme can create, name, copy, encode and decode.
class Object {
 public:
  virtual ~Object() = default;

  // The kind and apiVersion the object carries.
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  virtual kube::GroupVersionKind GroupVersionKind() const {
    return GetObjectKind().GroupVersionKind();
  }
  // kind and apiVersion from gvk: "group/version", the version alone for the core group, both
  // empty for the empty value.
  virtual void SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
    GetObjectKind().SetGroupVersionKind(gvk);
  }

  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

  // The record's kind name (KindNameOf), independent of what TypeMeta says.
  virtual std::string_view KindName() const = 0;

  // The object's JSON form, appended to `out`.
  virtual void EncodeObject(std::string& out) const = 0;
  std::string EncodeObject() const {
    std::string out;
    EncodeObject(out);
    return out;
  }
  // Decodes a parsed document into this object (keys the document lacks are left as they are).
  virtual support::Result<void> DecodeObject(const nlohmann::json& j) = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

// A copy of *p as a new object, or null for null.
inline std::unique_ptr<Object> DeepCopyObject(const Object* p) {
  return p == nullptr ? nullptr : p->DeepCopyObject();
}

// An object with ObjectMeta: the accessors read and write that record and nothing else.
class MetaObject : public Object {
 public:
  virtual ObjectMeta& GetObjectMeta() = 0;
  virtual const ObjectMeta& GetObjectMeta() const = 0;

  const std::string& GetName() const { return GetObjectMeta().Name; }
  void SetName(std::string v) { GetObjectMeta().Name = std::move(v); }
  const std::string& GetGenerateName() const { return GetObjectMeta().GenerateName; }
  void SetGenerateName(std::string v) { GetObjectMeta().GenerateName = std::move(v); }
  const std::string& GetNamespace() const { return GetObjectMeta().Namespace; }
  void SetNamespace(std::string v) { GetObjectMeta().Namespace = std::move(v); }
  const UID& GetUID() const { return GetObjectMeta().UID; }
  void SetUID(UID v) { GetObjectMeta().UID = std::move(v); }
  const std::string& GetResourceVersion() const { return GetObjectMeta().ResourceVersion; }
  void SetResourceVersion(std::string v) { GetObjectMeta().ResourceVersion = std::move(v); }
  int64_t GetGeneration() const { return GetObjectMeta().Generation; }
  void SetGeneration(int64_t v) { GetObjectMeta().Generation = v; }
  const std::string& GetSelfLink() const { return GetObjectMeta().SelfLink; }
  void SetSelfLink(std::string v) { GetObjectMeta().SelfLink = std::move(v); }
  const Time& GetCreationTimestamp() const { return GetObjectMeta().CreationTimestamp; }
  void SetCreationTimestamp(Time v) { GetObjectMeta().CreationTimestamp = v; }
  const std::optional<Time>& GetDeletionTimestamp() const {
    return GetObjectMeta().DeletionTimestamp;
  }
  void SetDeletionTimestamp(std::optional<Time> v) { GetObjectMeta().DeletionTimestamp = v; }
  const std::optional<int64_t>& GetDeletionGracePeriodSeconds() const {
    return GetObjectMeta().DeletionGracePeriodSeconds;
  }
  void SetDeletionGracePeriodSeconds(std::optional<int64_t> v) {
    GetObjectMeta().DeletionGracePeriodSeconds = v;
  }
  const std::map<std::string, std::string>& GetLabels() const { return GetObjectMeta().Labels; }
  void SetLabels(std::map<std::string, std::string> v) { GetObjectMeta().Labels = std::move(v); }
  const std::map<std::string, std::string>& GetAnnotations() const {
    return GetObjectMeta().Annotations;
  }
  void SetAnnotations(std::map<std::string, std::string> v) {
    GetObjectMeta().Annotations = std::move(v);
  }
  const std::vector<std::string>& GetFinalizers() const { return GetObjectMeta().Finalizers; }
  void SetFinalizers(std::vector<std::string> v) { GetObjectMeta().Finalizers = std::move(v); }
  const std::vector<OwnerReference>& GetOwnerReferences() const {
    return GetObjectMeta().OwnerReferences;
  }
  void SetOwnerReferences(std::vector<OwnerReference> v) {
    GetObjectMeta().OwnerReferences = std::move(v);
  }
  const std::vector<ManagedFieldsEntry>& GetManagedFields() const {
    return GetObjectMeta().ManagedFields;
  }
  void SetManagedFields(std::vector<ManagedFieldsEntry> v) {
    GetObjectMeta().ManagedFields = std::move(v);
  }
};

// A list object with ListMeta.
class ListObject : public Object {
 public:
  virtual ListMeta& GetListMeta() = 0;
  virtual const ListMeta& GetListMeta() const = 0;

  const std::string& GetResourceVersion() const { return GetListMeta().ResourceVersion; }
  void SetResourceVersion(std::string v) { GetListMeta().ResourceVersion = std::move(v); }
  const std::string& GetSelfLink() const { return GetListMeta().SelfLink; }
  void SetSelfLink(std::string v) { GetListMeta().SelfLink = std::move(v); }
  const std::string& GetContinue() const { return GetListMeta().Continue; }
  void SetContinue(std::string v) { GetListMeta().Continue = std::move(v); }
  const std::optional<int64_t>& GetRemainingItemCount() const {
    return GetListMeta().RemainingItemCount;
  }
  void SetRemainingItemCount(std::optional<int64_t> v) { GetListMeta().RemainingItemCount = v; }

  // The number of items and each item as an object (for generic list handling).
  virtual size_t ItemCount() const = 0;
  virtual const Object& ItemAt(size_t i) const = 0;
  virtual Object& ItemAt(size_t i) = 0;
};

namespace meta_detail {

// The shared part of the CRTP helpers: D's TypeMeta member, copies and the JSON table.
template <class D, class Base>
class KindBase : public Base {
 public:
  TypeMeta& GetObjectKind() override { return self().TypeMeta; }
  const TypeMeta& GetObjectKind() const override { return self().TypeMeta; }

  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<D>(self()); }
  void DeepCopyInto(D& out) const { out = self(); }
  std::unique_ptr<D> DeepCopy() const { return std::make_unique<D>(self()); }

  std::string_view KindName() const override { return KindNameOf<D>(); }

  using Base::EncodeObject;
  void EncodeObject(std::string& out) const override { EncodeTo(out, self()); }
  support::Result<void> DecodeObject(const nlohmann::json& j) override {
    return FromJson(j, self());
  }

  // Lets D default its own operator== over its members.
  bool operator==(const KindBase&) const { return true; }

 protected:
  D& self() { return static_cast<D&>(*this); }
  const D& self() const { return static_cast<const D&>(*this); }
};

}  // namespace meta_detail

// An object kind: D has the members TypeMeta, ObjectMeta and the table D::json.
template <class D>
class Kind : public meta_detail::KindBase<D, MetaObject> {
 public:
  ObjectMeta& GetObjectMeta() override { return this->self().ObjectMeta; }
  const ObjectMeta& GetObjectMeta() const override { return this->self().ObjectMeta; }
};

// A list kind: D has the members TypeMeta, ListMeta, Items (a vector of objects, optional or not)
// and the table D::json.
template <class D>
class ListKind : public meta_detail::KindBase<D, ListObject> {
 public:
  ListMeta& GetListMeta() override { return this->self().ListMeta; }
  const ListMeta& GetListMeta() const override { return this->self().ListMeta; }

  size_t ItemCount() const override {
    const auto& items = this->self().Items;
    if constexpr (requires { items.has_value(); }) {
      return items.has_value() ? items->size() : 0;
    } else {
      return items.size();
    }
  }
  const Object& ItemAt(size_t i) const override {
    const auto& items = this->self().Items;
    if constexpr (requires { items.has_value(); }) {
      return (*items)[i];
    } else {
      return items[i];
    }
  }
  Object& ItemAt(size_t i) override {
    auto& items = this->self().Items;
    if constexpr (requires { items.has_value(); }) {
      return (*items)[i];
    } else {
      return items[i];
    }
  }
};

// An object with TypeMeta only (statuses, options, watch events, discovery documents): D has the
// member TypeMeta and the table D::json.
template <class D>
class PlainKind : public meta_detail::KindBase<D, Object> {};

}  // namespace kube
