#include "pkg/apis/apis.h"

#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"

namespace apis {

const std::vector<kube::RegistrationFunc>& AddToSchemes() {
  // Built on first use rather than by a namespace-scope initializer, so the order of static
  // initialisation across files cannot leave it half-filled.
  static const std::vector<kube::RegistrationFunc> entries = {
      &clusters::v1alpha1::AddToScheme,
      &intents::v1alpha1::AddToScheme,
  };
  return entries;
}

support::Result<void> AddToScheme(kube::Scheme& scheme) {
  return kube::ApplyInOrder(AddToSchemes(), scheme);
}

}  // namespace apis
