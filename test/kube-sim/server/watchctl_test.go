package main

import "testing"

// Bytes written into the open watches arrive in order with the events; an expiry makes every
// resourceVersion given out before it too old to resume from, while the one it answers works.
func TestWatchControlsWriteAndExpire(t *testing.T) {
	ts := newTestSim(t)
	path := "/api/v1/namespaces/default/configmaps"
	m := ts.mustDo("POST", path, `{"metadata":{"name":"one"}}`, "application/json", 201)
	before := metaString(m, "resourceVersion")
	ws := ts.watch(path + "?watch=true")
	ws.expect(t, "ADDED", "one")

	ts.mustDo("POST", "/__sim/watches/write", `{"data":"{\"type\":\"RAW\",\"object\":{\"metadata\":{\"name\":\"r\"}}}\n"}`, "", 200)
	ts.mustDo("POST", path, `{"metadata":{"name":"two"}}`, "application/json", 201)
	ws.expect(t, "RAW", "r")
	ws.expect(t, "ADDED", "two")

	expired := ts.mustDo("POST", "/__sim/watches/expire", "", "", 200)
	rv, _ := expired["resourceVersion"].(string)
	old := ts.watch(path + "?watch=true&resourceVersion=" + before)
	if ev := old.expect(t, "ERROR", ""); ev.Object["reason"] != "Expired" || ev.Object["code"] != float64(410) {
		t.Errorf("resuming from before the expiry: %v", ev.Object)
	}
	fresh := ts.watch(path + "?watch=true&resourceVersion=" + rv)
	ts.mustDo("POST", path, `{"metadata":{"name":"three"}}`, "application/json", 201)
	fresh.expect(t, "ADDED", "three")
	ws.expect(t, "ADDED", "three") // the open watch went on
}
