package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"reflect"
	"strconv"
	"strings"
)

// decodeJSON decodes with numbers kept as json.Number, so integers survive a round trip unchanged.
func decodeJSON(b []byte) (interface{}, error) {
	d := json.NewDecoder(bytes.NewReader(b))
	d.UseNumber()
	var v interface{}
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	if d.More() {
		return nil, fmt.Errorf("invalid character after top-level value")
	}
	var extra interface{}
	if err := d.Decode(&extra); err == nil {
		return nil, fmt.Errorf("invalid character after top-level value")
	}
	return v, nil
}

func deepCopyJSON(v interface{}) interface{} {
	switch t := v.(type) {
	case map[string]interface{}:
		m := make(map[string]interface{}, len(t))
		for k, x := range t {
			m[k] = deepCopyJSON(x)
		}
		return m
	case []interface{}:
		l := make([]interface{}, len(t))
		for i, x := range t {
			l[i] = deepCopyJSON(x)
		}
		return l
	}
	return v
}

// mergePatch applies an RFC 7386 JSON merge patch.
func mergePatch(target, patch interface{}) interface{} {
	pm, ok := patch.(map[string]interface{})
	if !ok {
		return deepCopyJSON(patch)
	}
	tm, ok := target.(map[string]interface{})
	if !ok {
		tm = map[string]interface{}{}
	} else {
		tm = deepCopyJSON(tm).(map[string]interface{})
	}
	for k, v := range pm {
		if v == nil {
			delete(tm, k)
			continue
		}
		tm[k] = mergePatch(tm[k], v)
	}
	return tm
}

// stripDirectives removes the strategic-merge directives ($patch, $setElementOrder/..,
// $retainKeys, $deleteFromPrimitiveList/..) so the rest can be applied as a merge patch.
// A map carrying "$patch": "replace" replaces its target; "$patch": "delete" removes it.
func strategicToMerge(target, patch interface{}) interface{} {
	pm, ok := patch.(map[string]interface{})
	if !ok {
		return deepCopyJSON(patch)
	}
	if d, ok := pm["$patch"].(string); ok {
		switch d {
		case "replace":
			out := map[string]interface{}{}
			for k, v := range pm {
				if !strings.HasPrefix(k, "$") {
					out[k] = deepCopyJSON(v)
				}
			}
			return out
		case "delete":
			return nil
		}
	}
	tm, ok := target.(map[string]interface{})
	if !ok {
		tm = map[string]interface{}{}
	} else {
		tm = deepCopyJSON(tm).(map[string]interface{})
	}
	for k, v := range pm {
		if strings.HasPrefix(k, "$") {
			continue
		}
		if v == nil {
			delete(tm, k)
			continue
		}
		nv := strategicToMerge(tm[k], v)
		if nv == nil {
			delete(tm, k)
		} else {
			tm[k] = nv
		}
	}
	return tm
}

// JSON patch (RFC 6902).

type jsonPatchOp struct {
	Op    string
	Path  string
	From  string
	Value interface{}
	has   bool
}

// jsonPatchDecodeError marks a patch that is not a well-formed operation list (400), as opposed
// to one that fails while being applied (422).
type jsonPatchDecodeError struct{ error }

func decodeJSONPatch(b []byte) ([]jsonPatchOp, error) {
	v, err := decodeJSON(b)
	if err != nil {
		return nil, jsonPatchDecodeError{err}
	}
	list, ok := v.([]interface{})
	if !ok {
		return nil, jsonPatchDecodeError{fmt.Errorf("json: cannot unmarshal object into Go value of type jsonpatch.Patch")}
	}
	var ops []jsonPatchOp
	for _, x := range list {
		m, ok := x.(map[string]interface{})
		if !ok {
			return nil, jsonPatchDecodeError{fmt.Errorf("json: cannot unmarshal into Go value of type jsonpatch.Operation")}
		}
		var op jsonPatchOp
		op.Op, _ = m["op"].(string)
		op.Path, _ = m["path"].(string)
		op.From, _ = m["from"].(string)
		op.Value, op.has = m["value"]
		ops = append(ops, op)
	}
	return ops, nil
}

func parsePointer(p string) ([]string, error) {
	if p == "" {
		return nil, nil
	}
	if !strings.HasPrefix(p, "/") {
		return nil, fmt.Errorf("invalid JSON pointer %q", p)
	}
	parts := strings.Split(p[1:], "/")
	for i, s := range parts {
		s = strings.ReplaceAll(s, "~1", "/")
		parts[i] = strings.ReplaceAll(s, "~0", "~")
	}
	return parts, nil
}

// pointerParent walks to the container of the last segment.
func pointerGet(doc interface{}, parts []string) (interface{}, error) {
	cur := doc
	for _, p := range parts {
		switch c := cur.(type) {
		case map[string]interface{}:
			v, ok := c[p]
			if !ok {
				return nil, fmt.Errorf("missing value")
			}
			cur = v
		case []interface{}:
			i, err := strconv.Atoi(p)
			if err != nil || i < 0 || i >= len(c) {
				return nil, fmt.Errorf("invalid index %q", p)
			}
			cur = c[i]
		default:
			return nil, fmt.Errorf("missing value")
		}
	}
	return cur, nil
}

// pointerSet rebuilds the path with fn applied to the parent container and last key.
func pointerUpdate(doc interface{}, parts []string, fn func(parent interface{}, key string) (interface{}, error)) (interface{}, error) {
	if len(parts) == 0 {
		return fn(nil, "")
	}
	var rec func(cur interface{}, i int) (interface{}, error)
	rec = func(cur interface{}, i int) (interface{}, error) {
		if i == len(parts)-1 {
			return fn(cur, parts[i])
		}
		switch c := cur.(type) {
		case map[string]interface{}:
			child, ok := c[parts[i]]
			if !ok {
				return nil, fmt.Errorf("doc is missing path: %q", "/"+strings.Join(parts, "/"))
			}
			n, err := rec(child, i+1)
			if err != nil {
				return nil, err
			}
			c[parts[i]] = n
			return c, nil
		case []interface{}:
			idx, err := strconv.Atoi(parts[i])
			if err != nil || idx < 0 || idx >= len(c) {
				return nil, fmt.Errorf("doc is missing path: %q", "/"+strings.Join(parts, "/"))
			}
			n, err := rec(c[idx], i+1)
			if err != nil {
				return nil, err
			}
			c[idx] = n
			return c, nil
		}
		return nil, fmt.Errorf("doc is missing path: %q", "/"+strings.Join(parts, "/"))
	}
	return rec(doc, 0)
}

func jsonAdd(doc interface{}, parts []string, value interface{}) (interface{}, error) {
	return pointerUpdate(doc, parts, func(parent interface{}, key string) (interface{}, error) {
		if parent == nil && key == "" {
			return value, nil
		}
		switch c := parent.(type) {
		case map[string]interface{}:
			c[key] = value
			return c, nil
		case []interface{}:
			if key == "-" {
				return append(c, value), nil
			}
			i, err := strconv.Atoi(key)
			if err != nil || i < 0 || i > len(c) {
				return nil, fmt.Errorf("add operation does not apply: index out of range")
			}
			c = append(c, nil)
			copy(c[i+1:], c[i:])
			c[i] = value
			return c, nil
		}
		return nil, fmt.Errorf("add operation does not apply: doc is missing path")
	})
}

func jsonRemove(doc interface{}, parts []string) (interface{}, error) {
	if len(parts) == 0 {
		return nil, fmt.Errorf("remove operation does not apply: cannot remove the whole document")
	}
	return pointerUpdate(doc, parts, func(parent interface{}, key string) (interface{}, error) {
		switch c := parent.(type) {
		case map[string]interface{}:
			if _, ok := c[key]; !ok {
				return nil, fmt.Errorf("remove operation does not apply: doc is missing key: %s", "/"+strings.Join(parts, "/"))
			}
			delete(c, key)
			return c, nil
		case []interface{}:
			i, err := strconv.Atoi(key)
			if err != nil || i < 0 || i >= len(c) {
				return nil, fmt.Errorf("remove operation does not apply: index out of range")
			}
			return append(c[:i:i], c[i+1:]...), nil
		}
		return nil, fmt.Errorf("remove operation does not apply: doc is missing path")
	})
}

func applyJSONPatch(doc interface{}, ops []jsonPatchOp) (interface{}, error) {
	doc = deepCopyJSON(doc)
	for _, op := range ops {
		parts, err := parsePointer(op.Path)
		if err != nil {
			return nil, err
		}
		switch op.Op {
		case "add":
			if !op.has {
				return nil, fmt.Errorf("add operation does not apply: missing value")
			}
			doc, err = jsonAdd(doc, parts, deepCopyJSON(op.Value))
		case "remove":
			doc, err = jsonRemove(doc, parts)
		case "replace":
			if !op.has {
				return nil, fmt.Errorf("replace operation does not apply: missing value")
			}
			if _, gerr := pointerGet(doc, parts); gerr != nil {
				return nil, fmt.Errorf("replace operation does not apply: doc is missing key: %s", op.Path)
			}
			if doc, err = jsonRemove(doc, parts); err == nil || len(parts) == 0 {
				doc, err = jsonAdd(doc, parts, deepCopyJSON(op.Value))
			}
		case "move", "copy":
			fparts, ferr := parsePointer(op.From)
			if ferr != nil {
				return nil, ferr
			}
			v, gerr := pointerGet(doc, fparts)
			if gerr != nil {
				return nil, fmt.Errorf("%s operation does not apply: doc is missing from path: %s", op.Op, op.From)
			}
			v = deepCopyJSON(v)
			if op.Op == "move" {
				if doc, err = jsonRemove(doc, fparts); err != nil {
					return nil, err
				}
			}
			doc, err = jsonAdd(doc, parts, v)
		case "test":
			v, gerr := pointerGet(doc, parts)
			if gerr != nil || !jsonEqual(v, op.Value) {
				return nil, fmt.Errorf("testing value %s failed: test failed", op.Path)
			}
		default:
			return nil, fmt.Errorf("Unexpected kind: %s", op.Op)
		}
		if err != nil {
			return nil, err
		}
	}
	return doc, nil
}

// jsonEqual compares decoded JSON values, numbers by their numeric value.
func jsonEqual(a, b interface{}) bool {
	na, aok := a.(json.Number)
	nb, bok := b.(json.Number)
	if aok && bok {
		if na == nb {
			return true
		}
		fa, e1 := na.Float64()
		fb, e2 := nb.Float64()
		return e1 == nil && e2 == nil && fa == fb
	}
	switch x := a.(type) {
	case map[string]interface{}:
		y, ok := b.(map[string]interface{})
		if !ok || len(x) != len(y) {
			return false
		}
		for k, v := range x {
			w, ok := y[k]
			if !ok || !jsonEqual(v, w) {
				return false
			}
		}
		return true
	case []interface{}:
		y, ok := b.([]interface{})
		if !ok || len(x) != len(y) {
			return false
		}
		for i := range x {
			if !jsonEqual(x[i], y[i]) {
				return false
			}
		}
		return true
	}
	return reflect.DeepEqual(a, b)
}
