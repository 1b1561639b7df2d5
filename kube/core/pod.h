// core/v1 Pod and the records it holds. What the program reads of a pod (names, containers,
// phase, container states) is typed; deep structure nobody here looks into (volume sources,
// probes, affinity, security contexts) is carried as the JSON the server sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kube/codec/codec.h"
#include "kube/meta/object.h"
#include "kube/meta/quantity.h"
#include "kube/meta/types.h"

namespace kube {

// Resource names to quantities ("cpu": 500m, "memory": 128Mi).
using ResourceList = std::map<std::string, Quantity>;

// Holds a name and no namespace: the target is looked up in the namespace of the object that
// carries the reference.
struct LocalObjectReference : Copyable<LocalObjectReference> {
  std::string Name;

  // A blank name drops the key, so an empty reference encodes to an empty object.
  static constexpr auto json = fields(field("name", &LocalObjectReference::Name, omitEmpty));
  bool operator==(const LocalObjectReference&) const = default;
};

struct ContainerPort {
  std::string Name;
  // 0 means that no port of the node is taken; the key is then left out.
  int32_t HostPort = 0;
  int32_t Port = 0;  // containerPort (a member may not carry its record's name)
  std::string Protocol;
  std::string HostIP;

  // Only containerPort is written unconditionally; a port entry has no meaning without it.
  static constexpr auto json = fields(field("name", &ContainerPort::Name, omitEmpty),
                                      field("hostPort", &ContainerPort::HostPort, omitEmpty),
                                      field("containerPort", &ContainerPort::Port),
                                      field("protocol", &ContainerPort::Protocol, omitEmpty),
                                      field("hostIP", &ContainerPort::HostIP, omitEmpty));
  bool operator==(const ContainerPort&) const = default;
};

struct EnvVar {
  std::string Name;
  // A variable set to the empty string and one without a value key look the same here. The API
  // refuses an entry that has both a value and a ValueFrom.
  std::string Value;
  std::optional<RawExtension> ValueFrom;  // secret, config map, field or resource reference

  // The name is written even when blank, while an empty value disappears: a variable FOO set to ""
  // encodes to {"name":"FOO"}.
  static constexpr auto json = fields(field("name", &EnvVar::Name),
                                      field("value", &EnvVar::Value, omitEmpty),
                                      field("valueFrom", &EnvVar::ValueFrom, omitEmpty));
  bool operator==(const EnvVar&) const = default;
};

struct ResourceRequirements {
  // A resource limited here but missing from Requests is requested at its limit, which the server
  // fills in; a resource in neither map is unbounded.
  ResourceList Limits;
  ResourceList Requests;
  std::vector<RawExtension> Claims;

  // The maps are walked in key order, so "cpu" comes before "memory" whichever was added first.
  static constexpr auto json = fields(field("limits", &ResourceRequirements::Limits, omitEmpty),
                                      field("requests", &ResourceRequirements::Requests, omitEmpty),
                                      field("claims", &ResourceRequirements::Claims, omitEmpty));
  bool operator==(const ResourceRequirements&) const = default;
};

struct VolumeMount {
  // Must match the name of a volume in the pod's spec. Those volumes are raw JSON here, so finding
  // the match means looking inside them.
  std::string Name;
  bool ReadOnly = false;
  // Optional text rather than a bool, since the API knows more than two settings; unset keeps
  // apart from any of them.
  std::optional<std::string> RecursiveReadOnly;
  std::string MountPath;
  std::string SubPath;
  std::optional<std::string> MountPropagation;
  // Like SubPath, but with $(NAME) references expanded from the container's environment. The API
  // accepts one of the two, not both.
  std::string SubPathExpr;

  static constexpr auto json = fields(
      field("name", &VolumeMount::Name), field("readOnly", &VolumeMount::ReadOnly, omitEmpty),
      field("recursiveReadOnly", &VolumeMount::RecursiveReadOnly, omitEmpty),
      field("mountPath", &VolumeMount::MountPath),
      field("subPath", &VolumeMount::SubPath, omitEmpty),
      field("mountPropagation", &VolumeMount::MountPropagation, omitEmpty),
      field("subPathExpr", &VolumeMount::SubPathExpr, omitEmpty));
  bool operator==(const VolumeMount&) const = default;
};

struct Container : Copyable<Container> {
  std::string Name;
  std::string Image;
  // Replaces the image's entry point, and Args replaces its default arguments. Empty lists leave
  // the image's own in force.
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::vector<ContainerPort> Ports;
  // Whole sources of variables, kept raw. Env wins over them when both define a name, so reading
  // Env alone does not give the container's full environment.
  std::vector<RawExtension> EnvFrom;
  std::vector<EnvVar> Env;
  ResourceRequirements Resources;
  std::vector<RawExtension> ResizePolicy;
  std::optional<std::string> RestartPolicy;  // "Always" marks a sidecar init container
  std::vector<VolumeMount> VolumeMounts;
  std::vector<RawExtension> VolumeDevices;
  // Optional around the raw record, so that a missing probe is distinct from one that was sent
  // with no settings.
  std::optional<RawExtension> LivenessProbe;
  std::optional<RawExtension> ReadinessProbe;
  std::optional<RawExtension> StartupProbe;
  std::optional<RawExtension> Lifecycle;
  std::string TerminationMessagePath;
  std::string TerminationMessagePolicy;
  std::string ImagePullPolicy;
  std::optional<RawExtension> SecurityContext;
  bool Stdin = false;
  // Matters only together with Stdin: the input is closed after the first client detaches, and
  // later attaches find it at its end.
  bool StdinOnce = false;
  bool TTY = false;

  // The name is the one key written unconditionally. A key the server sends that has no entry here
  // has no typed member to land in, so a new API field needs both a member and a line.
  static constexpr auto json = fields(
      field("name", &Container::Name), field("image", &Container::Image, omitEmpty),
      field("command", &Container::Command, omitEmpty), field("args", &Container::Args, omitEmpty),
      field("workingDir", &Container::WorkingDir, omitEmpty),
      field("ports", &Container::Ports, omitEmpty),
      field("envFrom", &Container::EnvFrom, omitEmpty), field("env", &Container::Env, omitEmpty),
      field("resources", &Container::Resources, omitEmpty),
      field("resizePolicy", &Container::ResizePolicy, omitEmpty),
      field("restartPolicy", &Container::RestartPolicy, omitEmpty),
      field("volumeMounts", &Container::VolumeMounts, omitEmpty),
      field("volumeDevices", &Container::VolumeDevices, omitEmpty),
      field("livenessProbe", &Container::LivenessProbe, omitEmpty),
      field("readinessProbe", &Container::ReadinessProbe, omitEmpty),
      field("startupProbe", &Container::StartupProbe, omitEmpty),
      field("lifecycle", &Container::Lifecycle, omitEmpty),
      field("terminationMessagePath", &Container::TerminationMessagePath, omitEmpty),
      field("terminationMessagePolicy", &Container::TerminationMessagePolicy, omitEmpty),
      field("imagePullPolicy", &Container::ImagePullPolicy, omitEmpty),
      field("securityContext", &Container::SecurityContext, omitEmpty),
      field("stdin", &Container::Stdin, omitEmpty),
      field("stdinOnce", &Container::StdinOnce, omitEmpty),
      field("tty", &Container::TTY, omitEmpty));
  bool operator==(const Container&) const = default;
};

// A debugging container added to a running pod: a container's fields plus the container whose
// namespaces it joins.
struct EphemeralContainer : Copyable<EphemeralContainer> {
  // Held as a member instead of a base, so code reaches the shared fields through it, as in
  // c.EphemeralContainerCommon.Name.
  Container EphemeralContainerCommon;
  std::string TargetContainerName;

  // Inlining keeps the container's keys at the same level as the extra one:
  // {"name":"dbg","image":"busybox","targetContainerName":"app"}.
  static constexpr auto json = fields(
      inlined(&EphemeralContainer::EphemeralContainerCommon),
      field("targetContainerName", &EphemeralContainer::TargetContainerName, omitEmpty));
  bool operator==(const EphemeralContainer&) const = default;
};

struct Toleration {
  // Blank with the operator "Exists" matches every taint, so an empty key is not a sign of a
  // damaged record.
  std::string Key;
  std::string Operator;
  std::string Value;
  std::string Effect;
  // Unset tolerates the taint for good, while 0 means eviction at once; replacing one by the other
  // changes what happens to the pod.
  std::optional<int64_t> TolerationSeconds;

  static constexpr auto json = fields(
      field("key", &Toleration::Key, omitEmpty),
      field("operator", &Toleration::Operator, omitEmpty),
      field("value", &Toleration::Value, omitEmpty),
      field("effect", &Toleration::Effect, omitEmpty),
      field("tolerationSeconds", &Toleration::TolerationSeconds, omitEmpty));
  bool operator==(const Toleration&) const = default;
};

struct PodReadinessGate {
  // Names a condition that must be "True" in PodStatus::Conditions before the pod counts as ready;
  // the two are tied by this text alone.
  std::string ConditionType;

  static constexpr auto json = fields(field("conditionType", &PodReadinessGate::ConditionType));
  bool operator==(const PodReadinessGate&) const = default;
};

struct PodSpec : Copyable<PodSpec> {
  std::vector<RawExtension> Volumes;  // each volume whole: name plus its source
  // Run in order before the regular containers, each to its end, apart from those marked as
  // sidecars, which keep running.
  std::vector<Container> InitContainers;
  std::vector<Container> Containers;
  // Not part of a pod as first created: the API adds these through a separate subresource, and an
  // ordinary update of the pod cannot change them.
  std::vector<EphemeralContainer> EphemeralContainers;
  std::string RestartPolicy;
  // An unset period is filled in by the server as 30 seconds, while 0 asks for an immediate kill,
  // so the two must not be merged.
  std::optional<int64_t> TerminationGracePeriodSeconds;
  std::optional<int64_t> ActiveDeadlineSeconds;
  std::string DNSPolicy;
  std::map<std::string, std::string> NodeSelector;
  std::string ServiceAccountName;
  // Older spelling of ServiceAccountName, sent under the key "serviceAccount". PodSelectableFields
  // reads the newer member.
  std::string DeprecatedServiceAccount;
  std::optional<bool> AutomountServiceAccountToken;
  // Blank until the pod is assigned to a node. PodSelectableFields passes the blank on, so a
  // selector for an empty spec.nodeName finds pods still waiting for one.
  std::string NodeName;
  // PodSelectableFields turns this flag into the text "true" or "false", because selectors compare
  // strings.
  bool HostNetwork = false;
  bool HostPID = false;
  bool HostIPC = false;
  std::optional<bool> ShareProcessNamespace;
  std::optional<RawExtension> SecurityContext;
  // Names only; each is looked up as a secret in the pod's own namespace.
  std::vector<LocalObjectReference> ImagePullSecrets;
  std::string Hostname;
  std::string Subdomain;
  std::optional<RawExtension> Affinity;
  std::string SchedulerName;
  std::vector<Toleration> Tolerations;
  std::vector<RawExtension> HostAliases;
  std::string PriorityClassName;
  // A number set by the server from PriorityClassName. It is optional because 0 is a real
  // priority.
  std::optional<int32_t> Priority;
  std::optional<RawExtension> DNSConfig;
  std::vector<PodReadinessGate> ReadinessGates;
  std::optional<std::string> RuntimeClassName;
  std::optional<bool> EnableServiceLinks;
  std::optional<std::string> PreemptionPolicy;
  // Resources charged for running the pod itself, on top of what its containers request.
  ResourceList Overhead;
  std::vector<RawExtension> TopologySpreadConstraints;
  std::optional<bool> SetHostnameAsFQDN;
  std::optional<RawExtension> OS;
  std::optional<bool> HostUsers;
  std::vector<RawExtension> SchedulingGates;
  std::vector<RawExtension> ResourceClaims;
  // Pod-level limits and requests, separate from those of each container; unset means that only
  // the containers' own figures apply.
  std::optional<ResourceRequirements> Resources;

  // Containers alone lacks omitEmpty, so its key is written even for a blank spec. The order of
  // entries is the order of keys in the output, which makes moving a line a visible change.
  static constexpr auto json = fields(
      field("volumes", &PodSpec::Volumes, omitEmpty),
      field("initContainers", &PodSpec::InitContainers, omitEmpty),
      field("containers", &PodSpec::Containers),
      field("ephemeralContainers", &PodSpec::EphemeralContainers, omitEmpty),
      field("restartPolicy", &PodSpec::RestartPolicy, omitEmpty),
      field("terminationGracePeriodSeconds", &PodSpec::TerminationGracePeriodSeconds, omitEmpty),
      field("activeDeadlineSeconds", &PodSpec::ActiveDeadlineSeconds, omitEmpty),
      field("dnsPolicy", &PodSpec::DNSPolicy, omitEmpty),
      field("nodeSelector", &PodSpec::NodeSelector, omitEmpty),
      field("serviceAccountName", &PodSpec::ServiceAccountName, omitEmpty),
      field("serviceAccount", &PodSpec::DeprecatedServiceAccount, omitEmpty),
      field("automountServiceAccountToken", &PodSpec::AutomountServiceAccountToken, omitEmpty),
      field("nodeName", &PodSpec::NodeName, omitEmpty),
      field("hostNetwork", &PodSpec::HostNetwork, omitEmpty),
      field("hostPID", &PodSpec::HostPID, omitEmpty),
      field("hostIPC", &PodSpec::HostIPC, omitEmpty),
      field("shareProcessNamespace", &PodSpec::ShareProcessNamespace, omitEmpty),
      field("securityContext", &PodSpec::SecurityContext, omitEmpty),
      field("imagePullSecrets", &PodSpec::ImagePullSecrets, omitEmpty),
      field("hostname", &PodSpec::Hostname, omitEmpty),
      field("subdomain", &PodSpec::Subdomain, omitEmpty),
      field("affinity", &PodSpec::Affinity, omitEmpty),
      field("schedulerName", &PodSpec::SchedulerName, omitEmpty),
      field("tolerations", &PodSpec::Tolerations, omitEmpty),
      field("hostAliases", &PodSpec::HostAliases, omitEmpty),
      field("priorityClassName", &PodSpec::PriorityClassName, omitEmpty),
      field("priority", &PodSpec::Priority, omitEmpty),
      field("dnsConfig", &PodSpec::DNSConfig, omitEmpty),
      field("readinessGates", &PodSpec::ReadinessGates, omitEmpty),
      field("runtimeClassName", &PodSpec::RuntimeClassName, omitEmpty),
      field("enableServiceLinks", &PodSpec::EnableServiceLinks, omitEmpty),
      field("preemptionPolicy", &PodSpec::PreemptionPolicy, omitEmpty),
      field("overhead", &PodSpec::Overhead, omitEmpty),
      field("topologySpreadConstraints", &PodSpec::TopologySpreadConstraints, omitEmpty),
      field("setHostnameAsFQDN", &PodSpec::SetHostnameAsFQDN, omitEmpty),
      field("os", &PodSpec::OS, omitEmpty), field("hostUsers", &PodSpec::HostUsers, omitEmpty),
      field("schedulingGates", &PodSpec::SchedulingGates, omitEmpty),
      field("resourceClaims", &PodSpec::ResourceClaims, omitEmpty),
      field("resources", &PodSpec::Resources, omitEmpty));
  // Lists compare in order: two specs with the same containers or tolerations in a different
  // sequence are unequal.
  bool operator==(const PodSpec&) const = default;
};

// Pod phases.
using PodPhase = std::string;
// Views to compare with PodStatus::Phase, which is a plain string. A phase that is blank or not
// listed here is held unchanged, so code that branches on these needs a fallback.
inline constexpr std::string_view PodPending = "Pending";
inline constexpr std::string_view PodRunning = "Running";
// Succeeded and Failed are final: the pod's containers have ended and will not be restarted. The
// other phases can still change.
inline constexpr std::string_view PodSucceeded = "Succeeded";
inline constexpr std::string_view PodFailed = "Failed";
inline constexpr std::string_view PodUnknown = "Unknown";

// Entries are told apart by Type, so finding one means searching PodStatus::Conditions rather than
// relying on its place in the list.
struct PodCondition {
  std::string Type;
  int64_t ObservedGeneration = 0;
  // "True", "False" or "Unknown"; a test for anything other than "False" would take "Unknown" for
  // a yes.
  std::string Status;
  Time LastProbeTime;
  // Moves when Status changes, not on each report, so it tells how long the present answer has
  // held.
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;

  // Type and status are written even when blank; a generation of 0 counts as not reported and is
  // dropped.
  static constexpr auto json = fields(
      field("type", &PodCondition::Type),
      field("observedGeneration", &PodCondition::ObservedGeneration, omitEmpty),
      field("status", &PodCondition::Status),
      field("lastProbeTime", &PodCondition::LastProbeTime, omitEmpty),
      field("lastTransitionTime", &PodCondition::LastTransitionTime, omitEmpty),
      field("reason", &PodCondition::Reason, omitEmpty),
      field("message", &PodCondition::Message, omitEmpty));
  bool operator==(const PodCondition&) const = default;
};

struct ContainerStateWaiting {
  // A short word meant for programs, such as "CrashLoopBackOff"; Message is the text for people.
  std::string Reason;
  std::string Message;

  static constexpr auto json = fields(field("reason", &ContainerStateWaiting::Reason, omitEmpty),
                                      field("message", &ContainerStateWaiting::Message, omitEmpty));
  bool operator==(const ContainerStateWaiting&) const = default;
};

struct ContainerStateRunning {
  Time StartedAt;

  static constexpr auto json = fields(
      field("startedAt", &ContainerStateRunning::StartedAt, omitEmpty));
  bool operator==(const ContainerStateRunning&) const = default;
};

struct ContainerStateTerminated {
  // Written without omitEmpty because 0 is the answer for success and must not vanish from the
  // output.
  int32_t ExitCode = 0;
  // 0 means that no signal was recorded, and the key is then left out.
  int32_t Signal = 0;
  std::string Reason;
  std::string Message;
  Time StartedAt;
  Time FinishedAt;
  std::string ContainerID;

  static constexpr auto json = fields(
      field("exitCode", &ContainerStateTerminated::ExitCode),
      field("signal", &ContainerStateTerminated::Signal, omitEmpty),
      field("reason", &ContainerStateTerminated::Reason, omitEmpty),
      field("message", &ContainerStateTerminated::Message, omitEmpty),
      field("startedAt", &ContainerStateTerminated::StartedAt, omitEmpty),
      field("finishedAt", &ContainerStateTerminated::FinishedAt, omitEmpty),
      field("containerID", &ContainerStateTerminated::ContainerID, omitEmpty));
  bool operator==(const ContainerStateTerminated&) const = default;
};

// At most one of the three is set; none while the state is not known yet.
struct ContainerState {
  // The record itself would hold several states at once, so code that moves a container from one
  // to the next must reset the old optional as it sets the new.
  std::optional<ContainerStateWaiting> Waiting;
  std::optional<ContainerStateRunning> Running;
  std::optional<ContainerStateTerminated> Terminated;

  static constexpr auto json = fields(field("waiting", &ContainerState::Waiting, omitEmpty),
                                      field("running", &ContainerState::Running, omitEmpty),
                                      field("terminated", &ContainerState::Terminated, omitEmpty));
  bool operator==(const ContainerState&) const = default;
};

struct ContainerStatus {
  // Ties the status to the container of the same name in the spec. Match by name and not by index,
  // as the two lists need not agree in order or length.
  std::string Name;
  ContainerState State;
  // How the previous run ended, sent as "lastState". After a restart State describes the new run,
  // so the exit code of a crash is found here.
  ContainerState LastTerminationState;
  bool Ready = false;
  int32_t RestartCount = 0;
  std::string Image;
  std::string ImageID;
  std::string ContainerID;
  // Unset until the kubelet has reported on it, which is not the same as false.
  std::optional<bool> Started;
  // What the node has set aside for the container; Resources below reports what is in effect for
  // it while it runs.
  ResourceList AllocatedResources;
  std::optional<ResourceRequirements> Resources;
  std::vector<RawExtension> VolumeMounts;
  std::optional<RawExtension> User;
  std::vector<RawExtension> AllocatedResourcesStatus;
  std::optional<std::string> StopSignal;

  // Ready and restartCount have no omitEmpty, so false and 0 appear in the output; image and
  // imageID are likewise written when blank.
  static constexpr auto json = fields(
      field("name", &ContainerStatus::Name), field("state", &ContainerStatus::State, omitEmpty),
      field("lastState", &ContainerStatus::LastTerminationState, omitEmpty),
      field("ready", &ContainerStatus::Ready),
      field("restartCount", &ContainerStatus::RestartCount),
      field("image", &ContainerStatus::Image), field("imageID", &ContainerStatus::ImageID),
      field("containerID", &ContainerStatus::ContainerID, omitEmpty),
      field("started", &ContainerStatus::Started, omitEmpty),
      field("allocatedResources", &ContainerStatus::AllocatedResources, omitEmpty),
      field("resources", &ContainerStatus::Resources, omitEmpty),
      field("volumeMounts", &ContainerStatus::VolumeMounts, omitEmpty),
      field("user", &ContainerStatus::User, omitEmpty),
      field("allocatedResourcesStatus", &ContainerStatus::AllocatedResourcesStatus, omitEmpty),
      field("stopSignal", &ContainerStatus::StopSignal, omitEmpty));
  bool operator==(const ContainerStatus&) const = default;
};

// A record around one address, because the API sends a list of objects, {"ip": ...}, and not a
// list of strings.
struct HostIP {
  std::string IP;
  static constexpr auto json = fields(field("ip", &HostIP::IP));
  bool operator==(const HostIP&) const = default;
};

// The same shape as HostIP but a type of its own, so a list of one cannot be passed where the
// other is expected.
struct PodIP {
  std::string IP;
  static constexpr auto json = fields(field("ip", &PodIP::IP));
  bool operator==(const PodIP&) const = default;
};

struct PodStatus : Copyable<PodStatus> {
  int64_t ObservedGeneration = 0;
  PodPhase Phase;
  std::vector<PodCondition> Conditions;
  std::string Message;
  std::string Reason;
  std::string NominatedNodeName;
  std::string HostIP;
  // Must be spelled kube::HostIP: the string member above hides the type's name from here on.
  // PodIPs needs its qualifier for the same reason.
  std::vector<kube::HostIP> HostIPs;
  std::string PodIP;
  // When this list has entries, PodSelectableFields takes the first as status.podIP and uses the
  // single PodIP only if the list is empty.
  std::vector<kube::PodIP> PodIPs;
  // Unset until the kubelet has accepted the pod, so check it before computing an age.
  std::optional<Time> StartTime;
  // Kept apart from the statuses of the regular and ephemeral containers; a search for a container
  // by name has to cover three lists.
  std::vector<ContainerStatus> InitContainerStatuses;
  std::vector<ContainerStatus> ContainerStatuses;
  std::string QOSClass;
  std::vector<ContainerStatus> EphemeralContainerStatuses;
  std::string Resize;
  std::vector<RawExtension> ResourceClaimStatuses;

  // Each key may drop out, as a new pod has little to report; code reading a status must expect
  // blank text and empty lists.
  static constexpr auto json = fields(
      field("observedGeneration", &PodStatus::ObservedGeneration, omitEmpty),
      field("phase", &PodStatus::Phase, omitEmpty),
      field("conditions", &PodStatus::Conditions, omitEmpty),
      field("message", &PodStatus::Message, omitEmpty),
      field("reason", &PodStatus::Reason, omitEmpty),
      field("nominatedNodeName", &PodStatus::NominatedNodeName, omitEmpty),
      field("hostIP", &PodStatus::HostIP, omitEmpty),
      field("hostIPs", &PodStatus::HostIPs, omitEmpty),
      field("podIP", &PodStatus::PodIP, omitEmpty), field("podIPs", &PodStatus::PodIPs, omitEmpty),
      field("startTime", &PodStatus::StartTime, omitEmpty),
      field("initContainerStatuses", &PodStatus::InitContainerStatuses, omitEmpty),
      field("containerStatuses", &PodStatus::ContainerStatuses, omitEmpty),
      field("qosClass", &PodStatus::QOSClass, omitEmpty),
      field("ephemeralContainerStatuses", &PodStatus::EphemeralContainerStatuses, omitEmpty),
      field("resize", &PodStatus::Resize, omitEmpty),
      field("resourceClaimStatuses", &PodStatus::ResourceClaimStatuses, omitEmpty));
  bool operator==(const PodStatus&) const = default;
};

struct Pod : Kind<Pod> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  PodSpec Spec;
  PodStatus Status;

  // TypeMeta is inlined, so kind and apiVersion stand beside metadata. Pods inside a list usually
  // arrive without them, the list's own kind standing for its items.
  static constexpr auto json = fields(
      inlined(&Pod::TypeMeta), field("metadata", &Pod::ObjectMeta, omitEmpty),
      field("spec", &Pod::Spec, omitEmpty), field("status", &Pod::Status, omitEmpty));
  bool operator==(const Pod&) const = default;
};

struct PodList : ListKind<PodList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Pod> Items;

  // The list's metadata holds the resource version and the token for the next page, not names or
  // labels. Items is written even when empty.
  static constexpr auto json = fields(inlined(&PodList::TypeMeta),
                                      field("metadata", &PodList::ListMeta, omitEmpty),
                                      field("items", &PodList::Items));
  bool operator==(const PodList&) const = default;
};

// The selectable fields of a pod, as the API server offers them to field selectors
// ("status.phase", "spec.nodeName", ...).
std::map<std::string, std::string> PodSelectableFields(const Pod& pod);

}  // namespace kube

// Encoded and decoded by the copy compiled in pod.cpp.
KUBE_CODEC_EXTERN(kube::Pod);
// Pod and its list are declared one by one, matching the two KUBE_CODEC_INSTANTIATE lines in
// pod.cpp; change the two places together.
KUBE_CODEC_EXTERN(kube::PodList);
