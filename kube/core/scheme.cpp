#include "kube/core/scheme.h"

#include <cstdio>
#include <cstdlib>

#include "kube/core/apps.h"
#include "kube/core/objects.h"
#include "kube/core/pod.h"
#include "kube/core/pod_log_options.h"
#include "kube/core/rbac.h"

namespace kube {

support::Result<void> AddBuiltinKinds(Scheme& scheme) {
  if (auto r = scheme.AddKnownTypes<Pod, PodList, Namespace, NamespaceList, ConfigMap,
                                    ConfigMapList, Secret, SecretList, ServiceAccount,
                                    ServiceAccountList, PodLogOptions>(kCoreV1);
      !r) {
    return r;
  }
  if (auto r = scheme.AddMetaKinds(kCoreV1); !r) return r;
  if (auto r = scheme.AddKnownTypes<Role, RoleList, RoleBinding, RoleBindingList, ClusterRole,
                                    ClusterRoleList, ClusterRoleBinding, ClusterRoleBindingList>(
          kRbacV1);
      !r) {
    return r;
  }
  if (auto r = scheme.AddMetaKinds(kRbacV1); !r) return r;
  if (auto r = scheme.AddKnownTypes<Deployment, DeploymentList>(kAppsV1); !r) return r;
  return scheme.AddMetaKinds(kAppsV1);
}

Scheme& ProcessScheme() {
  static Scheme* scheme = [] {
    // Never destroyed: clients on other threads may still decode while the process exits.
    auto* s = new Scheme("k8s.io/client-go/kubernetes/scheme");
    if (auto r = AddBuiltinKinds(*s); !r) {
      // The built-in kinds are fixed at compile time; failing here is a programming error.
      std::fprintf(stderr, "register built-in kinds: %s\n", r.error().what());
      std::abort();
    }
    return s;
  }();
  return *scheme;
}

}  // namespace kube
