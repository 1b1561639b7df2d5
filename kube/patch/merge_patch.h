// JSON merge patches (RFC 7386) and the three-way merge patch of client-side apply.
#pragma once

#include <string>
#include <string_view>

#include "kube/unstructured/json_value.h"
#include "support/error.h"

namespace kube {

// Applies `patch` to `target` as RFC 7386 describes.
JsonValue MergePatch(const JsonValue& target, const JsonValue& patch);

// The merge patch that turns `original` into `modified`: removed members as null, changed ones
// with their new value (nested objects recursively, arrays whole). Equal documents give {}.
JsonValue CreateMergePatch(const JsonValue& original, const JsonValue& modified);

// Marks a failed precondition of the three-way patch; see IsPreconditionFailed.
class PreconditionFailed : public support::ErrorDetail {};
bool IsPreconditionFailed(const support::Error& err);

// Marks two patches that disagree on a member; see IsMergeConflict.
class MergeConflict : public support::ErrorDetail {};
bool IsMergeConflict(const support::Error& err);

// The patch of client-side apply, from three JSON texts (empty text reads as {}):
//   original: the configuration applied last time,
//   modified: the configuration wanted now,
//   current:  the live object.
// Members the caller dropped since the last apply are deleted (null); members that differ
// between the live object and `modified` are set; members only the server knows stay untouched.
// A null member of `modified` asks for absence: it goes out as a deletion when the last apply
// did not already ask for it, never as a value; a list goes whole, with the null members of the
// objects inside it left out, since there they delete nothing.
// Integers are sent as written, beyond 2^53 as well.
// The result is compact JSON in byte order of keys without a trailing line feed, "{}" when
// nothing is to change. It must not touch apiVersion, kind or metadata.name: such a patch fails
// with a PreconditionFailed error.
support::Result<std::string> CreateThreeWayMergePatch(std::string_view original,
                                                      std::string_view modified,
                                                      std::string_view current);

}  // namespace kube
