#include "kube/core/pod.h"

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(kube::Pod);
KUBE_CODEC_INSTANTIATE(kube::PodList);

namespace kube {

std::map<std::string, std::string> PodSelectableFields(const Pod& pod) {
  // The fields the API server lets a pod's field selector name, with the values it compares.
  std::map<std::string, std::string> f;
  f["metadata.name"] = pod.ObjectMeta.Name;
  f["metadata.namespace"] = pod.ObjectMeta.Namespace;
  f["spec.nodeName"] = pod.Spec.NodeName;
  f["spec.restartPolicy"] = pod.Spec.RestartPolicy;
  f["spec.schedulerName"] = pod.Spec.SchedulerName;
  f["spec.serviceAccountName"] = pod.Spec.ServiceAccountName;
  f["spec.hostNetwork"] = pod.Spec.HostNetwork ? "true" : "false";
  f["status.phase"] = pod.Status.Phase;
  f["status.podIP"] = pod.Status.PodIPs.empty() ? pod.Status.PodIP : pod.Status.PodIPs[0].IP;
  f["status.nominatedNodeName"] = pod.Status.NominatedNodeName;
  return f;
}

}  // namespace kube
