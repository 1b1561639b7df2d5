// The intents API group version and the registration of its kinds.
#pragma once

#include <string_view>

#include "kube/meta/scheme.h"
#include "kube/meta/scheme_builder.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace intents::v1alpha1 {

inline constexpr std::string_view kGroupName = "intents.zelto.tessaly.com";
inline constexpr std::string_view kVersion = "v1alpha1";

// intents.zelto.tessaly.com/v1alpha1.
const kube::GroupVersion& GroupVersion();

// Registers the 32 kinds of the group, each with its list kind and followed by the meta kinds
// of the group version, in a fixed order (ClusterPolicy first, SyncConfiguration last).
const kube::SchemeBuilder& SchemeBuilder();

// Applies SchemeBuilder() to `scheme`.
support::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace intents::v1alpha1
