package main

import (
	"crypto/sha512"
	"encoding/hex"
	"encoding/json"
	"net/http"
	"strings"
)

// A minimal OpenAPI v3 surface: per group version, one PATCH operation per resource that
// declares the fieldValidation parameter. kubectl reads exactly this to decide that the server
// validates fields itself; it carries no schemas, so clients fall back to their own type data.

func gvPath(group, version string) string {
	if group == "" {
		return "api/" + version
	}
	return "apis/" + group + "/" + version
}

func (s *sim) openAPIDoc(group, version string) []byte {
	paths := map[string]interface{}{}
	for _, ri := range s.reg.resourcesOf(group, version) {
		p := "/" + gvPath(group, version) + "/"
		if ri.Namespaced {
			p += "namespaces/{namespace}/"
		}
		p += ri.Plural + "/{name}"
		gvk := map[string]string{"group": group, "version": version, "kind": ri.Kind}
		params := []interface{}{
			map[string]interface{}{"name": "dryRun", "in": "query", "schema": map[string]string{"type": "string"}},
			map[string]interface{}{"name": "fieldManager", "in": "query", "schema": map[string]string{"type": "string"}},
			map[string]interface{}{"name": "fieldValidation", "in": "query", "schema": map[string]string{"type": "string"}},
			map[string]interface{}{"name": "force", "in": "query", "schema": map[string]string{"type": "boolean"}},
		}
		op := func(id string) map[string]interface{} {
			return map[string]interface{}{"operationId": id + ri.Kind, "x-kubernetes-group-version-kind": gvk,
				"x-kubernetes-action": id, "parameters": params,
				"responses": map[string]interface{}{"200": map[string]interface{}{"description": "OK"}}}
		}
		paths[p] = map[string]interface{}{"patch": op("patch"), "put": op("put")}
	}
	doc := map[string]interface{}{"openapi": "3.0.0", "info": map[string]string{"title": "Kubernetes", "version": "v1.32.0"},
		"paths": paths, "components": map[string]interface{}{"schemas": map[string]interface{}{}}}
	b, _ := json.Marshal(doc)
	return b
}

func (s *sim) serveOpenAPI(w http.ResponseWriter, r *http.Request) {
	rest := strings.Trim(strings.TrimPrefix(r.URL.Path, "/openapi/v3"), "/")
	if rest == "" {
		paths := map[string]interface{}{}
		add := func(group, version string) {
			sum := sha512.Sum512(s.openAPIDoc(group, version))
			p := gvPath(group, version)
			paths[p] = map[string]string{"serverRelativeURL": "/openapi/v3/" + p + "?hash=" + strings.ToUpper(hex.EncodeToString(sum[:]))}
		}
		add("", "v1")
		for _, g := range s.reg.groups() {
			for _, v := range s.reg.versionsOf(g) {
				add(g, v)
			}
		}
		writeJSON(w, 200, map[string]interface{}{"paths": paths})
		return
	}
	parts := strings.Split(rest, "/")
	var group, version string
	switch {
	case len(parts) == 2 && parts[0] == "api":
		version = parts[1]
	case len(parts) == 3 && parts[0] == "apis":
		group, version = parts[1], parts[2]
	default:
		writeAPIError(w, errPathNotFound())
		return
	}
	if len(s.reg.resourcesOf(group, version)) == 0 {
		writeAPIError(w, errPathNotFound())
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.Write(s.openAPIDoc(group, version))
}
