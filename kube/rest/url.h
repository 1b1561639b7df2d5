// The URL paths of the API, built in one place so that every name in them is escaped the same way.
#pragma once

#include <string>
#include <string_view>

namespace kube {

// A path segment with every byte outside the unreserved and sub-delimiter set escaped, so that a
// name can never reach into the rest of the URL.
std::string EscapePathSegment(std::string_view segment);

// The root of a group version: "/api/<version>" for the core group (empty `group`),
// "/apis/<group>/<version>" for every other.
std::string GroupVersionPath(std::string_view group, std::string_view version);

// The collection of `resource` in namespace `ns` (the cluster-wide collection when `ns` is empty):
// "<group version path>[/namespaces/<ns>]/<resource>".
std::string ResourcePath(std::string_view group, std::string_view version, std::string_view ns,
                         std::string_view resource);

}  // namespace kube
