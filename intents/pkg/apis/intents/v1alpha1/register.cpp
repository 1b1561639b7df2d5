/*
 * Compiles the JSON codecs of the group's kinds and their list kinds into one object file, and
 * builds the table that makes those kinds known to a scheme. AddToScheme asks SchemeBuilder for
 * that table, and SchemeBuilder asks GroupVersion for the identity the kinds are filed under. Both
 * getters hand out references to function-local statics, so callers need no set-up call and see
 * the same objects for the life of the program. A kind takes part in three places that have to
 * agree: its extern line in the header, its instantiation here and its RegisterKinds call.
 */
#include "intents/pkg/apis/intents/v1alpha1/register.h"

#include "intents/pkg/apis/intents/v1alpha1/types.h"

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ClusterPolicy);
// A list kind is a separate record with its own field table, so it needs its own line;
// instantiating the item kind does not cover it.
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ClusterPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::CustomRole);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::CustomRoleList);
// These lines do not depend on each other's order: DataProtectionAction stands before
// DataProtection here and after it in the registration below.
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DataProtectionAction);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DataProtectionActionList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DataProtection);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DataProtectionList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DetachConfig);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::DetachConfigList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ExtensionConfig);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ExtensionConfigList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::FluxcdContinuousDelivery);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::FluxcdContinuousDeliveryList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::FluxcdHelm);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::FluxcdHelmList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::GenericPolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::GenericPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::Inspect);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::InspectList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::LogUpload);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::LogUploadList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedGitRepository);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedGitRepositoryList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedHelmRelease);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedHelmReleaseList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedHelmRepository);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedHelmRepositoryList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedImagePolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedImagePolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedKustomization);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedKustomizationList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedNamespace);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedNamespaceList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedNetworkPolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedNetworkPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedPackageInstall);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedPackageInstallList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedPackageRepository);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedPackageRepositoryList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedSecret);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedSecretList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedSecretExport);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ManagedSecretExportList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::NamespaceAccessPolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::NamespaceAccessPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::NamespaceQuotaPolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::NamespaceQuotaPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::OpaPolicy);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::OpaPolicyList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::PolicyDefinition);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::PolicyDefinitionList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::RemoteResourceAction);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::RemoteResourceActionList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SampleCounter);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SampleCounterList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SampleTrackerCleanup);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SampleTrackerCleanupList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::Schedule);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::ScheduleList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::Setting);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SettingList);
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SyncConfiguration);
// Records that live inside a kind, such as SyncConfigurationSpec, have no line of their own in
// this list, which holds just the kinds and their list kinds.
KUBE_CODEC_INSTANTIATE(intents::v1alpha1::SyncConfigurationList);

namespace intents::v1alpha1 {

// The value is built on the first call, and the language makes that first construction safe
// against concurrent callers. Later calls return the same object, so holding the reference is
// fine.
const kube::GroupVersion& GroupVersion() {
  // The constants are string views, and a std::string is not made from a view implicitly, hence
  // the explicit conversions.
  static const kube::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

// Inside this namespace the plain name SchemeBuilder means this function, so the type has to be
// written as kube::SchemeBuilder; the same holds for GroupVersion.
const kube::SchemeBuilder& SchemeBuilder() {
  // Filled on first use and never changed afterwards; a function-local static cannot be seen
  // half-initialised by another file's static initialisers.
  static const kube::SchemeBuilder builder = [] {
    // Calling GroupVersion() here finishes its static before this builder is finished. Statics are
    // destroyed in reverse order, so the group version also outlives the builder at exit.
    kube::SchemeBuilder b(GroupVersion());
    // Each call names the item kind first and its list kind second. The sequence of calls is the
    // fixed order promised in the header, so a new kind should be placed with that order in mind.
    b.RegisterKinds<ClusterPolicy, ClusterPolicyList>();
    b.RegisterKinds<CustomRole, CustomRoleList>();
    b.RegisterKinds<DataProtection, DataProtectionList>();
    b.RegisterKinds<DataProtectionAction, DataProtectionActionList>();
    b.RegisterKinds<DetachConfig, DetachConfigList>();
    b.RegisterKinds<ExtensionConfig, ExtensionConfigList>();
    b.RegisterKinds<FluxcdContinuousDelivery, FluxcdContinuousDeliveryList>();
    b.RegisterKinds<FluxcdHelm, FluxcdHelmList>();
    b.RegisterKinds<GenericPolicy, GenericPolicyList>();
    b.RegisterKinds<Inspect, InspectList>();
    b.RegisterKinds<LogUpload, LogUploadList>();
    b.RegisterKinds<ManagedGitRepository, ManagedGitRepositoryList>();
    b.RegisterKinds<ManagedHelmRelease, ManagedHelmReleaseList>();
    b.RegisterKinds<ManagedHelmRepository, ManagedHelmRepositoryList>();
    b.RegisterKinds<ManagedImagePolicy, ManagedImagePolicyList>();
    b.RegisterKinds<ManagedKustomization, ManagedKustomizationList>();
    b.RegisterKinds<ManagedNamespace, ManagedNamespaceList>();
    b.RegisterKinds<ManagedNetworkPolicy, ManagedNetworkPolicyList>();
    b.RegisterKinds<ManagedPackageInstall, ManagedPackageInstallList>();
    b.RegisterKinds<ManagedPackageRepository, ManagedPackageRepositoryList>();
    b.RegisterKinds<ManagedSecret, ManagedSecretList>();
    b.RegisterKinds<ManagedSecretExport, ManagedSecretExportList>();
    b.RegisterKinds<NamespaceAccessPolicy, NamespaceAccessPolicyList>();
    b.RegisterKinds<NamespaceQuotaPolicy, NamespaceQuotaPolicyList>();
    b.RegisterKinds<OpaPolicy, OpaPolicyList>();
    b.RegisterKinds<PolicyDefinition, PolicyDefinitionList>();
    b.RegisterKinds<RemoteResourceAction, RemoteResourceActionList>();
    b.RegisterKinds<SampleCounter, SampleCounterList>();
    b.RegisterKinds<SampleTrackerCleanup, SampleTrackerCleanupList>();
    b.RegisterKinds<Schedule, ScheduleList>();
    b.RegisterKinds<Setting, SettingList>();
    b.RegisterKinds<SyncConfiguration, SyncConfigurationList>();
    // Once the lambda returns, the builder is const, so no kind can be added to it later;
    // registration has to be complete at this point.
    return b;
  }();
  return builder;
}

// The outcome of the registration is passed straight to the caller, who has to check it. The
// shared builder is const and is only read here, so the same table can serve several schemes.
support::Result<void> AddToScheme(kube::Scheme& scheme) {
  return SchemeBuilder().AddToScheme(scheme);
}

}  // namespace intents::v1alpha1
