package main

import (
	"encoding/json"
	"strings"
	"testing"
)

// A pod that meets the restricted profile; each case below breaks it in one way.
const psCompliantPod = `{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{
  "securityContext":{"runAsNonRoot":true,"runAsUser":65532,"seccompProfile":{"type":"RuntimeDefault"}},
  "volumes":[{"name":"cfg","configMap":{"name":"c"}},{"name":"tmp","emptyDir":{}}],
  "initContainers":[{"name":"init","image":"i","securityContext":{"allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]}}}],
  "containers":[{"name":"main","image":"m","securityContext":{"allowPrivilegeEscalation":false,
    "capabilities":{"drop":["ALL"],"add":["NET_BIND_SERVICE"]}}}]}}`

// psPod is the compliant pod with edit applied to its decoded form.
func psPod(t *testing.T, edit func(spec map[string]interface{})) string {
	t.Helper()
	var pod map[string]interface{}
	if err := json.Unmarshal([]byte(psCompliantPod), &pod); err != nil {
		t.Fatal(err)
	}
	if edit != nil {
		edit(pod["spec"].(map[string]interface{}))
	}
	b, _ := json.Marshal(pod)
	return string(b)
}

func psContainerSC(spec map[string]interface{}, list string) map[string]interface{} {
	return spec[list].([]interface{})[0].(map[string]interface{})["securityContext"].(map[string]interface{})
}

func psPodSC(spec map[string]interface{}) map[string]interface{} {
	return spec["securityContext"].(map[string]interface{})
}

func psNamespace(ts *testSim, name string, labels map[string]string) {
	b, _ := json.Marshal(map[string]interface{}{"apiVersion": "v1", "kind": "Namespace",
		"metadata": map[string]interface{}{"name": name, "labels": labels}})
	ts.mustDo("POST", "/api/v1/namespaces", string(b), "application/json", 201)
}

func TestPodSecurityEnforcesTheProfileOfTheNamespaceOnPods(t *testing.T) {
	ts := newTestSim(t)
	psNamespace(ts, "restricted", map[string]string{podSecurityEnforceLabel: "restricted"})
	psNamespace(ts, "baseline", map[string]string{podSecurityEnforceLabel: "baseline",
		podSecurityEnforceLabel + "-version": "v1.29"})
	psNamespace(ts, "open", map[string]string{"pod-security.kubernetes.io/warn": "restricted"})

	// want: "" when admitted, else the texts the refusal must hold.
	cases := []struct {
		name string
		ns   string
		edit func(spec map[string]interface{})
		want []string
	}{
		{"compliant", "restricted", nil, nil},
		{"no pod seccompProfile", "restricted", func(s map[string]interface{}) { delete(psPodSC(s), "seccompProfile") },
			[]string{`violates PodSecurity "restricted:latest": seccompProfile (pod or containers "init", "main" must set securityContext.seccompProfile.type to "RuntimeDefault" or "Localhost")`}},
		{"seccompProfile on each container instead", "restricted", func(s map[string]interface{}) {
			delete(psPodSC(s), "seccompProfile")
			for _, l := range []string{"initContainers", "containers"} {
				psContainerSC(s, l)["seccompProfile"] = map[string]interface{}{"type": "Localhost"}
			}
		}, nil},
		{"a container seccompProfile Unconfined", "restricted", func(s map[string]interface{}) {
			psContainerSC(s, "containers")["seccompProfile"] = map[string]interface{}{"type": "Unconfined"}
		}, []string{`seccompProfile (container "main" must not set`}},
		{"init container may escalate", "restricted", func(s map[string]interface{}) { delete(psContainerSC(s, "initContainers"), "allowPrivilegeEscalation") },
			[]string{`allowPrivilegeEscalation != false (container "init" must set securityContext.allowPrivilegeEscalation=false)`}},
		{"capabilities not dropped, one added", "restricted", func(s map[string]interface{}) {
			psContainerSC(s, "containers")["capabilities"] = map[string]interface{}{"add": []interface{}{"SYS_ADMIN"}}
		}, []string{`non-default capabilities (container "main" must not include "SYS_ADMIN" in securityContext.capabilities.add)`,
			`unrestricted capabilities (container "main" must set securityContext.capabilities.drop=["ALL"]; container "main" must not include "SYS_ADMIN" in securityContext.capabilities.add)`}},
		{"runAsNonRoot unset", "restricted", func(s map[string]interface{}) { delete(psPodSC(s), "runAsNonRoot") },
			[]string{`runAsNonRoot != true (pod or containers "init", "main" must set securityContext.runAsNonRoot=true)`}},
		{"a container undoes runAsNonRoot and runs as root", "restricted", func(s map[string]interface{}) {
			psContainerSC(s, "containers")["runAsNonRoot"] = false
			psContainerSC(s, "containers")["runAsUser"] = 0
		}, []string{`runAsNonRoot != true (container "main" must not set securityContext.runAsNonRoot=false)`,
			`runAsUser=0 (container "main" must not set runAsUser=0)`}},
		{"hostPath volume and host network", "restricted", func(s map[string]interface{}) {
			s["volumes"] = append(s["volumes"].([]interface{}), map[string]interface{}{"name": "logs", "hostPath": map[string]interface{}{"path": "/var/log"}})
			s["hostNetwork"] = true
		}, []string{`host namespaces (hostNetwork=true)`, `restricted volume types (volume "logs" uses restricted volume type "hostPath")`}},
		{"baseline admits what only restricted refuses", "baseline", func(s map[string]interface{}) {
			s["securityContext"] = map[string]interface{}{}
			delete(psContainerSC(s, "containers"), "capabilities")
		}, nil},
		{"baseline refuses privileged and a host port", "baseline", func(s map[string]interface{}) {
			c := s["containers"].([]interface{})[0].(map[string]interface{})
			c["securityContext"] = map[string]interface{}{"privileged": true}
			c["ports"] = []interface{}{map[string]interface{}{"containerPort": 80, "hostPort": 8080}}
		}, []string{`violates PodSecurity "baseline:v1.29": hostPort (container "main" uses hostPort 8080), privileged (container "main" must not set securityContext.privileged=true)`}},
		{"a namespace that only warns admits anything", "open", func(s map[string]interface{}) {
			s["securityContext"] = map[string]interface{}{}
			s["hostPID"] = true
		}, nil},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			path := "/api/v1/namespaces/" + c.ns + "/pods"
			code, body := ts.do("POST", path, psPod(t, c.edit), "application/json")
			if c.want == nil {
				if code != 201 {
					t.Fatalf("refused: %d %v", code, body)
				}
				ts.mustDo("DELETE", path+"/p", "", "", 200)
				return
			}
			msg, _ := body["message"].(string)
			if code != 403 || body["reason"] != "Forbidden" || !strings.HasPrefix(msg, `pods "p" is forbidden: violates PodSecurity `) {
				t.Fatalf("got %d %v", code, body)
			}
			for _, w := range c.want {
				if !strings.Contains(msg, w) {
					t.Errorf("message %q\nlacks %q", msg, w)
				}
			}
			if ts.store.get("/pods", c.ns, "p") != nil {
				t.Error("the refused pod was stored")
			}
		})
	}
}

// The checks of a bare pod, in the order and words the API server gives them.
func TestPodSecurityRefusalOfABarePod(t *testing.T) {
	ts := newTestSim(t)
	psNamespace(ts, "restricted", map[string]string{podSecurityEnforceLabel: "restricted"})
	code, body := ts.do("POST", "/api/v1/namespaces/restricted/pods",
		`{"apiVersion":"v1","kind":"Pod","metadata":{"name":"web"},"spec":{"containers":[{"name":"c","image":"x"}]}}`,
		"application/json")
	want := `pods "web" is forbidden: violates PodSecurity "restricted:latest": ` +
		`allowPrivilegeEscalation != false (container "c" must set securityContext.allowPrivilegeEscalation=false), ` +
		`unrestricted capabilities (container "c" must set securityContext.capabilities.drop=["ALL"]), ` +
		`runAsNonRoot != true (pod or container "c" must set securityContext.runAsNonRoot=true), ` +
		`seccompProfile (pod or container "c" must set securityContext.seccompProfile.type to "RuntimeDefault" or "Localhost")`
	if code != 403 || body["message"] != want {
		t.Fatalf("got %d %v\nwant %q", code, body["message"], want)
	}
	details, _ := body["details"].(map[string]interface{})
	if details["name"] != "web" || details["kind"] != "pods" {
		t.Errorf("details %v", details)
	}
}

// Only pods are refused: a Job whose template would fail is stored, as the API server stores it.
func TestPodSecurityAdmitsWorkloadsWhateverTheirTemplate(t *testing.T) {
	ts := newTestSim(t)
	psNamespace(ts, "restricted", map[string]string{podSecurityEnforceLabel: "restricted"})
	ts.mustDo("POST", "/apis/batch/v1/namespaces/restricted/jobs",
		`{"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"spec":{"template":{"spec":{
		  "restartPolicy":"Never","containers":[{"name":"c","image":"x"}]}}}}`, "application/json", 201)
}
