// Objects of any kind as plain JSON maps, for the dynamic client and client-side apply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/meta/object.h"
#include "kube/unstructured/json_value.h"
#include "support/error.h"

namespace kube {

using StringMap = std::map<std::string, std::string>;

// Nested field access along a path of object keys. A missing step or a value of another type
// yields nothing (the Get forms) or a type error (the Checked forms).
const JsonValue* NestedField(const JsonValue& obj, std::initializer_list<std::string_view> path);
std::optional<std::string> NestedString(const JsonValue& obj,
                                        std::initializer_list<std::string_view> path);
std::optional<int64_t> NestedInt64(const JsonValue& obj,
                                   std::initializer_list<std::string_view> path);
// A map of text values; fails when the field exists but is not such a map.
support::Result<std::optional<StringMap>> NestedStringMap(
    const JsonValue& obj, std::initializer_list<std::string_view> path);
// Sets a value, creating intermediate objects; fails when a step exists and is not an object.
support::Result<void> SetNestedField(JsonValue& obj, JsonValue value,
                                     std::initializer_list<std::string_view> path);
void RemoveNestedField(JsonValue& obj, std::initializer_list<std::string_view> path);

// One object of any kind. The content is always a JSON object.
//
// As an Object, its kind and apiVersion live in the map: GetObjectKind() returns a snapshot of
// them, so change them with SetGroupVersionKind (or SetAPIVersion/SetKind), not through that
// reference.
class Unstructured : public kube::Object {
 public:
  Unstructured() : object_(JsonValue::object()) {}
  explicit Unstructured(JsonValue object);
  // The kind snapshot is not copied: it is refreshed whenever it is asked for. Moves take the
  // content along (a moved-from object holds null until it is assigned again).
  Unstructured(const Unstructured& o) : kube::Object(o), object_(o.object_) {}
  Unstructured(Unstructured&& o) noexcept : kube::Object(o), object_(std::move(o.object_)) {}
  Unstructured& operator=(const Unstructured& o) {
    object_ = o.object_;
    return *this;
  }
  Unstructured& operator=(Unstructured&& o) noexcept {
    object_ = std::move(o.object_);
    return *this;
  }

  TypeMeta& GetObjectKind() override;
  const TypeMeta& GetObjectKind() const override;
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk) override;
  std::unique_ptr<kube::Object> DeepCopyObject() const override {
    return std::make_unique<Unstructured>(*this);
  }
  std::string_view KindName() const override { return "Unstructured"; }
  using kube::Object::EncodeObject;
  void EncodeObject(std::string& out) const override { AppendJson(out, object_); }
  // Replaces the whole content.
  support::Result<void> DecodeObject(const nlohmann::json& j) override;

  // Decodes one object; fails on invalid JSON or a document that is not an object.
  static support::Result<Unstructured> FromJson(std::string_view text);

  JsonValue& Object() { return object_; }
  const JsonValue& Object() const { return object_; }

  std::string GetAPIVersion() const;
  void SetAPIVersion(std::string_view v);
  std::string GetKind() const;
  void SetKind(std::string_view v);
  std::string GetName() const;
  void SetName(std::string_view v);
  std::string GetNamespace() const;
  void SetNamespace(std::string_view v);
  std::string GetResourceVersion() const;
  void SetResourceVersion(std::string_view v);
  std::string GetUID() const;
  int64_t GetGeneration() const;
  std::string GetCreationTimestamp() const;
  // Fails when metadata or the annotations are present but not objects (of text values).
  support::Result<std::optional<StringMap>> Annotations() const;
  // Convenience: empty when absent or malformed.
  StringMap GetAnnotations() const;
  StringMap GetLabels() const;
  // Writes the map under metadata (creating metadata); an empty map is stored as {}.
  support::Result<void> SetAnnotations(const StringMap& annotations);
  support::Result<void> SetLabels(const StringMap& labels);
  // metadata.ownerReferences as they stand (an array, or null when absent).
  JsonValue GetOwnerReferences() const;

  // Group and version from apiVersion ("apps/v1", "v1").
  std::string Group() const;
  std::string Version() const;
  void SetGroupVersionKind(std::string_view group, std::string_view version, std::string_view kind);

  // The exact stored encoding (compact, ordered keys, Go escapes, trailing line feed).
  std::string Encode() const { return EncodeJsonLine(object_); }

  bool operator==(const Unstructured& o) const { return object_ == o.object_; }

 private:
  std::string stringAt(std::string_view key) const;
  std::string metaString(std::string_view key) const;
  void setMetaString(std::string_view key, std::string_view value);
  support::Result<void> setMetaMap(std::string_view key, const StringMap& m);

  JsonValue object_;
  mutable TypeMeta type_meta_;
};

// A list answer: list metadata and items.
struct UnstructuredList : public kube::ListObject {
  std::string api_version;
  std::string kind;
  JsonValue metadata = JsonValue::object();
  std::vector<Unstructured> items;

  UnstructuredList() = default;
  UnstructuredList(const UnstructuredList& o)
      : kube::ListObject(o),
        api_version(o.api_version),
        kind(o.kind),
        metadata(o.metadata),
        items(o.items) {}
  UnstructuredList(UnstructuredList&& o) noexcept
      : kube::ListObject(std::move(o)),
        api_version(std::move(o.api_version)),
        kind(std::move(o.kind)),
        metadata(std::move(o.metadata)),
        items(std::move(o.items)) {}
  UnstructuredList& operator=(const UnstructuredList& o) {
    api_version = o.api_version;
    kind = o.kind;
    metadata = o.metadata;
    items = o.items;
    return *this;
  }
  UnstructuredList& operator=(UnstructuredList&& o) noexcept {
    api_version = std::move(o.api_version);
    kind = std::move(o.kind);
    metadata = std::move(o.metadata);
    items = std::move(o.items);
    return *this;
  }

  static support::Result<UnstructuredList> FromJson(std::string_view text);
  std::string Encode() const;

  TypeMeta& GetObjectKind() override;
  const TypeMeta& GetObjectKind() const override;
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk) override;
  std::unique_ptr<kube::Object> DeepCopyObject() const override {
    return std::make_unique<UnstructuredList>(*this);
  }
  std::string_view KindName() const override { return "UnstructuredList"; }
  using kube::Object::EncodeObject;
  void EncodeObject(std::string& out) const override;
  support::Result<void> DecodeObject(const nlohmann::json& j) override;
  // A snapshot of `metadata` as a record, refreshed on each call; change `metadata` itself.
  ListMeta& GetListMeta() override;
  const ListMeta& GetListMeta() const override;
  size_t ItemCount() const override { return items.size(); }
  const kube::Object& ItemAt(size_t i) const override { return items[i]; }
  kube::Object& ItemAt(size_t i) override { return items[i]; }

 private:
  JsonValue document() const;
  mutable TypeMeta type_meta_;
  mutable ListMeta list_meta_;
};

}  // namespace kube
