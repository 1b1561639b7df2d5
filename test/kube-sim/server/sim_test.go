package main

import (
	"bufio"
	"encoding/json"
	"io"
	"net/http"
	"net/http/httptest"
	"os"
	"strconv"
	"strings"
	"testing"
	"time"
)

// testSim is a simulator behind a plain-HTTP test server.
type testSim struct {
	*sim
	srv *httptest.Server
	t   *testing.T
}

func newTestSim(t *testing.T) *testSim {
	s := newSim(config{token: "tok", logHistoryBytes: 1 << 20, watchQueue: 1000, journalMax: 1000, journalBodyMax: 1 << 16, autoRunPods: true})
	ts := &testSim{sim: s, srv: httptest.NewServer(s), t: t}
	t.Cleanup(func() {
		s.store.closeAllWatches(nil)
		s.closeLogStreams()
		s.stopGenerators("")
		ts.srv.Close()
	})
	return ts
}

func (ts *testSim) req(method, path, body, ct string) *http.Response {
	ts.t.Helper()
	r, _ := http.NewRequest(method, ts.srv.URL+path, strings.NewReader(body))
	r.Header.Set("Authorization", "Bearer tok")
	if ct != "" {
		r.Header.Set("Content-Type", ct)
	}
	resp, err := http.DefaultClient.Do(r)
	if err != nil {
		ts.t.Fatalf("%s %s: %v", method, path, err)
	}
	return resp
}

// do answers the status code and the decoded JSON body.
func (ts *testSim) do(method, path, body, ct string) (int, map[string]interface{}) {
	ts.t.Helper()
	resp := ts.req(method, path, body, ct)
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	var m map[string]interface{}
	json.Unmarshal(b, &m)
	return resp.StatusCode, m
}

func (ts *testSim) mustDo(method, path, body, ct string, want int) map[string]interface{} {
	ts.t.Helper()
	code, m := ts.do(method, path, body, ct)
	if code != want {
		ts.t.Fatalf("%s %s: status %d (%v), want %d", method, path, code, m, want)
	}
	return m
}

func (ts *testSim) text(method, path, body string) (int, string) {
	ts.t.Helper()
	resp := ts.req(method, path, body, "application/json")
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(b)
}

type watchEvent struct {
	Type   string                 `json:"type"`
	Object map[string]interface{} `json:"object"`
}

// watchStream reads events as they arrive.
type watchStream struct {
	events chan watchEvent
	resp   *http.Response
}

func (ts *testSim) watch(path string) *watchStream {
	resp := ts.req("GET", path, "", "")
	if resp.StatusCode != 200 {
		ts.t.Fatalf("watch %s: %d", path, resp.StatusCode)
	}
	ws := &watchStream{events: make(chan watchEvent, 100), resp: resp}
	go func() {
		defer close(ws.events)
		sc := bufio.NewScanner(resp.Body)
		for sc.Scan() {
			var ev watchEvent
			if json.Unmarshal(sc.Bytes(), &ev) == nil {
				ws.events <- ev
			}
		}
	}()
	ts.t.Cleanup(func() { resp.Body.Close() })
	return ws
}

// next waits for the next event (a generous guard against a hang only).
func (ws *watchStream) next(t *testing.T) (watchEvent, bool) {
	t.Helper()
	select {
	case ev, ok := <-ws.events:
		return ev, ok
	case <-time.After(30 * time.Second):
		t.Fatalf("no watch event")
	}
	return watchEvent{}, false
}

func (ws *watchStream) expect(t *testing.T, typ, name string) watchEvent {
	t.Helper()
	ev, ok := ws.next(t)
	if !ok {
		t.Fatalf("stream ended, want %s %s", typ, name)
	}
	if ev.Type != typ || (name != "" && metaString(ev.Object, "name") != name) {
		t.Fatalf("event %s %s, want %s %s", ev.Type, metaString(ev.Object, "name"), typ, name)
	}
	return ev
}

func phaseOf(o map[string]interface{}) string {
	st, _ := o["status"].(map[string]interface{})
	p, _ := st["phase"].(string)
	return p
}

func TestWatchFollowsTheSelection(t *testing.T) {
	ts := newTestSim(t)
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"a","labels":{"app":"web"},"containers":[{"name":"c"}]}`, "", 200)
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"b","labels":{"app":"web"},"phase":"Pending","containers":[{"name":"c"}]}`, "", 200)
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"z","labels":{"app":"db"},"containers":[{"name":"c"}]}`, "", 200)
	ws := ts.watch("/api/v1/namespaces/ns/pods?watch=1&labelSelector=app%3Dweb&fieldSelector=status.phase%3DRunning")
	ws.expect(t, "ADDED", "a")

	// b enters the selection, a changes within it, then leaves it, then is deleted (unseen).
	ts.mustDo("POST", "/__sim/pods/ns/b/phase", `{"phase":"Running"}`, "", 200)
	ws.expect(t, "ADDED", "b")
	ts.mustDo("PATCH", "/__sim/pods/ns/a", `{"labels":{"extra":"1"}}`, "", 200)
	ws.expect(t, "MODIFIED", "a")
	ts.mustDo("POST", "/__sim/pods/ns/a/phase", `{"phase":"Succeeded"}`, "", 200)
	left := ws.expect(t, "DELETED", "a")
	if phaseOf(left.Object) != "Running" {
		t.Errorf("a pod leaving the selection is reported in its last matching state, got phase %q", phaseOf(left.Object))
	}
	ts.mustDo("DELETE", "/__sim/pods/ns/a", "", "", 200)
	ts.mustDo("PATCH", "/__sim/pods/ns/z", `{"labels":{"x":"y"}}`, "", 200)
	ts.mustDo("DELETE", "/__sim/pods/ns/b", "", "", 200)
	ws.expect(t, "DELETED", "b")

	// An ERROR event, then the end, on command.
	ts.mustDo("POST", "/__sim/watches/close", `{"status":{"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Expired","code":410}}`, "", 200)
	ev := ws.expect(t, "ERROR", "")
	if ev.Object["code"] != float64(410) {
		t.Errorf("error event %v", ev.Object)
	}
	if _, ok := ws.next(t); ok {
		t.Errorf("the stream goes on after the close")
	}
}

func TestWatchResumesFromResourceVersionAndTimesOut(t *testing.T) {
	ts := newTestSim(t)
	m := ts.mustDo("POST", "/api/v1/namespaces/default/configmaps", `{"metadata":{"name":"one"}}`, "application/json", 201)
	rv := metaString(m, "resourceVersion")
	ts.mustDo("POST", "/api/v1/namespaces/default/configmaps", `{"metadata":{"name":"two"}}`, "application/json", 201)
	ws := ts.watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + rv + "&timeoutSeconds=1")
	ws.expect(t, "ADDED", "two") // only what happened after rv
	start := time.Now()
	if _, ok := ws.next(t); ok {
		t.Fatalf("unexpected event")
	}
	if time.Since(start) > 20*time.Second {
		t.Errorf("timeoutSeconds did not end the stream")
	}
	// A resourceVersion older than the history answers an Expired ERROR event.
	ts.store.mu.Lock()
	ts.store.history = ts.store.history[len(ts.store.history)-1:]
	ts.store.mu.Unlock()
	old := ts.watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=1")
	ev := old.expect(t, "ERROR", "")
	if ev.Object["reason"] != "Expired" {
		t.Errorf("stale resourceVersion: %v", ev.Object)
	}
}

func TestObjectLifecycleErrors(t *testing.T) {
	ts := newTestSim(t)
	path := "/api/v1/namespaces/default/configmaps"
	m := ts.mustDo("POST", path, `{"metadata":{"name":"c"},"data":{"a":"1"}}`, "application/json", 201)
	if m["kind"] != "ConfigMap" || m["apiVersion"] != "v1" || metaString(m, "uid") == "" {
		t.Errorf("create answer %v", m)
	}
	rv := metaString(m, "resourceVersion")
	cases := []struct {
		method, path, body, ct string
		code                   int
		reason                 string
	}{
		{"POST", path, `{"metadata":{"name":"c"}}`, "application/json", 409, "AlreadyExists"},
		{"POST", path, `{"metadata":{"name":"c"`, "application/json", 400, "BadRequest"},
		{"POST", path, `[1]`, "application/json", 400, "BadRequest"},
		{"POST", path, `{"metadata":{"name":"x","labels":"app"}}`, "application/json", 400, "BadRequest"},
		{"POST", path, `{"metadata":{"name":"x","annotations":{"a":1}}}`, "application/json", 400, "BadRequest"},
		{"PATCH", path + "/c", `{"metadata":{"labels":[]}}`, "application/merge-patch+json", 400, "BadRequest"},
		{"POST", path, `{"metadata":{"name":"Bad_Name"}}`, "application/json", 422, "Invalid"},
		{"POST", "/api/v1/namespaces/nowhere/configmaps", `{"metadata":{"name":"x"}}`, "application/json", 404, "NotFound"},
		{"PUT", path + "/c", `{"metadata":{"name":"c","resourceVersion":"1"},"data":{}}`, "application/json", 409, "Conflict"},
		{"PUT", path + "/other", `{"metadata":{"name":"c"}}`, "application/json", 400, "BadRequest"},
		{"PATCH", path + "/c", `{"metadata":{"resourceVersion":"1"}}`, "application/merge-patch+json", 409, "Conflict"},
		{"PATCH", path + "/c", `{}`, "text/plain", 415, "UnsupportedMediaType"},
		{"PATCH", path + "/c", `[{"op":"test","path":"/data/a","value":"2"}]`, "application/json-patch+json", 422, "Invalid"},
		{"GET", path + "/missing", ``, "", 404, "NotFound"},
		{"GET", "/api/v1/namespaces/default/nothings", ``, "", 404, "NotFound"},
		{"GET", path + "?labelSelector=a+in+()", ``, "", 400, "BadRequest"},
		{"GET", path + "?fieldSelector=status.phase%3DRunning", ``, "", 400, "BadRequest"},
		{"DELETE", path + "/c", `{"preconditions":{"uid":"nope"}}`, "application/json", 409, "Conflict"},
		{"POST", path + "?dryRun=Some", `{"metadata":{"name":"d"}}`, "application/json", 400, "BadRequest"},
	}
	for _, c := range cases {
		code, m := ts.do(c.method, c.path, c.body, c.ct)
		if code != c.code || m["reason"] != c.reason || m["kind"] != "Status" || m["code"] != float64(c.code) {
			t.Errorf("%s %s %s: %d %v, want %d %s", c.method, c.path, c.body, code, m, c.code, c.reason)
		}
	}
	// Nothing above changed the object.
	m = ts.mustDo("GET", path+"/c", "", "", 200)
	if metaString(m, "resourceVersion") != rv {
		t.Errorf("a refused write changed the object: %v", m)
	}
	// dryRun answers the result and stores nothing.
	ts.mustDo("POST", path+"?dryRun=All", `{"metadata":{"name":"dry"}}`, "application/json", 201)
	ts.mustDo("GET", path+"/dry", "", "", 404)
	ts.mustDo("PATCH", path+"/c?dryRun=All", `{"data":{"a":"9"}}`, "application/merge-patch+json", 200)
	ts.mustDo("DELETE", path+"/c?dryRun=All", "", "", 200)
	if m = ts.mustDo("GET", path+"/c", "", "", 200); m["data"].(map[string]interface{})["a"] != "1" {
		t.Errorf("dry run changed the object: %v", m)
	}
	// Unauthenticated requests get a Status too.
	resp, _ := http.Get(ts.srv.URL + path)
	b, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if resp.StatusCode != 401 || !strings.Contains(string(b), `"reason":"Unauthorized"`) {
		t.Errorf("no token: %d %s", resp.StatusCode, b)
	}
}

const testCRD = `{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
 "metadata":{"name":"extensions.clusters.zelto.tessaly.com"},
 "spec":{"group":"clusters.zelto.tessaly.com","scope":"Namespaced",
  "names":{"plural":"extensions","singular":"extension","kind":"Extension","listKind":"ExtensionList"},
  "versions":[{"name":"v1alpha1","served":true,"storage":true,"subresources":{"status":{}}}]}}`

func TestCustomResourcesComeAndGoWithTheirDefinition(t *testing.T) {
	ts := newTestSim(t)
	base := "/apis/clusters.zelto.tessaly.com/v1alpha1"
	ts.mustDo("GET", base, "", "", 404)
	ts.mustDo("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", testCRD, "application/json", 201)
	list := ts.mustDo("GET", base, "", "", 200)
	if !strings.Contains(asText(list), `"name":"extensions/status"`) {
		t.Errorf("discovery lacks the status subresource: %v", list)
	}
	if !strings.Contains(asText(ts.mustDo("GET", "/apis", "", "", 200)), "clusters.zelto.tessaly.com/v1alpha1") {
		t.Errorf("/apis lacks the new group")
	}
	path := base + "/namespaces/default/extensions"
	m := ts.mustDo("POST", path, `{"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension","metadata":{"name":"x"},"spec":{"name":"n","version":"1"},"status":{"state":3}}`, "application/json", 201)
	if _, has := m["status"]; has {
		t.Errorf("status is not written through create when a status subresource exists: %v", m)
	}
	ts.mustDo("PATCH", path+"/x", `{"spec":{"version":"2"}}`, "application/strategic-merge-patch+json", 415)
	m = ts.mustDo("PATCH", path+"/x", `{"spec":{"version":"2"},"status":{"state":9}}`, "application/merge-patch+json", 200)
	if m["metadata"].(map[string]interface{})["generation"] != float64(2) || m["status"] != nil {
		t.Errorf("spec patch: %v", m)
	}
	m = ts.mustDo("PATCH", path+"/x/status", `{"status":{"state":2},"spec":{"version":"3"}}`, "application/merge-patch+json", 200)
	if m["status"].(map[string]interface{})["state"] != float64(2) || m["spec"].(map[string]interface{})["version"] != "2" {
		t.Errorf("status patch: %v", m)
	}
	// Updates of custom resources need a resourceVersion.
	code, st := ts.do("PUT", path+"/x", `{"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension","metadata":{"name":"x"}}`, "application/json")
	if code != 422 {
		t.Errorf("update without resourceVersion: %d %v", code, st)
	}
	// Validation rules answer Invalid with the field.
	ts.mustDo("POST", "/__sim/validations", `{"group":"clusters.zelto.tessaly.com","kind":"Extension","immutable":["spec.name"]}`, "", 200)
	code, st = ts.do("PATCH", path+"/x", `{"spec":{"name":"other"}}`, "application/merge-patch+json")
	if code != 422 || !strings.Contains(st["message"].(string), `Extension.clusters.zelto.tessaly.com "x" is invalid: spec.name: Invalid value: "other": field is immutable`) {
		t.Errorf("immutable field: %d %v", code, st)
	}
	ws := ts.watch(path + "?watch=true")
	ws.expect(t, "ADDED", "x")
	ts.mustDo("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/extensions.clusters.zelto.tessaly.com", "", "", 200)
	ws.expect(t, "DELETED", "x")
	ts.mustDo("GET", base, "", "", 404)
	ts.mustDo("GET", path, "", "", 404)
}

func TestPodLogs(t *testing.T) {
	ts := newTestSim(t)
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"p","containers":[{"name":"a"},{"name":"w","state":"waiting"}],"initContainers":[{"name":"i","state":"terminated"}]}`, "", 200)
	t0 := time.Now().Add(-time.Hour).UTC()
	ts.mustDo("POST", "/__sim/logs/ns/p/a?time="+t0.Format(time.RFC3339Nano), "old 1\nold 2\n", "", 200)
	ts.mustDo("POST", "/__sim/logs/ns/p/a", "new 1\nnew", "", 200)
	ts.mustDo("POST", "/__sim/logs/ns/p/a", " continued\nlast", "", 200)
	base := "/api/v1/namespaces/ns/pods/p/log?container=a"
	cases := []struct {
		query string
		want  string
	}{
		{"", "old 1\nold 2\nnew 1\nnew continued\nlast"},
		{"&tailLines=2", "new continued\nlast"},
		{"&tailLines=0", ""},
		{"&tailLines=100", "old 1\nold 2\nnew 1\nnew continued\nlast"},
		{"&sinceSeconds=60", "new 1\nnew continued\nlast"},
		{"&sinceTime=" + t0.Add(time.Minute).Format(time.RFC3339), "new 1\nnew continued\nlast"},
		{"&limitBytes=8", "old 1\nol"},
		{"&sinceSeconds=60&tailLines=1", "last"},
	}
	for _, c := range cases {
		code, got := ts.text("GET", base+c.query, "")
		if code != 200 || got != c.want {
			t.Errorf("%q: %d %q, want %q", c.query, code, got, c.want)
		}
	}
	_, stamped := ts.text("GET", base+"&timestamps=true&tailLines=2", "")
	lines := strings.Split(stamped, "\n")
	if len(lines) != 2 || !strings.HasSuffix(lines[0], "Z new continued") || !strings.HasSuffix(lines[1], "Z last") || len(lines[0]) != len("2006-01-02T15:04:05.000000000Z new continued") {
		t.Errorf("timestamps: %q", stamped)
	}
	errs := []struct{ path, msg string }{
		{"/api/v1/namespaces/ns/pods/p/log", "a container name must be specified for pod p, choose one of: [a w] or one of the init containers: [i]"},
		{"/api/v1/namespaces/ns/pods/p/log?container=w", `container "w" in pod "p" is waiting to start: ContainerCreating`},
		{"/api/v1/namespaces/ns/pods/p/log?container=x", "container x is not valid for pod p"},
		{"/api/v1/namespaces/ns/pods/p/log?container=a&previous=true", `previous terminated container "a" in pod "p" not found`},
	}
	for _, e := range errs {
		code, m := ts.do("GET", e.path, "", "")
		if code != 400 || m["message"] != e.msg || m["reason"] != "BadRequest" {
			t.Errorf("%s: %d %v, want %q", e.path, code, m, e.msg)
		}
	}
	code, m := ts.do("GET", base+"&tailLines=-1", "", "")
	if code != 422 {
		t.Errorf("negative tailLines: %d %v", code, m)
	}

	// A follow stream: stored output, new writes as they come, the end at termination.
	resp := ts.req("GET", base+"&follow=true&tailLines=1", "", "")
	defer resp.Body.Close()
	r := bufio.NewReader(resp.Body)
	readN := func(n int) string {
		b := make([]byte, n)
		if _, err := io.ReadFull(r, b); err != nil {
			t.Fatalf("follow read: %v", err)
		}
		return string(b)
	}
	if got := readN(4); got != "last" {
		t.Fatalf("follow start %q", got)
	}
	ts.mustDo("POST", "/__sim/logs/ns/p/a", "\nmore\n", "", 200)
	if got := readN(6); got != "\nmore\n" {
		t.Fatalf("follow new output %q", got)
	}
	ts.mustDo("POST", "/__sim/pods/ns/p/containers/a/restart", `{"exitCode":2}`, "", 200)
	if rest, err := io.ReadAll(r); err != nil || len(rest) != 0 {
		t.Fatalf("the stream must end cleanly at the restart: %q %v", rest, err)
	}
	code, prev := ts.text("GET", base+"&previous=true&tailLines=1", "")
	if code != 200 || prev != "more\n" {
		t.Errorf("previous: %d %q", code, prev)
	}
	pod := ts.mustDo("GET", "/api/v1/namespaces/ns/pods/p", "", "", 200)
	cs := pod["status"].(map[string]interface{})["containerStatuses"].([]interface{})[0].(map[string]interface{})
	if cs["restartCount"] != float64(1) || cs["lastState"].(map[string]interface{})["terminated"].(map[string]interface{})["exitCode"] != float64(2) {
		t.Errorf("container status after restart: %v", cs)
	}
}

func TestGeneratorLinesAreNumberedAndTimed(t *testing.T) {
	ts := newTestSim(t)
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"p","containers":[{"name":"a"}]}`, "", 200)
	resp := ts.req("GET", "/api/v1/namespaces/ns/pods/p/log?follow=true", "", "")
	defer resp.Body.Close()
	ts.mustDo("POST", "/__sim/generators", `{"namespace":"ns","pod":"p","container":"a","rate":0,"lineSize":64,"count":50000,"terminate":true}`, "", 200)
	sc := bufio.NewScanner(resp.Body)
	seq := 0
	for sc.Scan() {
		seq++
		f := strings.Fields(sc.Text())
		if len(sc.Bytes()) != 63 || len(f) != 4 || f[0] != "g" || f[1] != itoa(seq) {
			t.Fatalf("line %d: %q", seq, sc.Text())
		}
	}
	if seq != 50000 {
		t.Errorf("read %d lines, want 50000 (the paced generator must not lose lines)", seq)
	}
}

func itoa(n int) string { return strconv.Itoa(n) }

func TestJournalRecordsRequestsWithoutSecrets(t *testing.T) {
	ts := newTestSim(t)
	ts.mustDo("POST", "/api/v1/namespaces/default/secrets", `{"kind":"Secret","metadata":{"name":"s"},"data":{"k":"c2VjcmV0"}}`, "application/json", 201)
	ts.do("GET", "/api/v1/namespaces/default/pods?labelSelector=app%3Dweb", "", "")
	_, j := ts.text("GET", "/__sim/journal", "")
	if strings.Contains(j, "tok") || strings.Contains(j, "c2VjcmV0") {
		t.Errorf("journal leaks a secret: %s", j)
	}
	var entries []journalEntry
	if err := json.Unmarshal([]byte(j), &entries); err != nil || len(entries) != 2 {
		t.Fatalf("journal %s: %v", j, err)
	}
	e := entries[1]
	if e.Method != "GET" || e.Path != "/api/v1/namespaces/default/pods" || e.Params["labelSelector"][0] != "app=web" ||
		e.Status != 200 || !e.Done || e.Proto != "HTTP/1.1" || e.User != "admin" || e.Seq <= entries[0].Seq {
		t.Errorf("entry %+v", e)
	}
}

func TestFaults(t *testing.T) {
	ts := newTestSim(t)
	ts.mustDo("POST", "/__sim/faults", `{"method":"GET","path":"^/api/v1/namespaces/default/configmaps$","count":2,"status":503}`, "", 200)
	for i := 0; i < 2; i++ {
		if code, m := ts.do("GET", "/api/v1/namespaces/default/configmaps", "", ""); code != 503 || m["reason"] != "ServiceUnavailable" {
			t.Errorf("fault %d: %d %v", i, code, m)
		}
	}
	ts.mustDo("GET", "/api/v1/namespaces/default/configmaps", "", "", 200)
	ts.mustDo("POST", "/__sim/faults", `{"path":"/version","action":"malformed","count":1}`, "", 200)
	code, body := ts.text("GET", "/version", "")
	var v interface{}
	if code != 200 || json.Unmarshal([]byte(body), &v) == nil {
		t.Errorf("malformed: %d %q", code, body)
	}
	ts.mustDo("POST", "/__sim/pods", `{"namespace":"ns","name":"p","containers":[{"name":"a"}]}`, "", 200)
	ts.mustDo("POST", "/__sim/logs/ns/p/a", "0123456789", "", 200)
	ts.mustDo("POST", "/__sim/faults", `{"path":"/log$","action":"cut","afterBytes":4,"count":1}`, "", 200)
	resp := ts.req("GET", "/api/v1/namespaces/ns/pods/p/log?follow=true", "", "")
	b, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	if err == nil || string(b) != "0123" {
		t.Errorf("cut stream: %q %v", b, err)
	}
}

func TestScenarioSetsTheStageAndRunsItsSteps(t *testing.T) {
	ts := newTestSim(t)
	dir := t.TempDir()
	path := dir + "/scenario.json"
	sc := `{
	  "namespaces": ["ns"],
	  "crds": [` + testCRD + `],
	  "objects": [{"apiVersion":"clusters.zelto.tessaly.com/v1alpha1","kind":"Extension",
	               "metadata":{"name":"x","namespace":"ns"},"spec":{"version":"1"},"status":{"state":1}}],
	  "pods": [{"namespace":"ns","name":"p","labels":{"app":"x"},"containers":[{"name":"c"}]}],
	  "logs": [{"namespace":"ns","pod":"p","container":"c","data":"hello\n"}],
	  "validations": [{"group":"clusters.zelto.tessaly.com","kind":"Extension","immutable":["spec.name"]}],
	  "steps": [{"afterMs":0,"method":"PATCH",
	             "path":"/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions/x/status",
	             "body":{"status":{"state":2}}},
	            {"afterMs":0,"method":"POST","path":"/__sim/pods/ns/p/phase","body":{"phase":"Succeeded"}}]
	}`
	if err := os.WriteFile(path, []byte(sc), 0o600); err != nil {
		t.Fatal(err)
	}
	steps, err := ts.loadScenario(path)
	if err != nil {
		t.Fatalf("scenario: %v", err)
	}
	ext := ts.mustDo("GET", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions/x", "", "", 200)
	if ext["status"].(map[string]interface{})["state"] != float64(1) {
		t.Errorf("scenario object status: %v", ext)
	}
	if code, body := ts.text("GET", "/api/v1/namespaces/ns/pods/p/log", ""); code != 200 || body != "hello\n" {
		t.Errorf("scenario log: %d %q", code, body)
	}
	ts.runSteps(steps)
	ext = ts.mustDo("GET", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions/x", "", "", 200)
	pod := ts.mustDo("GET", "/api/v1/namespaces/ns/pods/p", "", "", 200)
	if ext["status"].(map[string]interface{})["state"] != float64(2) || phaseOf(pod) != "Succeeded" {
		t.Errorf("steps did not apply: %v %v", ext["status"], phaseOf(pod))
	}
	if err := os.WriteFile(path, []byte(`{"bogus": 1}`), 0o600); err != nil {
		t.Fatal(err)
	}
	if _, err := ts.loadScenario(path); err == nil {
		t.Errorf("an unknown scenario section must be refused")
	}
}
