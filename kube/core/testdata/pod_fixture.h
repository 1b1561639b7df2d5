// A pod as a real API server returns it (about 10 KiB): managed fields, an owner reference,
// projected volumes, an init container, two containers with probes, tolerations, and statuses
// of a container that restarted after being killed. Keys this program does not model (and one
// that no API server has yet) are there on purpose.
#pragma once

#include <string_view>

namespace kube::testdata {

// A raw string, so the \" sequences inside the managedFields keys reach the JSON parser as
// escapes. The values cover several spellings of one type: a probe port is the name "metrics" in
// one place and the number 4317 in another, and memory is "1Gi" but also the plain byte count
// "128974848" (123 * 1024 * 1024). Also present are null timestamps, empty lastState objects, a
// fraction and a negative number. futureSchedulingHint is the key no API server has. Tests that
// compare against these values depend on them, so edit with care. The view points at static
// storage and needs no owner.
inline constexpr std::string_view kPodJson = R"json({
  "kind": "Pod",
  "apiVersion": "v1",
  "metadata": {
    "name": "observability-agent-7d9f8c6b5-x2k4p",
    "generateName": "observability-agent-7d9f8c6b5-",
    "namespace": "zelto-system",
    "uid": "4f1c2b9e-8d7a-4c3b-9e2f-1a2b3c4d5e6f",
    "resourceVersion": "184467",
    "creationTimestamp": "2024-05-01T10:20:30Z",
    "labels": {
      "app": "observability-agent",
      "app.kubernetes.io/part-of": "zelto",
      "pod-template-hash": "7d9f8c6b5"
    },
    "annotations": {
      "kubectl.kubernetes.io/restartedAt": "2024-05-01T10:19:58Z",
      "prometheus.io/port": "9102",
      "prometheus.io/scrape": "true"
    },
    "ownerReferences": [
      {
        "apiVersion": "apps/v1",
        "kind": "ReplicaSet",
        "name": "observability-agent-7d9f8c6b5",
        "uid": "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
        "controller": true,
        "blockOwnerDeletion": true
      }
    ],
    "managedFields": [
      {
        "manager": "kube-controller-manager",
        "operation": "Update",
        "apiVersion": "v1",
        "time": "2024-05-01T10:20:30Z",
        "fieldsType": "FieldsV1",
        "fieldsV1": {
          "f:metadata": {
            "f:annotations": {".": {}, "f:kubectl.kubernetes.io/restartedAt": {}, "f:prometheus.io/port": {}, "f:prometheus.io/scrape": {}},
            "f:generateName": {},
            "f:labels": {".": {}, "f:app": {}, "f:app.kubernetes.io/part-of": {}, "f:pod-template-hash": {}},
            "f:ownerReferences": {".": {}, "k:{\"uid\":\"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d\"}": {}}
          },
          "f:spec": {
            "f:containers": {
              "k:{\"name\":\"agent\"}": {".": {}, "f:env": {".": {}, "k:{\"name\":\"NODE_NAME\"}": {".": {}, "f:name": {}, "f:valueFrom": {".": {}, "f:fieldRef": {}}}}, "f:image": {}, "f:imagePullPolicy": {}, "f:livenessProbe": {".": {}, "f:httpGet": {".": {}, "f:path": {}, "f:port": {}, "f:scheme": {}}}, "f:name": {}, "f:ports": {".": {}, "k:{\"containerPort\":9102,\"protocol\":\"TCP\"}": {".": {}, "f:containerPort": {}, "f:name": {}, "f:protocol": {}}}, "f:resources": {".": {}, "f:limits": {".": {}, "f:memory": {}}, "f:requests": {".": {}, "f:cpu": {}, "f:memory": {}}}},
              "k:{\"name\":\"log-shipper\"}": {".": {}, "f:args": {}, "f:image": {}, "f:name": {}}
            },
            "f:dnsPolicy": {},
            "f:enableServiceLinks": {},
            "f:restartPolicy": {},
            "f:schedulerName": {},
            "f:serviceAccountName": {},
            "f:terminationGracePeriodSeconds": {}
          }
        }
      },
      {
        "manager": "kubelet",
        "operation": "Update",
        "apiVersion": "v1",
        "time": "2024-05-01T10:21:07Z",
        "fieldsType": "FieldsV1",
        "fieldsV1": {
          "f:status": {
            "f:conditions": {"k:{\"type\":\"Ready\"}": {".": {}, "f:lastProbeTime": {}, "f:lastTransitionTime": {}, "f:status": {}, "f:type": {}}},
            "f:containerStatuses": {},
            "f:hostIP": {},
            "f:phase": {},
            "f:podIP": {},
            "f:startTime": {}
          }
        },
        "subresource": "status"
      }
    ]
  },
  "spec": {
    "volumes": [
      {"name": "config", "configMap": {"name": "observability-agent-config", "defaultMode": 420}},
      {"name": "buffer", "emptyDir": {"sizeLimit": "512Mi"}},
      {"name": "tls", "secret": {"secretName": "observability-agent-tls", "defaultMode": 256, "optional": false}},
      {"name": "kube-api-access-7xk2q", "projected": {"sources": [{"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}}, {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}}, {"downwardAPI": {"items": [{"path": "namespace", "fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.namespace"}}]}}], "defaultMode": 420}}
    ],
    "initContainers": [
      {
        "name": "init-config",
        "image": "registry.zelto.tessaly.com/tools/render-config:1.4.2",
        "command": ["/bin/render", "--in", "/config/agent.yaml.tmpl", "--out", "/buffer/agent.yaml"],
        "resources": {"limits": {"cpu": "100m", "memory": "64Mi"}, "requests": {"cpu": "10m", "memory": "16Mi"}},
        "volumeMounts": [
          {"name": "config", "readOnly": true, "mountPath": "/config"},
          {"name": "buffer", "mountPath": "/buffer"},
          {"name": "kube-api-access-7xk2q", "readOnly": true, "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount"}
        ],
        "terminationMessagePath": "/dev/termination-log",
        "terminationMessagePolicy": "File",
        "imagePullPolicy": "IfNotPresent"
      }
    ],
    "containers": [
      {
        "name": "agent",
        "image": "registry.zelto.tessaly.com/observability/agent:2.11.0",
        "args": ["--config=/buffer/agent.yaml", "--log-level=info"],
        "ports": [
          {"name": "metrics", "containerPort": 9102, "protocol": "TCP"},
          {"name": "otlp", "hostPort": 4317, "containerPort": 4317, "protocol": "TCP"}
        ],
        "env": [
          {"name": "NODE_NAME", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "spec.nodeName"}}},
          {"name": "API_TOKEN", "valueFrom": {"secretKeyRef": {"name": "observability-agent", "key": "token"}}},
          {"name": "GOMAXPROCS", "value": "2"}
        ],
        "resources": {"limits": {"memory": "512Mi"}, "requests": {"cpu": "250m", "memory": "256Mi"}},
        "volumeMounts": [
          {"name": "buffer", "mountPath": "/buffer"},
          {"name": "tls", "readOnly": true, "mountPath": "/etc/tls"},
          {"name": "kube-api-access-7xk2q", "readOnly": true, "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount"}
        ],
        "livenessProbe": {"httpGet": {"path": "/healthz", "port": "metrics", "scheme": "HTTP"}, "initialDelaySeconds": 10, "timeoutSeconds": 1, "periodSeconds": 10, "successThreshold": 1, "failureThreshold": 3},
        "readinessProbe": {"tcpSocket": {"port": 4317}, "timeoutSeconds": 1, "periodSeconds": 5, "successThreshold": 1, "failureThreshold": 3},
        "lifecycle": {"preStop": {"exec": {"command": ["/bin/sh", "-c", "sleep 5"]}}},
        "terminationMessagePath": "/dev/termination-log",
        "terminationMessagePolicy": "FallbackToLogsOnError",
        "imagePullPolicy": "IfNotPresent",
        "securityContext": {"capabilities": {"drop": ["ALL"]}, "runAsNonRoot": true, "readOnlyRootFilesystem": true, "allowPrivilegeEscalation": false}
      },
      {
        "name": "log-shipper",
        "image": "registry.zelto.tessaly.com/observability/shipper:0.9.7",
        "args": ["--buffer=/buffer", "--flush-interval=5s"],
        "resources": {"limits": {"cpu": "1", "memory": "1Gi"}, "requests": {"cpu": "0.1", "memory": "128974848"}},
        "volumeMounts": [
          {"name": "buffer", "mountPath": "/buffer", "subPath": "ship"}
        ],
        "terminationMessagePath": "/dev/termination-log",
        "terminationMessagePolicy": "File",
        "imagePullPolicy": "Always",
        "stdin": false,
        "tty": false
      }
    ],
    "restartPolicy": "Always",
    "terminationGracePeriodSeconds": 30,
    "dnsPolicy": "ClusterFirst",
    "nodeSelector": {"kubernetes.io/os": "linux"},
    "serviceAccountName": "observability-agent",
    "serviceAccount": "observability-agent",
    "nodeName": "worker-3.zelto.internal",
    "securityContext": {"runAsUser": 65532, "runAsGroup": 65532, "fsGroup": 65532, "seccompProfile": {"type": "RuntimeDefault"}},
    "imagePullSecrets": [{"name": "zelto-registry"}],
    "affinity": {"podAntiAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [{"weight": 100, "podAffinityTerm": {"labelSelector": {"matchLabels": {"app": "observability-agent"}}, "topologyKey": "kubernetes.io/hostname"}}]}},
    "schedulerName": "default-scheduler",
    "tolerations": [
      {"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 300},
      {"key": "node.kubernetes.io/unreachable", "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 300},
      {"key": "zelto.tessaly.com/dedicated", "operator": "Equal", "value": "observability", "effect": "NoSchedule"}
    ],
    "priorityClassName": "zelto-critical",
    "priority": 1000000,
    "enableServiceLinks": true,
    "preemptionPolicy": "PreemptLowerPriority",
    "futureSchedulingHint": {"mode": "eager", "weights": [1, 2.5, -3]}
  },
  "status": {
    "phase": "Running",
    "conditions": [
      {"type": "PodReadyToStartContainers", "status": "True", "lastProbeTime": null, "lastTransitionTime": "2024-05-01T10:20:33Z"},
      {"type": "Initialized", "status": "True", "lastProbeTime": null, "lastTransitionTime": "2024-05-01T10:20:36Z"},
      {"type": "Ready", "status": "True", "lastProbeTime": null, "lastTransitionTime": "2024-05-01T10:21:07Z"},
      {"type": "ContainersReady", "status": "True", "lastProbeTime": null, "lastTransitionTime": "2024-05-01T10:21:07Z"},
      {"type": "PodScheduled", "status": "True", "lastProbeTime": null, "lastTransitionTime": "2024-05-01T10:20:30Z"}
    ],
    "hostIP": "10.20.3.17",
    "hostIPs": [{"ip": "10.20.3.17"}, {"ip": "fd00:10:20::3:17"}],
    "podIP": "10.244.3.41",
    "podIPs": [{"ip": "10.244.3.41"}, {"ip": "fd00:10:244:3::29"}],
    "startTime": "2024-05-01T10:20:30Z",
    "initContainerStatuses": [
      {
        "name": "init-config",
        "state": {"terminated": {"exitCode": 0, "reason": "Completed", "startedAt": "2024-05-01T10:20:34Z", "finishedAt": "2024-05-01T10:20:35Z", "containerID": "containerd://1111aaaa2222bbbb3333cccc4444dddd5555eeee6666ffff7777aaaa8888bbbb"}},
        "lastState": {},
        "ready": true,
        "restartCount": 0,
        "image": "registry.zelto.tessaly.com/tools/render-config:1.4.2",
        "imageID": "registry.zelto.tessaly.com/tools/render-config@sha256:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "containerID": "containerd://1111aaaa2222bbbb3333cccc4444dddd5555eeee6666ffff7777aaaa8888bbbb",
        "started": false,
        "volumeMounts": [{"name": "config", "mountPath": "/config", "readOnly": true, "recursiveReadOnly": "Disabled"}]
      }
    ],
    "containerStatuses": [
      {
        "name": "agent",
        "state": {"running": {"startedAt": "2024-05-01T10:20:37Z"}},
        "lastState": {},
        "ready": true,
        "restartCount": 0,
        "image": "registry.zelto.tessaly.com/observability/agent:2.11.0",
        "imageID": "registry.zelto.tessaly.com/observability/agent@sha256:aa11bb22cc33dd44ee55ff6600aa11bb22cc33dd44ee55ff6600aa11bb22cc33",
        "containerID": "containerd://2222bbbb3333cccc4444dddd5555eeee6666ffff7777aaaa8888bbbb9999cccc",
        "started": true
      },
      {
        "name": "log-shipper",
        "state": {"running": {"startedAt": "2024-05-01T10:31:12Z"}},
        "lastState": {"terminated": {"exitCode": 137, "reason": "OOMKilled", "message": "container exceeded its memory limit", "startedAt": "2024-05-01T10:25:02Z", "finishedAt": "2024-05-01T10:31:10Z", "containerID": "containerd://3333cccc4444dddd5555eeee6666ffff7777aaaa8888bbbb9999cccc0000dddd"}},
        "ready": true,
        "restartCount": 2,
        "image": "registry.zelto.tessaly.com/observability/shipper:0.9.7",
        "imageID": "registry.zelto.tessaly.com/observability/shipper@sha256:bb22cc33dd44ee55ff6600aa11bb22cc33dd44ee55ff6600aa11bb22cc33dd44",
        "containerID": "containerd://4444dddd5555eeee6666ffff7777aaaa8888bbbb9999cccc0000dddd1111eeee",
        "started": true
      }
    ],
    "qosClass": "Burstable"
  }
})json";

}  // namespace kube::testdata
