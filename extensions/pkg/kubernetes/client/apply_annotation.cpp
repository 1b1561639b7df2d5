/*
 * Reads, writes and computes the last-applied annotation through metadataAccessor, so typed and
 * unstructured objects take the same path. GetModifiedConfiguration takes the annotation off the
 * object, encodes the rest and puts the old value back; CreateApplyAnnotation then stores that
 * encoding over it. Metadata that cannot be read is passed on as an error, while missing
 * annotations count as an empty map.
 */
#include "extensions/pkg/kubernetes/client/apply_annotation.h"

#include "extensions/pkg/kubernetes/client/metadata_accessor.h"
#include "kube/unstructured/json_value.h"
#include "kube/unstructured/unstructured.h"

namespace client {

namespace {

const std::string kAnnotationKey(kLastAppliedConfigAnnotation);

support::Result<kube::StringMap> annotationsOrEmpty(const kube::Object& obj) {
  auto annotations = metadataAccessor.Annotations(obj);
  if (!annotations) return annotations.error();
  return annotations->value_or(kube::StringMap{});
}

}  // namespace

const Encoder& UnstructuredEncoder() {
  static const Encoder encoder = [](const kube::Object& obj) -> support::Result<std::string> {
    // An unstructured object is encoded directly; other types are converted first, so both end in
    // the same encoder.
    if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) return u->Encode();
    auto u = ToUnstructured(obj);
    if (!u) return u.error();
    return u->Encode();
  };
  return encoder;
}

support::Result<std::string> GetOriginalConfiguration(const kube::Object& obj) {
  auto annotations = metadataAccessor.Annotations(obj);
  if (!annotations) return annotations.error();
  if (!*annotations) return std::string();
  auto it = (*annotations)->find(kAnnotationKey);
  if (it == (*annotations)->end()) return std::string();
  return it->second;
}

support::Result<void> setOriginalConfiguration(kube::Object& obj, std::string_view original) {
  // Comes before any metadata access, so empty input succeeds even on an object whose metadata is
  // unusable.
  if (original.empty()) return support::Ok();
  auto annotations = annotationsOrEmpty(obj);
  if (!annotations) return annotations.error();
  (*annotations)[kAnnotationKey] = std::string(original);
  return metadataAccessor.SetAnnotations(obj, *annotations);
}

support::Result<std::string> GetModifiedConfiguration(kube::Object& obj, bool annotate,
                                                      const Encoder& codec) {
  auto annotations = annotationsOrEmpty(obj);
  if (!annotations) return annotations.error();

  std::string previous;
  if (auto it = annotations->find(kAnnotationKey); it != annotations->end()) {
    previous = std::move(it->second);
    annotations->erase(it);
  }
  // The object must lose its annotation before encoding, or each apply would nest the previous
  // configuration inside the new one. An error return from the encoder leaves it removed.
  if (auto r = metadataAccessor.SetAnnotations(obj, *annotations); !r) return r.error();

  auto modified = codec(obj);
  if (!modified) return modified.error();

  if (annotate) {
    (*annotations)[kAnnotationKey] = *modified;
    if (auto r = metadataAccessor.SetAnnotations(obj, *annotations); !r) return r.error();
    // The second pass encodes the object with the first encoding embedded as its annotation.
    modified = codec(obj);
    if (!modified) return modified.error();
  }

  // Whatever happened above, the caller's object keeps the annotation it came with.
  (*annotations)[kAnnotationKey] = std::move(previous);
  if (auto r = metadataAccessor.SetAnnotations(obj, *annotations); !r) return r.error();
  return std::move(*modified);
}

support::Result<void> CreateApplyAnnotation(kube::Object& obj, const Encoder& codec) {
  auto modified = GetModifiedConfiguration(obj, false, codec);
  if (!modified) return modified.error();
  return setOriginalConfiguration(obj, *modified);
}

}  // namespace client
