// The clusters API group version and the registration of its kinds.
#pragma once

#include <string_view>

#include "kube/meta/scheme.h"
#include "kube/meta/scheme_builder.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace clusters::v1alpha1 {

inline constexpr std::string_view kGroupName = "clusters.zelto.tessaly.com";
inline constexpr std::string_view kVersion = "v1alpha1";

// clusters.zelto.tessaly.com/v1alpha1.
const kube::GroupVersion& GroupVersion();

// Registers, in order: Agent and AgentList; Extension and ExtensionList; ExtensionResourceOwner
// and ExtensionResourceOwnerList; each pair followed by the meta kinds of the group version.
const kube::SchemeBuilder& SchemeBuilder();

// Applies SchemeBuilder() to `scheme`.
support::Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace clusters::v1alpha1
