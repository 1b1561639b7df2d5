/*
 * Compiles the codecs of the built-in kinds listed below and registers those kinds, together with
 * the pod kinds, under their group versions. AddBuiltinKinds works on whatever scheme it is handed
 * and reports the first registration that fails. ProcessScheme runs it once on a heap-allocated
 * scheme and then hands out that same scheme for the life of the process, so its callers see
 * either a filled scheme or an aborted process.
 */
#include "kube/core/scheme.h"

#include <cstdio>
#include <cstdlib>

#include "kube/core/apps.h"
#include "kube/core/objects.h"
#include "kube/core/pod.h"
#include "kube/core/pod_log_options.h"
#include "kube/core/rbac.h"

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(kube::Namespace);
KUBE_CODEC_INSTANTIATE(kube::NamespaceList);
KUBE_CODEC_INSTANTIATE(kube::ConfigMap);
KUBE_CODEC_INSTANTIATE(kube::ConfigMapList);
KUBE_CODEC_INSTANTIATE(kube::Secret);
KUBE_CODEC_INSTANTIATE(kube::SecretList);
KUBE_CODEC_INSTANTIATE(kube::ServiceAccount);
KUBE_CODEC_INSTANTIATE(kube::ServiceAccountList);
KUBE_CODEC_INSTANTIATE(kube::Role);
KUBE_CODEC_INSTANTIATE(kube::RoleList);
KUBE_CODEC_INSTANTIATE(kube::RoleBinding);
KUBE_CODEC_INSTANTIATE(kube::RoleBindingList);
KUBE_CODEC_INSTANTIATE(kube::ClusterRole);
KUBE_CODEC_INSTANTIATE(kube::ClusterRoleList);
KUBE_CODEC_INSTANTIATE(kube::ClusterRoleBinding);
KUBE_CODEC_INSTANTIATE(kube::ClusterRoleBindingList);
KUBE_CODEC_INSTANTIATE(kube::Deployment);
KUBE_CODEC_INSTANTIATE(kube::DeploymentList);

namespace kube {

// Goes through core/v1, rbac.authorization.k8s.io/v1 and apps/v1 in turn and returns at the first
// error. Nothing here takes back the registrations of earlier steps, so after an error the scheme
// may be partly filled and should not be used as if it were complete. A new kind has to be added
// to the type list of its own group version.
support::Result<void> AddBuiltinKinds(Scheme& scheme) {
  if (auto r = scheme.AddKnownTypes<Pod, PodList, Namespace, NamespaceList, ConfigMap,
                                    ConfigMapList, Secret, SecretList, ServiceAccount,
                                    ServiceAccountList, PodLogOptions>(kCoreV1);
      !r) {
    return r;
  }
  // The meta kinds come after the core kinds on purpose: scheme_test.cpp expects
  // KnownKinds(kCoreV1) to begin with Pod through ServiceAccountList in exactly the order listed
  // above, so new kinds belong behind those ten.
  if (auto r = scheme.AddMetaKinds(kCoreV1); !r) return r;
  if (auto r = scheme.AddKnownTypes<Role, RoleList, RoleBinding, RoleBindingList, ClusterRole,
                                    ClusterRoleList, ClusterRoleBinding, ClusterRoleBindingList>(
          kRbacV1);
      !r) {
    return r;
  }
  // Meta kinds are registered per group version, which is why the call is repeated for each one.
  // Without it, a kind such as ListOptions would not be recognized under the RBAC group version.
  if (auto r = scheme.AddMetaKinds(kRbacV1); !r) return r;
  if (auto r = scheme.AddKnownTypes<Deployment, DeploymentList>(kAppsV1); !r) return r;
  return scheme.AddMetaKinds(kAppsV1);
}

// The initializer of a function-local static runs once, and threads that arrive meanwhile wait for
// it to finish, so no caller sees a half-filled scheme. That guard covers only the first fill; the
// returned reference is mutable, and later registrations go into the same object. Code run from
// AddBuiltinKinds must not call ProcessScheme, since re-entering the initializer is undefined
// behaviour.
Scheme& ProcessScheme() {
  static Scheme* scheme = [] {
    // Never destroyed: clients on other threads may still decode while the process exits.
    auto* s = new Scheme("k8s.io/client-go/kubernetes/scheme");
    // The check comes before the pointer is returned, so a scheme whose registration failed is
    // never handed to a caller.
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
