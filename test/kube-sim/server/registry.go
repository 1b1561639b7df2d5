package main

import (
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
)

// resourceInfo describes one served resource of one group version.
type resourceInfo struct {
	Group, Version string
	Plural         string
	Singular       string
	Kind, ListKind string
	ShortNames     []string
	Categories     []string
	Namespaced     bool
	Status         bool // has a status subresource
	Log            bool // pods/log
	Verbs          []string
	Fields         map[string]bool // supported field selector labels
	fromCRD        string          // the CRD name that declared it, for custom kinds
}

func (r *resourceInfo) gr() groupResource { return groupResource{r.Group, r.Plural} }

func (r *resourceInfo) apiVersion() string {
	if r.Group == "" {
		return r.Version
	}
	return r.Group + "/" + r.Version
}

// storeKey identifies the resource across versions: objects of all versions of a group share one
// store.
func (r *resourceInfo) storeKey() string { return r.Group + "/" + r.Plural }

var allVerbs = []string{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}

func baseFields() map[string]bool {
	return map[string]bool{"metadata.name": true, "metadata.namespace": true}
}

func withFields(extra ...string) map[string]bool {
	m := baseFields()
	for _, f := range extra {
		m[f] = true
	}
	return m
}

type registry struct {
	mu        sync.RWMutex
	resources map[string]*resourceInfo // group/version/plural
	groupPrio []string                 // order of groups in /apis
}

func newRegistry() *registry {
	r := &registry{resources: map[string]*resourceInfo{}}
	add := func(ri *resourceInfo) {
		if ri.Verbs == nil {
			ri.Verbs = allVerbs
		}
		if ri.Fields == nil {
			ri.Fields = baseFields()
		}
		if ri.ListKind == "" {
			ri.ListKind = ri.Kind + "List"
		}
		r.resources[ri.Group+"/"+ri.Version+"/"+ri.Plural] = ri
	}
	add(&resourceInfo{Version: "v1", Plural: "pods", Singular: "pod", Kind: "Pod", ShortNames: []string{"po"}, Categories: []string{"all"},
		Namespaced: true, Status: true, Log: true,
		Fields: withFields("spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
			"spec.hostNetwork", "status.phase", "status.podIP", "status.podIPs", "status.nominatedNodeName")})
	add(&resourceInfo{Version: "v1", Plural: "namespaces", Singular: "namespace", Kind: "Namespace", ShortNames: []string{"ns"},
		Status: true, Verbs: []string{"create", "delete", "get", "list", "patch", "update", "watch"}, Fields: withFields("status.phase")})
	add(&resourceInfo{Version: "v1", Plural: "configmaps", Singular: "configmap", Kind: "ConfigMap", ShortNames: []string{"cm"}, Namespaced: true})
	add(&resourceInfo{Version: "v1", Plural: "secrets", Singular: "secret", Kind: "Secret", Namespaced: true, Fields: withFields("type")})
	add(&resourceInfo{Version: "v1", Plural: "serviceaccounts", Singular: "serviceaccount", Kind: "ServiceAccount", ShortNames: []string{"sa"}, Namespaced: true})
	add(&resourceInfo{Version: "v1", Plural: "services", Singular: "service", Kind: "Service", ShortNames: []string{"svc"}, Categories: []string{"all"},
		Namespaced: true, Status: true, Verbs: []string{"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}})
	add(&resourceInfo{Version: "v1", Plural: "events", Singular: "event", Kind: "Event", ShortNames: []string{"ev"}, Namespaced: true,
		Fields: withFields("involvedObject.kind", "involvedObject.namespace", "involvedObject.name", "involvedObject.uid",
			"involvedObject.apiVersion", "involvedObject.resourceVersion", "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type")})
	add(&resourceInfo{Group: "apps", Version: "v1", Plural: "deployments", Singular: "deployment", Kind: "Deployment", ShortNames: []string{"deploy"},
		Categories: []string{"all"}, Namespaced: true, Status: true})
	add(&resourceInfo{Group: "batch", Version: "v1", Plural: "jobs", Singular: "job", Kind: "Job",
		Categories: []string{"all"}, Namespaced: true, Status: true})
	add(&resourceInfo{Group: "rbac.authorization.k8s.io", Version: "v1", Plural: "roles", Singular: "role", Kind: "Role", Namespaced: true})
	add(&resourceInfo{Group: "rbac.authorization.k8s.io", Version: "v1", Plural: "rolebindings", Singular: "rolebinding", Kind: "RoleBinding", Namespaced: true})
	add(&resourceInfo{Group: "apiextensions.k8s.io", Version: "v1", Plural: "customresourcedefinitions", Singular: "customresourcedefinition",
		Kind: "CustomResourceDefinition", ShortNames: []string{"crd", "crds"}, Categories: []string{"api-extensions"}, Status: true})
	r.groupPrio = []string{"apps", "batch", "rbac.authorization.k8s.io", "apiextensions.k8s.io"}
	return r
}

func (r *registry) lookup(group, version, plural string) *resourceInfo {
	r.mu.RLock()
	defer r.mu.RUnlock()
	return r.resources[group+"/"+version+"/"+plural]
}

// byKind finds the resource serving a kind in a group version (for objects given whole).
func (r *registry) byKind(apiVersion, kind string) *resourceInfo {
	group, version := splitAPIVersion(apiVersion)
	r.mu.RLock()
	defer r.mu.RUnlock()
	for _, ri := range r.resources {
		if ri.Group == group && ri.Version == version && ri.Kind == kind {
			return ri
		}
	}
	return nil
}

// versionsOf lists the served versions of one group, preferred first.
func (r *registry) versionsOf(group string) []string {
	r.mu.RLock()
	defer r.mu.RUnlock()
	seen := map[string]bool{}
	var vs []string
	for _, ri := range r.resources {
		if ri.Group == group && !seen[ri.Version] {
			seen[ri.Version] = true
			vs = append(vs, ri.Version)
		}
	}
	sort.Slice(vs, func(i, j int) bool { return versionLess(vs[j], vs[i]) })
	return vs
}

func (r *registry) groups() []string {
	r.mu.RLock()
	seen := map[string]bool{}
	var custom []string
	for _, ri := range r.resources {
		if ri.Group != "" && !seen[ri.Group] {
			seen[ri.Group] = true
			known := false
			for _, g := range r.groupPrio {
				if g == ri.Group {
					known = true
				}
			}
			if !known {
				custom = append(custom, ri.Group)
			}
		}
	}
	r.mu.RUnlock()
	sort.Strings(custom)
	var out []string
	for _, g := range r.groupPrio {
		if seen[g] {
			out = append(out, g)
		}
	}
	return append(out, custom...)
}

func (r *registry) resourcesOf(group, version string) []*resourceInfo {
	r.mu.RLock()
	defer r.mu.RUnlock()
	var out []*resourceInfo
	for _, ri := range r.resources {
		if ri.Group == group && ri.Version == version {
			out = append(out, ri)
		}
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Plural < out[j].Plural })
	return out
}

// all resources of every version that share a store key (to drop a CRD's kind whole).
func (r *registry) setCRD(crdName string, infos []*resourceInfo) {
	r.mu.Lock()
	defer r.mu.Unlock()
	for k, ri := range r.resources {
		if ri.fromCRD == crdName {
			delete(r.resources, k)
		}
	}
	for _, ri := range infos {
		ri.fromCRD = crdName
		r.resources[ri.Group+"/"+ri.Version+"/"+ri.Plural] = ri
	}
}

func splitAPIVersion(av string) (string, string) {
	if i := strings.LastIndexByte(av, '/'); i >= 0 {
		return av[:i], av[i+1:]
	}
	return "", av
}

var kubeVersionRE = regexp.MustCompile(`^v(\d+)(?:(alpha|beta)(\d+))?$`)

// versionLess orders versions by the Kubernetes priority: GA > beta > alpha, higher numbers first
// within each; non-conforming versions last, alphabetically.
func versionLess(a, b string) bool {
	rank := func(v string) (int, int, int, bool) {
		m := kubeVersionRE.FindStringSubmatch(v)
		if m == nil {
			return 0, 0, 0, false
		}
		major, _ := strconv.Atoi(m[1])
		level := 3
		minor := 0
		switch m[2] {
		case "alpha":
			level = 1
		case "beta":
			level = 2
		}
		if m[3] != "" {
			minor, _ = strconv.Atoi(m[3])
		}
		return level, major, minor, true
	}
	la, ma, na, oka := rank(a)
	lb, mb, nb, okb := rank(b)
	if oka != okb {
		return !oka
	}
	if !oka {
		return a > b
	}
	if la != lb {
		return la < lb
	}
	if ma != mb {
		return ma < mb
	}
	return na < nb
}

// Discovery documents.

func (ri *resourceInfo) discoveryEntries() []interface{} {
	main := map[string]interface{}{
		"name": ri.Plural, "singularName": ri.Singular, "namespaced": ri.Namespaced, "kind": ri.Kind, "verbs": ri.Verbs,
	}
	if len(ri.ShortNames) > 0 {
		main["shortNames"] = ri.ShortNames
	}
	if len(ri.Categories) > 0 {
		main["categories"] = ri.Categories
	}
	out := []interface{}{main}
	if ri.Log {
		out = append(out, map[string]interface{}{"name": ri.Plural + "/log", "singularName": "", "namespaced": ri.Namespaced, "kind": "Pod", "verbs": []string{"get"}})
	}
	if ri.Status {
		out = append(out, map[string]interface{}{"name": ri.Plural + "/status", "singularName": "", "namespaced": ri.Namespaced, "kind": ri.Kind, "verbs": []string{"get", "patch", "update"}})
	}
	return out
}

func (r *registry) resourceList(group, version string) map[string]interface{} {
	var res []interface{}
	for _, ri := range r.resourcesOf(group, version) {
		res = append(res, ri.discoveryEntries()...)
	}
	if res == nil {
		return nil
	}
	gv := version
	if group != "" {
		gv = group + "/" + version
	}
	return map[string]interface{}{"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv, "resources": res}
}

func (r *registry) apiGroup(group string) map[string]interface{} {
	vs := r.versionsOf(group)
	if len(vs) == 0 {
		return nil
	}
	var versions []interface{}
	for _, v := range vs {
		versions = append(versions, map[string]interface{}{"groupVersion": group + "/" + v, "version": v})
	}
	return map[string]interface{}{"kind": "APIGroup", "apiVersion": "v1", "name": group, "versions": versions, "preferredVersion": versions[0]}
}

func (r *registry) apiGroupList() map[string]interface{} {
	groups := []interface{}{}
	for _, g := range r.groups() {
		ag := r.apiGroup(g)
		delete(ag, "kind")
		delete(ag, "apiVersion")
		groups = append(groups, ag)
	}
	return map[string]interface{}{"kind": "APIGroupList", "apiVersion": "v1", "groups": groups}
}
