/*
 * Reads and edits Kubernetes objects as plain JSON, without a C++ type for each kind. The free
 * functions walk a path of keys through a document, and the accessors of Unstructured are largely
 * thin layers over them. The JSON map, or the public fields in the case of a list, is the source
 * of truth; the TypeMeta and ListMeta records are snapshots rebuilt from it on each request.
 * Malformed fields are met in two ways: the plain getters answer with an empty value, while the
 * functions that return a Result report the type they found. A list is split into separate items
 * when parsed and put together again when encoded.
 */
#include "kube/unstructured/unstructured.h"

#include <fmt/format.h>

namespace kube {

namespace {

// Joins the keys with dots for error texts: {"metadata", "labels"} gives "metadata.labels".
std::string pathText(std::initializer_list<std::string_view> path) {
  std::string s;
  for (auto p : path) {
    if (!s.empty()) s.push_back('.');
    s.append(p);
  }
  return s;
}

// Names a value's type as Go would print it, for error texts. Both integer forms count as int64,
// since the split between signed and unsigned belongs to nlohmann.
const char* typeName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "<nil>";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "int64";
    case JsonValue::value_t::number_float: return "float64";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "[]interface {}";
    case JsonValue::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

}  // namespace

// The result points into `obj`, so it holds only as long as that part of the document is not
// changed or removed. A missing key gives nullptr, while a key stored with null gives a pointer to
// that null; callers that treat both alike must test for both. An empty path gives `obj` itself.
const JsonValue* NestedField(const JsonValue& obj, std::initializer_list<std::string_view> path) {
  const JsonValue* cur = &obj;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> NestedString(const JsonValue& obj,
                                        std::initializer_list<std::string_view> path) {
  const JsonValue* v = NestedField(obj, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> NestedInt64(const JsonValue& obj,
                                   std::initializer_list<std::string_view> path) {
  const JsonValue* v = NestedField(obj, path);
  // True for signed and unsigned integers alike; a double gives nullopt even when it is whole,
  // such as 3.0.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Has three outcomes: no map when the field is missing or null, a map (empty for {}) when all
// values are strings, and an error otherwise. A single value of another type fails the whole call,
// so no partial map is returned.
support::Result<std::optional<StringMap>> NestedStringMap(
    const JsonValue& obj, std::initializer_list<std::string_view> path) {
  const JsonValue* v = NestedField(obj, path);
  if (!v || v->is_null()) return std::optional<StringMap>();
  if (!v->is_object()) {
    return support::Errorf(
        "{} accessor error: {} is of the type {}, expected map[string]interface{{}}",
        pathText(path), v->dump(), typeName(*v));
  }
  StringMap m;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) {
      return support::Errorf(
          "{} accessor error: contains non-string value in the map under key {:?}: {} is of the "
          "type {}, expected string",
          pathText(path), k, e.dump(), typeName(e));
    }
    m.emplace(k, e.get<std::string>());
  }
  return std::optional<StringMap>(std::move(m));
}

// Walks down to the parent of the last key and assigns there, replacing what the key held. Below a
// step that had to be created everything is new, so the type error can arise only before the first
// change, and a failed call leaves `obj` as it was. An empty path changes nothing and succeeds.
support::Result<void> SetNestedField(JsonValue& obj, JsonValue value,
                                     std::initializer_list<std::string_view> path) {
  JsonValue* cur = &obj;
  size_t i = 0, n = path.size();
  for (auto key : path) {
    if (!cur->is_object()) {
      return support::Errorf("value cannot be set because {} is not a map[string]interface{{}}",
                             pathText(path));
    }
    if (++i == n) {
      (*cur)[std::string(key)] = std::move(value);
      return support::Ok();
    }
    // Indexing adds a missing key with a null value, which the next line turns into an object; a
    // step stored as null is treated the same way. For {} and metadata.labels this gives
    // {"metadata":{}} before the last key is set.
    auto& next = (*cur)[std::string(key)];
    if (next.is_null()) next = JsonValue::object();
    cur = &next;
  }
  return support::Ok();
}

// Does nothing when a step is missing or is not an object. It looks keys up with find, not by
// indexing, so that no empty parents are created on the way; a parent that becomes empty stays.
void RemoveNestedField(JsonValue& obj, std::initializer_list<std::string_view> path) {
  JsonValue* cur = &obj;
  size_t i = 0, n = path.size();
  for (auto key : path) {
    if (!cur->is_object()) return;
    if (++i == n) {
      cur->erase(std::string(key));
      return;
    }
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return;
    cur = &*it;
  }
}

// Anything but an object is replaced by {}, because the setters index `object_` by key, which
// nlohmann refuses with an exception on arrays and scalars.
Unstructured::Unstructured(JsonValue object) : object_(std::move(object)) {
  if (!object_.is_object()) object_ = JsonValue::object();
}

support::Result<Unstructured> Unstructured::FromJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return v.error();
  // Must come before the constructor, which would quietly turn a document such as [1] into {}.
  if (!v->is_object()) {
    return support::Errorf("cannot unmarshal {} into an object", typeName(*v));
  }
  return Unstructured(std::move(*v));
}

std::string Unstructured::stringAt(std::string_view key) const {
  return NestedString(object_, {key}).value_or("");
}

std::string Unstructured::metaString(std::string_view key) const {
  return NestedString(object_, {"metadata", key}).value_or("");
}

// An empty value removes the key instead of storing "", and does not create metadata for it.
void Unstructured::setMetaString(std::string_view key, std::string_view value) {
  if (value.empty()) {
    RemoveNestedField(object_, {"metadata", key});
    return;
  }
  auto& meta = object_["metadata"];
  // Metadata of another type is overwritten here, whereas setMetaMap reports it as an error.
  if (!meta.is_object()) meta = JsonValue::object();
  meta[std::string(key)] = std::string(value);
}

std::string Unstructured::GetAPIVersion() const { return stringAt("apiVersion"); }
// Unlike the metadata setters, this and SetKind store an empty text as it is and keep the key.
void Unstructured::SetAPIVersion(std::string_view v) { object_["apiVersion"] = std::string(v); }
std::string Unstructured::GetKind() const { return stringAt("kind"); }
void Unstructured::SetKind(std::string_view v) { object_["kind"] = std::string(v); }
std::string Unstructured::GetName() const { return metaString("name"); }
void Unstructured::SetName(std::string_view v) { setMetaString("name", v); }
std::string Unstructured::GetNamespace() const { return metaString("namespace"); }
void Unstructured::SetNamespace(std::string_view v) { setMetaString("namespace", v); }
std::string Unstructured::GetResourceVersion() const { return metaString("resourceVersion"); }
void Unstructured::SetResourceVersion(std::string_view v) { setMetaString("resourceVersion", v); }
std::string Unstructured::GetUID() const { return metaString("uid"); }
int64_t Unstructured::GetGeneration() const {
  return NestedInt64(object_, {"metadata", "generation"}).value_or(0);
}
std::string Unstructured::GetCreationTimestamp() const { return metaString("creationTimestamp"); }

// Metadata is checked first because the path walk treats a step that is not an object as missing:
// with "metadata":"x" the call below would report no annotations instead of an error.
support::Result<std::optional<StringMap>> Unstructured::Annotations() const {
  const JsonValue* meta = NestedField(object_, {"metadata"});
  if (meta && !meta->is_null() && !meta->is_object()) {
    return support::Errorf(
        "metadata accessor error: {} is of the type {}, expected map[string]interface{{}}",
        meta->dump(), typeName(*meta));
  }
  return NestedStringMap(object_, {"metadata", "annotations"});
}

StringMap Unstructured::GetAnnotations() const {
  auto r = NestedStringMap(object_, {"metadata", "annotations"});
  // Needs both tests: `r` is false on a type error, and *r is empty when the field is absent.
  return (r && *r) ? **r : StringMap{};
}

StringMap Unstructured::GetLabels() const {
  auto r = NestedStringMap(object_, {"metadata", "labels"});
  return (r && *r) ? **r : StringMap{};
}

// Replaces the whole map under `key` and does not merge: entries that are not in `m` are lost. To
// change one entry, read the map, edit it and write it back.
support::Result<void> Unstructured::setMetaMap(std::string_view key, const StringMap& m) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, val] : m) v[k] = val;
  return SetNestedField(object_, std::move(v), {"metadata", key});
}

support::Result<void> Unstructured::SetAnnotations(const StringMap& annotations) {
  return setMetaMap("annotations", annotations);
}

support::Result<void> Unstructured::SetLabels(const StringMap& labels) {
  return setMetaMap("labels", labels);
}

// Returns a copy, so editing it does not change the object.
JsonValue Unstructured::GetOwnerReferences() const {
  const JsonValue* v = NestedField(object_, {"metadata", "ownerReferences"});
  return v ? *v : JsonValue();
}

// Splits at the first slash, as Version does; without a slash the group is empty and the whole
// text is the version.
std::string Unstructured::Group() const {
  auto av = GetAPIVersion();
  auto slash = av.find('/');
  return slash == std::string::npos ? "" : av.substr(0, slash);
}

std::string Unstructured::Version() const {
  auto av = GetAPIVersion();
  auto slash = av.find('/');
  return slash == std::string::npos ? av : av.substr(slash + 1);
}

void Unstructured::SetGroupVersionKind(std::string_view group, std::string_view version,
                                       std::string_view kind) {
  // The core group has an empty name and is written as the bare version: "v1", not "/v1".
  if (group.empty()) {
    SetAPIVersion(version);
  } else {
    SetAPIVersion(fmt::format("{}/{}", group, version));
  }
  SetKind(kind);
}

// Refills `type_meta_` from the map and returns a reference to it, so a later call of either form
// overwrites what an earlier reference shows. The const form refills it too, which is why the
// field is mutable.
TypeMeta& Unstructured::GetObjectKind() {
  type_meta_.APIVersion = GetAPIVersion();
  type_meta_.Kind = GetKind();
  return type_meta_;
}

const TypeMeta& Unstructured::GetObjectKind() const {
  type_meta_.APIVersion = GetAPIVersion();
  type_meta_.Kind = GetKind();
  return type_meta_;
}

void Unstructured::SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
  SetGroupVersionKind(gvk.Group, gvk.Version, gvk.Kind);
}

support::Result<void> Unstructured::DecodeObject(const nlohmann::json& j) {
  // Tested before the assignment, so a refused value leaves the old content in place.
  if (!j.is_object()) return support::Errorf("cannot unmarshal {} into an object", typeName(j));
  object_ = j;
  return support::Ok();
}

// Copies the public fields into the snapshot; a change made through the reference does not reach
// them and is lost on the next call.
TypeMeta& UnstructuredList::GetObjectKind() {
  type_meta_.APIVersion = api_version;
  type_meta_.Kind = kind;
  return type_meta_;
}

const TypeMeta& UnstructuredList::GetObjectKind() const {
  type_meta_.APIVersion = api_version;
  type_meta_.Kind = kind;
  return type_meta_;
}

void UnstructuredList::SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
  api_version = gvk.Group.empty() ? gvk.Version : fmt::format("{}/{}", gvk.Group, gvk.Version);
  kind = gvk.Kind;
}

ListMeta& UnstructuredList::GetListMeta() {
  // Starts from an empty record, so that a field since removed from `metadata` does not linger
  // from the last call. The kube:: on the next line is needed because the class's own FromJson
  // hides the free function.
  list_meta_ = ListMeta{};
  (void)kube::FromJson(metadata, list_meta_);
  return list_meta_;
}

const ListMeta& UnstructuredList::GetListMeta() const {
  list_meta_ = ListMeta{};
  (void)kube::FromJson(metadata, list_meta_);
  return list_meta_;
}

// Goes through text so that FromJson applies its rules here too: integers beyond int64 become
// doubles, and items get their missing kind and apiVersion. The list is assigned after parsing
// succeeds, so a failure keeps the old one.
support::Result<void> UnstructuredList::DecodeObject(const nlohmann::json& j) {
  auto text = EncodeJson(j);
  auto l = FromJson(text);
  if (!l) return l.error();
  *this = *l;
  return support::Ok();
}

void UnstructuredList::EncodeObject(std::string& out) const { AppendJson(out, document()); }

// Missing or null items give an empty list, and metadata that is not an object is left as {}. One
// item that is not an object fails the whole list.
support::Result<UnstructuredList> UnstructuredList::FromJson(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return v.error();
  if (!v->is_object()) return support::Errorf("cannot unmarshal {} into a list", typeName(*v));
  UnstructuredList list;
  list.api_version = NestedString(*v, {"apiVersion"}).value_or("");
  list.kind = NestedString(*v, {"kind"}).value_or("");
  if (auto* m = NestedField(*v, {"metadata"}); m && m->is_object()) list.metadata = *m;
  if (auto* items = NestedField(*v, {"items"}); items && !items->is_null()) {
    if (!items->is_array()) return support::Error("items accessor error: expected an array");
    for (const auto& item : *items) {
      if (!item.is_object())
        return support::Error("items accessor error: an item is not an object");
      Unstructured u(item);
      // Items of a list answer carry no kind of their own; give them the list's.
      if (u.GetKind().empty() && list.kind.size() > 4 && list.kind.ends_with("List")) {
        // Cuts off the four letters of "List": "PodList" has 7, so the first 3 remain, "Pod". A
        // kind of just "List" is excluded by the size test, as nothing would be left.
        u.SetKind(list.kind.substr(0, list.kind.size() - 4));
      }
      // Filled in separately from the kind, so an item that has one of the two keeps it and gets
      // the other.
      if (u.GetAPIVersion().empty() && !list.api_version.empty()) u.SetAPIVersion(list.api_version);
      list.items.push_back(std::move(u));
    }
  }
  return list;
}

// Adds the closing line feed of the stored form, which EncodeObject leaves out.
std::string UnstructuredList::Encode() const { return EncodeJsonLine(document()); }

// An empty apiVersion or kind is left out, while metadata and items are written even when empty,
// as {} and []. Items carry the kind they were given in parsing, so the text can differ from the
// one read. The order of the assignments does not matter, since the keys are kept sorted.
JsonValue UnstructuredList::document() const {
  JsonValue v = JsonValue::object();
  if (!api_version.empty()) v["apiVersion"] = api_version;
  if (!kind.empty()) v["kind"] = kind;
  v["metadata"] = metadata;
  JsonValue items_v = JsonValue::array();
  for (const auto& i : items) items_v.push_back(i.Object());
  v["items"] = std::move(items_v);
  return v;
}

}  // namespace kube
