#include "pkg/apis/apis.h"

#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"

namespace apis {

const std::vector<RegistrationFunc>& AddToSchemes() {
  // Built on first use rather than by a namespace-scope initializer, so the order of static
  // initialisation across files cannot leave it half-filled.
  static const std::vector<RegistrationFunc> entries = {
      &clusters::v1alpha1::AddToScheme,
      &intents::v1alpha1::AddToScheme,
  };
  return entries;
}

support::Result<void> AddToScheme(kube::Scheme& scheme) {
  return ApplyInOrder(AddToSchemes(), scheme);
}

}  // namespace apis
