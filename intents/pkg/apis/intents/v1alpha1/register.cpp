#include "intents/pkg/apis/intents/v1alpha1/register.h"

#include "intents/pkg/apis/intents/v1alpha1/types.h"

namespace intents::v1alpha1 {

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

const apis::SchemeBuilder& SchemeBuilder() {
  // Filled on first use and never changed afterwards; a function-local static cannot be seen
  // half-initialised by another file's static initialisers.
  static const apis::SchemeBuilder builder = [] {
    apis::SchemeBuilder b(GroupVersion());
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
    return b;
  }();
  return builder;
}

support::Result<void> AddToScheme(kube::Scheme& scheme) {
  return SchemeBuilder().AddToScheme(scheme);
}

}  // namespace intents::v1alpha1
