// The built-in kinds (core/v1, rbac.authorization.k8s.io/v1, apps/v1) and the process-wide
// scheme that holds them, into which the program's own API groups are registered at start-up.
#pragma once

#include "kube/meta/scheme.h"
#include "support/error.h"

namespace kube {

inline const GroupVersion kCoreV1{"", "v1"};
inline const GroupVersion kRbacV1{"rbac.authorization.k8s.io", "v1"};
inline const GroupVersion kAppsV1{"apps", "v1"};

// Registers the built-in kinds with the meta kinds of each of their group versions.
support::Result<void> AddBuiltinKinds(Scheme& scheme);

// The one scheme every client of the process decodes with. Filled with the built-in kinds on
// first use (which is thread-safe); further groups are added with their own AddToScheme.
Scheme& ProcessScheme();

}  // namespace kube
