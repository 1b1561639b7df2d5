/*
 * Reads and writes object metadata by asking what the object is at run time: an Unstructured goes
 * through its JSON, a MetaObject through its typed accessors, and anything else gets the
 * notAnObject error. Apart from Annotations, the unstructured branches first pass
 * unstructuredMetadata, which rejects metadata of the wrong JSON type. TypeName and ToUnstructured
 * give callers a printable type and a JSON view of an object.
 */
#include "extensions/pkg/kubernetes/client/metadata_accessor.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "kube/unstructured/json_value.h"

namespace client {

namespace {

support::Error notAnObject() {
  return support::Error("object does not implement the Object interfaces");
}

// The metadata map of an unstructured object: null when absent, an error when it is not a map.
support::Result<const kube::JsonValue*> unstructuredMetadata(const kube::Unstructured& u) {
  const kube::JsonValue* meta = kube::NestedField(u.Object(), {"metadata"});
  // JSON null counts as absent. Both give a successful result holding a null pointer, so callers
  // must test the result first and the pointer next.
  if (meta == nullptr || meta->is_null()) return nullptr;
  if (!meta->is_object()) {
    return support::Errorf(
        "metadata accessor error: metadata is of the type {}, expected an object",
        meta->type_name());
  }
  return meta;
}

}  // namespace

support::Result<std::optional<kube::StringMap>> MetadataAccessor::Annotations(
    const kube::Object& obj) const {
  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) return u->Annotations();
  if (const auto* m = dynamic_cast<const kube::MetaObject*>(&obj)) {
    const auto& a = m->GetAnnotations();
    // An empty typed map is reported as nothing, so callers cannot tell it from annotations that
    // were never set.
    if (a.empty()) return std::optional<kube::StringMap>();
    return std::optional<kube::StringMap>(kube::StringMap(a.begin(), a.end()));
  }
  return notAnObject();
}

support::Result<void> MetadataAccessor::SetAnnotations(kube::Object& obj,
                                                       const kube::StringMap& annotations) const {
  if (auto* u = dynamic_cast<kube::Unstructured*>(&obj)) {
    // Refuses, say, a string in `metadata` before anything is written; absent metadata passes.
    if (auto meta = unstructuredMetadata(*u); !meta) return meta.error();
    return u->SetAnnotations(annotations);
  }
  if (auto* m = dynamic_cast<kube::MetaObject*>(&obj)) {
    m->SetAnnotations({annotations.begin(), annotations.end()});
    return support::Ok();
  }
  return notAnObject();
}

support::Result<std::string> MetadataAccessor::UID(const kube::Object& obj) const {
  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) {
    if (auto meta = unstructuredMetadata(*u); !meta) return meta.error();
    return u->GetUID();
  }
  if (const auto* m = dynamic_cast<const kube::MetaObject*>(&obj)) return m->GetUID();
  return notAnObject();
}

support::Result<std::optional<std::string>> MetadataAccessor::ControllerUID(
    const kube::Object& obj) const {
  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) {
    auto meta = unstructuredMetadata(*u);
    if (!meta) return meta.error();
    // No metadata means no owner; the pointer must be tested before `find` is called through it.
    if (*meta == nullptr) return std::optional<std::string>();
    auto refs = (*meta)->find("ownerReferences");
    // Malformed references are no references, as for any reader of unstructured metadata.
    if (refs == (*meta)->end() || !refs->is_array()) return std::optional<std::string>();
    for (const auto& ref : *refs) {
      if (!ref.is_object()) continue;
      auto controller = ref.find("controller");
      // Only JSON true counts; the string "true" does not. With [{controller: false, uid: "a"},
      // {controller: true, uid: "b"}] the result is "b".
      if (controller == ref.end() || !controller->is_boolean() || !controller->get<bool>())
        continue;
      auto uid = ref.find("uid");
      // The first controller ends the search. Without a string uid it yields an empty string, not
      // nothing, which keeps it distinct from having no controller.
      return std::optional<std::string>(
          uid != ref.end() && uid->is_string() ? uid->get<std::string>() : std::string());
    }
    return std::optional<std::string>();
  }
  if (const auto* m = dynamic_cast<const kube::MetaObject*>(&obj)) {
    for (const auto& ref : m->GetOwnerReferences()) {
      // An unset flag counts as false.
      if (ref.Controller.value_or(false)) return std::optional<std::string>(ref.UID);
    }
    return std::optional<std::string>();
  }
  return notAnObject();
}

std::string TypeName(const kube::Object& obj) {
  const char* mangled = typeid(obj).name();
  int status = 0;
  // The demangler allocates its result with malloc, so std::free must release it. If demangling
  // fails, the raw name is returned: "N4kube3PodE" in place of "kube::Pod".
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

support::Result<kube::Unstructured> ToUnstructured(const kube::Object& obj) {
  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) return *u;
  auto v = kube::ParseJson(obj.EncodeObject());
  if (!v) return v.error();
  // An array or a scalar is valid JSON but cannot become an unstructured object, which wraps a
  // map.
  if (!v->is_object()) {
    return support::Errorf(
        "cannot convert {} to an unstructured map: its JSON form is not an object", TypeName(obj));
  }
  return kube::Unstructured(std::move(*v));
}

}  // namespace client
