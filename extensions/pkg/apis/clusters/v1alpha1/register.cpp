#include "extensions/pkg/apis/clusters/v1alpha1/register.h"

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::Agent);
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::AgentList);
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::ExtensionResourceOwner);
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::ExtensionResourceOwnerList);
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::Extension);
KUBE_CODEC_INSTANTIATE(clusters::v1alpha1::ExtensionList);

namespace clusters::v1alpha1 {

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

const kube::SchemeBuilder& SchemeBuilder() {
  // Filled on first use and never changed afterwards; a function-local static cannot be seen
  // half-initialised by another file's static initialisers.
  static const kube::SchemeBuilder builder = [] {
    kube::SchemeBuilder b(GroupVersion());
    b.RegisterKinds<Agent, AgentList>();
    b.RegisterKinds<Extension, ExtensionList>();
    b.RegisterKinds<ExtensionResourceOwner, ExtensionResourceOwnerList>();
    return b;
  }();
  return builder;
}

support::Result<void> AddToScheme(kube::Scheme& scheme) {
  return SchemeBuilder().AddToScheme(scheme);
}

}  // namespace clusters::v1alpha1
