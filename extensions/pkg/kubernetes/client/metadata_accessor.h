// One way to read and write the metadata of every object the library handles: unstructured
// objects through their JSON map, typed records through their ObjectMeta.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/meta/object.h"
#include "kube/unstructured/unstructured.h"
#include "support/error.h"

namespace client {

// Every failure here means the object has no usable metadata: a kind without ObjectMeta, or an
// unstructured object whose metadata (or its annotations) is not a JSON object.
struct MetadataAccessor {
  // The annotations, or nothing when the object carries none.
  support::Result<std::optional<kube::StringMap>> Annotations(const kube::Object& obj) const;
  // Replaces the annotations; an empty map is stored as an empty annotations object.
  support::Result<void> SetAnnotations(kube::Object& obj, const kube::StringMap& annotations) const;
  support::Result<std::string> UID(const kube::Object& obj) const;
  // The UID named by the first owner reference marked as controller, or nothing.
  support::Result<std::optional<std::string>> ControllerUID(const kube::Object& obj) const;
};

inline constexpr MetadataAccessor metadataAccessor{};

// The name of the object's dynamic type, as a diagnostic shows it ("kube::Pod").
std::string TypeName(const kube::Object& obj);

// The object as an unstructured map: its own content for an unstructured object, else its JSON
// form read back.
support::Result<kube::Unstructured> ToUnstructured(const kube::Object& obj);

}  // namespace client
