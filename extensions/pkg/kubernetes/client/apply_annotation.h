// The last-applied annotation: the configuration an earlier apply sent, kept on the object itself
// so that the next apply can tell which fields the caller has dropped since.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kube/meta/object.h"
#include "support/error.h"

namespace client {

inline constexpr std::string_view kLastAppliedConfigAnnotation =
    "kubectl.kubernetes.io/last-applied-configuration";

// Turns an object into the bytes stored in the annotation and compared by the patcher.
using Encoder = std::function<support::Result<std::string>(const kube::Object&)>;

// The stored encoding of an object's field map: compact JSON, keys in byte order, Go's escapes,
// one trailing line feed. kubectl stores the same bytes, so either client can take over from the
// other.
const Encoder& UnstructuredEncoder();

// The annotation's value; empty when the object carries none.
support::Result<std::string> GetOriginalConfiguration(const kube::Object& obj);

// Stores `original` as the annotation; empty bytes change nothing.
support::Result<void> setOriginalConfiguration(kube::Object& obj, std::string_view original);

// The encoding of `obj` without its own annotation or, with `annotate`, with an annotation that
// holds that encoding. The object keeps the annotation it had (one with an empty value when it had
// none), and an object without annotations is left with an empty annotations object.
support::Result<std::string> GetModifiedConfiguration(kube::Object& obj, bool annotate,
                                                      const Encoder& codec);

// Sets the annotation to the object's own encoding (without the annotation).
support::Result<void> CreateApplyAnnotation(kube::Object& obj, const Encoder& codec);

}  // namespace client
