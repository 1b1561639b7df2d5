// Registration of every API group the program knows in an object scheme.
#pragma once

#include <vector>

#include "kube/meta/scheme.h"
#include "kube/meta/scheme_builder.h"
#include "support/error.h"

namespace apis {

// One entry per API group, in the order they are applied: the clusters group, then the intents
// group.
const std::vector<kube::RegistrationFunc>& AddToSchemes();

// Applies AddToSchemes to `scheme` in order. The first error is returned unchanged and the groups
// after it stay unregistered. Applying it again to the same scheme succeeds.
support::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace apis
