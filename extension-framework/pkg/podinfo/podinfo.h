// The namespace of the pod this program runs in.
#pragma once

#include <string>

#include "support/error.h"

namespace extension_framework::podinfo {

// Where the service-account mechanism puts the pod's namespace.
inline constexpr const char* kNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The environment variable "POD_NAMESPACE" when set and not empty; otherwise the content of the
// service-account namespace file, exactly as stored (a trailing line feed stays).
support::Result<std::string> GetPodNamespace();

// As GetPodNamespace, with the namespace file at `namespace_file`.
support::Result<std::string> GetPodNamespaceFrom(const std::string& namespace_file);

}  // namespace extension_framework::podinfo
