package main

import (
	"fmt"
	"sort"
	"strings"
)

// Pod Security admission, enforce mode: a pod created in a namespace labelled
// pod-security.kubernetes.io/enforce=baseline or =restricted must meet that profile, else the
// create answers 403 Forbidden listing every check it fails, worded and ordered as the API
// server's admission words them. Like the API server, only pods are refused: a Job or a
// Deployment is stored whatever its template holds, and it is the pods made from the template
// that meet the check.

const podSecurityEnforceLabel = "pod-security.kubernetes.io/enforce"

// podSecurity answers the refusal of creating pod o (named name) in namespace ns, or nil.
func (s *sim) podSecurity(res *resourceInfo, ns, name string, o object) *apiError {
	if res.Group != "" || res.Kind != "Pod" {
		return nil
	}
	nsObj := s.store.get("/namespaces", "", ns)
	if nsObj == nil {
		return nil
	}
	labels, _ := meta(nsObj)["labels"].(map[string]interface{})
	level, _ := labels[podSecurityEnforceLabel].(string)
	if level != "baseline" && level != "restricted" {
		return nil
	}
	version, _ := labels[podSecurityEnforceLabel+"-version"].(string)
	if version == "" {
		version = "latest"
	}
	failures := podSecurityFailures(o, level == "restricted")
	if len(failures) == 0 {
		return nil
	}
	msg := fmt.Sprintf("pods %q is forbidden: violates PodSecurity %q: %s", name, level+":"+version,
		strings.Join(failures, ", "))
	return &apiError{Code: 403, Reason: "Forbidden", Message: msg,
		Details: grDetails(groupResource{"", "pods"}, name)}
}

// psContainer is one container of a pod spec, of whichever list.
type psContainer struct {
	name string
	c    map[string]interface{}
	sc   map[string]interface{} // its securityContext, empty when absent
}

func psMap(v interface{}) map[string]interface{} {
	m, _ := v.(map[string]interface{})
	if m == nil {
		return map[string]interface{}{}
	}
	return m
}

func psList(v interface{}) []interface{} {
	l, _ := v.([]interface{})
	return l
}

// psQuoted lists names as the admission does: "a", "b".
func psQuoted(names []string) string {
	q := make([]string, len(names))
	for i, n := range names {
		q[i] = fmt.Sprintf("%q", n)
	}
	return strings.Join(q, ", ")
}

// psWho names the containers a check failed for: container "a" / containers "a", "b".
func psWho(names []string) string {
	if len(names) == 1 {
		return "container " + psQuoted(names)
	}
	return "containers " + psQuoted(names)
}

// psSet is a field set to a given value: absent, null and other values are not.
func psSet(m map[string]interface{}, key string, want interface{}) bool {
	v, ok := m[key]
	return ok && v == want
}

var psBaselineCapabilities = map[string]bool{
	"AUDIT_WRITE": true, "CHOWN": true, "DAC_OVERRIDE": true, "FOWNER": true, "FSETID": true,
	"KILL": true, "MKNOD": true, "NET_BIND_SERVICE": true, "SETFCAP": true, "SETGID": true,
	"SETPCAP": true, "SETUID": true, "SYS_CHROOT": true,
}

var psRestrictedVolumes = map[string]bool{
	"configMap": true, "csi": true, "downwardAPI": true, "emptyDir": true, "ephemeral": true,
	"persistentVolumeClaim": true, "projected": true, "secret": true,
}

var psSafeSysctls = map[string]bool{
	"kernel.shm_rmid_forced": true, "net.ipv4.ip_local_port_range": true,
	"net.ipv4.ip_unprivileged_port_start": true, "net.ipv4.tcp_syncookies": true,
	"net.ipv4.ping_group_range": true, "net.ipv4.ip_local_reserved_ports": true,
	"net.ipv4.tcp_keepalive_time": true, "net.ipv4.tcp_fin_timeout": true,
	"net.ipv4.tcp_keepalive_intvl": true, "net.ipv4.tcp_keepalive_probes": true,
}

// podSecurityFailures checks a pod against the baseline profile, and with restricted also against
// the restricted one; each failure is "<check> (<what must change>)".
func podSecurityFailures(o object, restricted bool) []string {
	spec := psMap(o["spec"])
	podSC := psMap(spec["securityContext"])
	var containers []psContainer
	for _, list := range []string{"initContainers", "containers", "ephemeralContainers"} {
		for _, item := range psList(spec[list]) {
			c := psMap(item)
			name, _ := c["name"].(string)
			containers = append(containers, psContainer{name, c, psMap(c["securityContext"])})
		}
	}
	// Containers for which pred holds.
	which := func(pred func(psContainer) bool) []string {
		var names []string
		for _, c := range containers {
			if pred(c) {
				names = append(names, c.name)
			}
		}
		return names
	}
	// The admission lists failures in the order of its checks' names, given here as the first
	// argument.
	type failure struct{ id, text string }
	var failures []failure
	fail := func(id, check, detail string) { failures = append(failures, failure{id, check + " (" + detail + ")"}) }

	// Baseline.
	var hostNS []string
	for _, f := range []string{"hostNetwork", "hostPID", "hostIPC"} {
		if psSet(spec, f, true) {
			hostNS = append(hostNS, f+"=true")
		}
	}
	if len(hostNS) > 0 {
		fail("hostNamespaces", "host namespaces", strings.Join(hostNS, ", "))
	}
	if names := which(func(c psContainer) bool { return psSet(c.sc, "privileged", true) }); names != nil {
		fail("privileged", "privileged", psWho(names)+" must not set securityContext.privileged=true")
	}
	added := map[string]bool{}
	for _, c := range containers {
		for _, cap := range psList(psMap(c.sc["capabilities"])["add"]) {
			if s, _ := cap.(string); !psBaselineCapabilities[s] {
				added[s] = true
			}
		}
	}
	if names := which(func(c psContainer) bool {
		for _, cap := range psList(psMap(c.sc["capabilities"])["add"]) {
			if s, _ := cap.(string); !psBaselineCapabilities[s] {
				return true
			}
		}
		return false
	}); names != nil {
		fail("capabilities_baseline", "non-default capabilities", psWho(names)+" must not include "+psQuoted(sortedKeys(added))+
			" in securityContext.capabilities.add")
	}
	var hostPathVolumes []string
	for _, v := range psList(spec["volumes"]) {
		if _, ok := psMap(v)["hostPath"]; ok {
			name, _ := psMap(v)["name"].(string)
			hostPathVolumes = append(hostPathVolumes, name)
		}
	}
	if hostPathVolumes != nil && !restricted { // restricted lists them with the other volume types
		word := "volume"
		if len(hostPathVolumes) > 1 {
			word = "volumes"
		}
		fail("hostPathVolumes", "hostPath volumes", word+" "+psQuoted(hostPathVolumes))
	}
	var hostPorts []string
	for _, c := range containers {
		for _, p := range psList(c.c["ports"]) {
			if hp, ok := psMap(p)["hostPort"]; ok && fmt.Sprint(hp) != "0" {
				hostPorts = append(hostPorts, fmt.Sprintf("container %q uses hostPort %v", c.name, hp))
			}
		}
	}
	if hostPorts != nil {
		fail("hostPorts", "hostPort", strings.Join(hostPorts, ", "))
	}
	if !restricted { // restricted asks for more of the same fields
		var unconfined []string
		if psMap(podSC["seccompProfile"])["type"] == "Unconfined" {
			unconfined = append(unconfined, `pod must not set securityContext.seccompProfile.type to "Unconfined"`)
		}
		if names := which(func(c psContainer) bool { return psMap(c.sc["seccompProfile"])["type"] == "Unconfined" }); names != nil {
			unconfined = append(unconfined, psWho(names)+` must not set securityContext.seccompProfile.type to "Unconfined"`)
		}
		if unconfined != nil {
			fail("seccompProfile_baseline", "seccompProfile", strings.Join(unconfined, "; "))
		}
	}
	if names := which(func(c psContainer) bool {
		pm, ok := c.sc["procMount"].(string)
		return ok && pm != "Default"
	}); names != nil {
		fail("procMount", "procMount", psWho(names)+" must not set securityContext.procMount")
	}
	var sysctls []string
	for _, sc := range psList(podSC["sysctls"]) {
		if n, _ := psMap(sc)["name"].(string); !psSafeSysctls[n] {
			sysctls = append(sysctls, n)
		}
	}
	if sysctls != nil {
		fail("sysctls", "forbidden sysctls", strings.Join(sysctls, ", "))
	}

	if restricted {
		restrictedFailures(spec, podSC, which, fail)
	}
	sort.SliceStable(failures, func(i, j int) bool { return failures[i].id < failures[j].id })
	texts := make([]string, len(failures))
	for i, f := range failures {
		texts[i] = f.text
	}
	return texts
}

// restrictedFailures adds the failures of the checks the restricted profile adds to baseline.
func restrictedFailures(spec, podSC map[string]interface{}, which func(func(psContainer) bool) []string,
	fail func(id, check, detail string)) {
	var restrictedVolumes []string
	for _, v := range psList(spec["volumes"]) {
		for k := range psMap(v) {
			if k != "name" && !psRestrictedVolumes[k] {
				name, _ := psMap(v)["name"].(string)
				restrictedVolumes = append(restrictedVolumes, fmt.Sprintf("volume %q uses restricted volume type %q", name, k))
			}
		}
	}
	if restrictedVolumes != nil {
		fail("restrictedVolumes", "restricted volume types", strings.Join(restrictedVolumes, ", "))
	}
	// Windows pods are exempt from the Linux-only settings.
	if psMap(spec["os"])["name"] != "windows" {
		if names := which(func(c psContainer) bool { return !psSet(c.sc, "allowPrivilegeEscalation", false) }); names != nil {
			fail("allowPrivilegeEscalation", "allowPrivilegeEscalation != false", psWho(names)+" must set securityContext.allowPrivilegeEscalation=false")
		}
		var capDetails []string
		if names := which(func(c psContainer) bool {
			for _, d := range psList(psMap(c.sc["capabilities"])["drop"]) {
				if d == "ALL" {
					return false
				}
			}
			return true
		}); names != nil {
			capDetails = append(capDetails, psWho(names)+` must set securityContext.capabilities.drop=["ALL"]`)
		}
		beyond := map[string]bool{}
		names := which(func(c psContainer) bool {
			hit := false
			for _, cap := range psList(psMap(c.sc["capabilities"])["add"]) {
				if s, _ := cap.(string); s != "NET_BIND_SERVICE" {
					beyond[s] = true
					hit = true
				}
			}
			return hit
		})
		if names != nil {
			capDetails = append(capDetails, psWho(names)+" must not include "+psQuoted(sortedKeys(beyond))+
				" in securityContext.capabilities.add")
		}
		if capDetails != nil {
			fail("capabilities_restricted", "unrestricted capabilities", strings.Join(capDetails, "; "))
		}
	}
	// A pod-level true covers the containers that leave it unset.
	podNonRoot, podNonRootSet := podSC["runAsNonRoot"].(bool)
	var nonRootDetails []string
	if podNonRootSet && !podNonRoot {
		nonRootDetails = append(nonRootDetails, "pod must not set securityContext.runAsNonRoot=false")
	}
	if names := which(func(c psContainer) bool { return psSet(c.sc, "runAsNonRoot", false) }); names != nil {
		nonRootDetails = append(nonRootDetails, psWho(names)+" must not set securityContext.runAsNonRoot=false")
	}
	if !podNonRootSet {
		if names := which(func(c psContainer) bool { _, set := c.sc["runAsNonRoot"]; return !set }); names != nil {
			nonRootDetails = append(nonRootDetails, "pod or "+psWho(names)+" must set securityContext.runAsNonRoot=true")
		}
	}
	if nonRootDetails != nil {
		fail("runAsNonRoot", "runAsNonRoot != true", strings.Join(nonRootDetails, "; "))
	}
	var rootUser []string
	if fmt.Sprint(podSC["runAsUser"]) == "0" {
		rootUser = append(rootUser, "pod must not set runAsUser=0")
	}
	if names := which(func(c psContainer) bool { return fmt.Sprint(c.sc["runAsUser"]) == "0" }); names != nil {
		rootUser = append(rootUser, psWho(names)+" must not set runAsUser=0")
	}
	if rootUser != nil {
		fail("runAsUser", "runAsUser=0", strings.Join(rootUser, "; "))
	}
	if psMap(spec["os"])["name"] != "windows" {
		// A valid pod-level profile covers the containers that set none.
		allowed := func(t interface{}) bool { return t == "RuntimeDefault" || t == "Localhost" }
		podType, podSet := psMap(podSC["seccompProfile"])["type"]
		var details []string
		if podSet && !allowed(podType) {
			details = append(details, fmt.Sprintf("pod must not set securityContext.seccompProfile.type to %q", fmt.Sprint(podType)))
		}
		if names := which(func(c psContainer) bool {
			t, set := psMap(c.sc["seccompProfile"])["type"]
			return set && !allowed(t)
		}); names != nil {
			details = append(details, psWho(names)+` must not set securityContext.seccompProfile.type to a value other than "RuntimeDefault" or "Localhost"`)
		}
		if !podSet {
			if names := which(func(c psContainer) bool { _, set := psMap(c.sc["seccompProfile"])["type"]; return !set }); names != nil {
				details = append(details, "pod or "+psWho(names)+
					` must set securityContext.seccompProfile.type to "RuntimeDefault" or "Localhost"`)
			}
		}
		if details != nil {
			fail("seccompProfile_restricted", "seccompProfile", strings.Join(details, "; "))
		}
	}
}

func sortedKeys(m map[string]bool) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}
