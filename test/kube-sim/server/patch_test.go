package main

import (
	"encoding/json"
	"testing"
)

func mustJSON(t *testing.T, s string) interface{} {
	t.Helper()
	v, err := decodeJSON([]byte(s))
	if err != nil {
		t.Fatalf("%s: %v", s, err)
	}
	return v
}

func asText(v interface{}) string {
	b, _ := json.Marshal(v)
	return string(b)
}

// The examples of RFC 7386, appendix A.
func TestMergePatch(t *testing.T) {
	cases := []struct{ target, patch, want string }{
		{`{"a":"b"}`, `{"a":"c"}`, `{"a":"c"}`},
		{`{"a":"b"}`, `{"b":"c"}`, `{"a":"b","b":"c"}`},
		{`{"a":"b"}`, `{"a":null}`, `{}`},
		{`{"a":"b","b":"c"}`, `{"a":null}`, `{"b":"c"}`},
		{`{"a":["b"]}`, `{"a":"c"}`, `{"a":"c"}`},
		{`{"a":"c"}`, `{"a":["b"]}`, `{"a":["b"]}`},
		{`{"a":{"b":"c"}}`, `{"a":{"b":"d","c":null}}`, `{"a":{"b":"d"}}`},
		{`{"a":[{"b":"c"}]}`, `{"a":[1]}`, `{"a":[1]}`},
		{`["a","b"]`, `["c","d"]`, `["c","d"]`},
		{`{"a":"b"}`, `["c"]`, `["c"]`},
		{`{"e":null}`, `{"a":1}`, `{"a":1,"e":null}`},
		{`[1,2]`, `{"a":"b","c":null}`, `{"a":"b"}`},
		{`{}`, `{"a":{"bb":{"ccc":null}}}`, `{"a":{"bb":{}}}`},
		{`{"n":12345678901234567890}`, `{"m":1}`, `{"m":1,"n":12345678901234567890}`},
	}
	for _, c := range cases {
		target := mustJSON(t, c.target)
		got := asText(mergePatch(target, mustJSON(t, c.patch)))
		if got != c.want {
			t.Errorf("merge %s with %s = %s, want %s", c.target, c.patch, got, c.want)
		}
		if asText(target) != asText(mustJSON(t, c.target)) {
			t.Errorf("merge changed its target %s", c.target)
		}
	}
}

func TestStrategicPatchAsMerge(t *testing.T) {
	cases := []struct{ target, patch, want string }{
		{`{"data":{"a":"1","b":"2"}}`, `{"data":{"a":"3","b":null}}`, `{"data":{"a":"3"}}`},
		{`{"spec":{"x":1}}`, `{"$setElementOrder/containers":[{"name":"c"}],"spec":{"y":2}}`, `{"spec":{"x":1,"y":2}}`},
		{`{"spec":{"x":1,"y":2}}`, `{"spec":{"$patch":"replace","z":3}}`, `{"spec":{"z":3}}`},
		{`{"spec":{"x":1},"k":1}`, `{"spec":{"$patch":"delete"}}`, `{"k":1}`},
		{`{"m":{"a":1}}`, `{"m":{"$retainKeys":["a"],"b":2}}`, `{"m":{"a":1,"b":2}}`},
	}
	for _, c := range cases {
		got := asText(strategicToMerge(mustJSON(t, c.target), mustJSON(t, c.patch)))
		if got != c.want {
			t.Errorf("strategic %s with %s = %s, want %s", c.target, c.patch, got, c.want)
		}
	}
}

func TestJSONPatch(t *testing.T) {
	doc := `{"a":{"b":[1,2,3]},"c":"x","t~/":1}`
	cases := []struct {
		patch, want string
		fails       bool
	}{
		{`[{"op":"add","path":"/d","value":4}]`, `{"a":{"b":[1,2,3]},"c":"x","d":4,"t~/":1}`, false},
		{`[{"op":"add","path":"/a/b/1","value":9}]`, `{"a":{"b":[1,9,2,3]},"c":"x","t~/":1}`, false},
		{`[{"op":"add","path":"/a/b/-","value":9}]`, `{"a":{"b":[1,2,3,9]},"c":"x","t~/":1}`, false},
		{`[{"op":"remove","path":"/a/b/0"}]`, `{"a":{"b":[2,3]},"c":"x","t~/":1}`, false},
		{`[{"op":"remove","path":"/t~0~1"}]`, `{"a":{"b":[1,2,3]},"c":"x"}`, false},
		{`[{"op":"replace","path":"/c","value":"y"}]`, `{"a":{"b":[1,2,3]},"c":"y","t~/":1}`, false},
		{`[{"op":"move","from":"/c","path":"/e"}]`, `{"a":{"b":[1,2,3]},"e":"x","t~/":1}`, false},
		{`[{"op":"copy","from":"/a/b","path":"/f"}]`, `{"a":{"b":[1,2,3]},"c":"x","f":[1,2,3],"t~/":1}`, false},
		{`[{"op":"test","path":"/c","value":"x"},{"op":"replace","path":"/c","value":"z"}]`, `{"a":{"b":[1,2,3]},"c":"z","t~/":1}`, false},
		{`[{"op":"test","path":"/a/b/0","value":1.0}]`, `{"a":{"b":[1,2,3]},"c":"x","t~/":1}`, false},
		{`[{"op":"test","path":"/c","value":"no"}]`, ``, true},
		{`[{"op":"remove","path":"/missing"}]`, ``, true},
		{`[{"op":"replace","path":"/missing","value":1}]`, ``, true},
		{`[{"op":"add","path":"/x/y","value":1}]`, ``, true},
		{`[{"op":"add","path":"/a/b/7","value":1}]`, ``, true},
		{`[{"op":"bogus","path":"/c"}]`, ``, true},
	}
	for _, c := range cases {
		ops, err := decodeJSONPatch([]byte(c.patch))
		if err != nil {
			t.Fatalf("%s: %v", c.patch, err)
		}
		got, err := applyJSONPatch(mustJSON(t, doc), ops)
		if c.fails {
			if err == nil {
				t.Errorf("%s: applied (%s), want a failure", c.patch, asText(got))
			}
			continue
		}
		if err != nil || asText(got) != c.want {
			t.Errorf("%s = %s, %v; want %s", c.patch, asText(got), err, c.want)
		}
	}
	if _, err := decodeJSONPatch([]byte(`{"op":"add"}`)); err == nil {
		t.Errorf("an object is not a JSON patch")
	}
}
