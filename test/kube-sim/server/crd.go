package main

import (
	"fmt"
	"strings"
)

// crdResources reads the served kinds out of a CustomResourceDefinition, answering the real
// server's Invalid error for the mistakes that would make it unusable.
func crdResources(o object) ([]*resourceInfo, *apiError) {
	name := metaString(o, "name")
	spec, _ := o["spec"].(map[string]interface{})
	var errs []fieldError
	group, _ := spec["group"].(string)
	names, _ := spec["names"].(map[string]interface{})
	plural, _ := names["plural"].(string)
	singular, _ := names["singular"].(string)
	kind, _ := names["kind"].(string)
	listKind, _ := names["listKind"].(string)
	scope, _ := spec["scope"].(string)
	if group == "" {
		errs = append(errs, fieldError{Field: "spec.group", Type: "FieldValueRequired"})
	}
	if plural == "" {
		errs = append(errs, fieldError{Field: "spec.names.plural", Type: "FieldValueRequired"})
	}
	if kind == "" {
		errs = append(errs, fieldError{Field: "spec.names.kind", Type: "FieldValueRequired"})
	}
	if scope != "Namespaced" && scope != "Cluster" {
		errs = append(errs, fieldError{Field: "spec.scope", Value: scope, Detail: "must be 'Cluster' or 'Namespaced'"})
	}
	if plural != "" && group != "" && name != plural+"."+group {
		errs = append(errs, fieldError{Field: "metadata.name", Value: name, Detail: "must be spec.names.plural+\".\"+spec.group"})
	}
	versions, _ := spec["versions"].([]interface{})
	if len(versions) == 0 {
		errs = append(errs, fieldError{Field: "spec.versions", Type: "FieldValueRequired"})
	}
	if singular == "" {
		singular = strings.ToLower(kind)
	}
	if listKind == "" {
		listKind = kind + "List"
	}
	var shortNames, categories []string
	for _, x := range asList(names["shortNames"]) {
		if s, ok := x.(string); ok {
			shortNames = append(shortNames, s)
		}
	}
	for _, x := range asList(names["categories"]) {
		if s, ok := x.(string); ok {
			categories = append(categories, s)
		}
	}
	var out []*resourceInfo
	storage := 0
	for i, v := range versions {
		vm, _ := v.(map[string]interface{})
		vn, _ := vm["name"].(string)
		if vn == "" {
			errs = append(errs, fieldError{Field: fmt.Sprintf("spec.versions[%d].name", i), Type: "FieldValueRequired"})
			continue
		}
		if st, _ := vm["storage"].(bool); st {
			storage++
		}
		if served, _ := vm["served"].(bool); !served {
			continue
		}
		sub, _ := vm["subresources"].(map[string]interface{})
		_, hasStatus := sub["status"]
		out = append(out, &resourceInfo{Group: group, Version: vn, Plural: plural, Singular: singular, Kind: kind, ListKind: listKind,
			ShortNames: shortNames, Categories: categories, Namespaced: scope == "Namespaced", Status: hasStatus,
			Verbs: allVerbs, Fields: baseFields()})
	}
	if len(versions) > 0 && storage != 1 {
		errs = append(errs, fieldError{Field: "spec.versions", Value: versions, Detail: "must have exactly one version marked as storage version"})
	}
	if len(errs) > 0 {
		return nil, errInvalid("apiextensions.k8s.io", "CustomResourceDefinition", name, errs)
	}
	return out, nil
}

func asList(v interface{}) []interface{} {
	l, _ := v.([]interface{})
	return l
}

func crdStatus(o object) map[string]interface{} {
	spec, _ := o["spec"].(map[string]interface{})
	var stored []interface{}
	for _, v := range asList(spec["versions"]) {
		vm, _ := v.(map[string]interface{})
		if st, _ := vm["storage"].(bool); st {
			stored = append(stored, vm["name"])
		}
	}
	if old, ok := o["status"].(map[string]interface{}); ok {
		for _, v := range asList(old["storedVersions"]) {
			found := false
			for _, s := range stored {
				if s == v {
					found = true
				}
			}
			if !found {
				stored = append([]interface{}{v}, stored...)
			}
		}
	}
	now := nowTimestamp()
	return map[string]interface{}{
		"acceptedNames": deepCopyJSON(spec["names"]),
		"conditions": []interface{}{
			map[string]interface{}{"type": "NamesAccepted", "status": "True", "reason": "NoConflicts", "message": "no conflicts found", "lastTransitionTime": now},
			map[string]interface{}{"type": "Established", "status": "True", "reason": "InitialNamesAccepted", "message": "the initial names have been accepted", "lastTransitionTime": now},
		},
		"storedVersions": stored,
	}
}

func (s *sim) registerCRD(o object) {
	infos, aerr := crdResources(o)
	if aerr != nil {
		return
	}
	name := metaString(o, "name")
	var oldKeys []string
	s.reg.mu.RLock()
	for _, ri := range s.reg.resources {
		if ri.fromCRD == name {
			oldKeys = append(oldKeys, ri.storeKey())
		}
	}
	s.reg.mu.RUnlock()
	s.reg.setCRD(name, infos)
	// A CRD whose group or plural changed leaves its old objects unreachable: drop them.
	for _, k := range oldKeys {
		still := false
		for _, ri := range infos {
			if ri.storeKey() == k {
				still = true
			}
		}
		if !still {
			s.store.dropAll(k)
		}
	}
}

func (s *sim) unregisterCRD(o object) {
	name := metaString(o, "name")
	var keys []string
	s.reg.mu.RLock()
	for _, ri := range s.reg.resources {
		if ri.fromCRD == name {
			keys = append(keys, ri.storeKey())
		}
	}
	s.reg.mu.RUnlock()
	s.reg.setCRD(name, nil)
	for _, k := range keys {
		s.store.dropAll(k)
	}
}
