package main

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

func ctlError(w http.ResponseWriter, code int, format string, args ...interface{}) {
	writeJSON(w, code, map[string]string{"error": fmt.Sprintf(format, args...)})
}

func ctlDecode(body []byte, v interface{}) error {
	if len(bytes.TrimSpace(body)) == 0 {
		body = []byte("{}")
	}
	d := json.NewDecoder(bytes.NewReader(body))
	d.UseNumber()
	return d.Decode(v)
}

// containerSpec and podSpec are the control API's shorthand for pods.
type containerSpec struct {
	Name     string `json:"name"`
	Init     bool   `json:"init"`
	State    string `json:"state"`
	Reason   string `json:"reason"`
	Message  string `json:"message"`
	ExitCode int    `json:"exitCode"`
	Image    string `json:"image"`
}

type podSpec struct {
	Namespace      string            `json:"namespace"`
	Name           string            `json:"name"`
	Labels         map[string]string `json:"labels"`
	Annotations    map[string]string `json:"annotations"`
	Phase          string            `json:"phase"`
	NodeName       string            `json:"nodeName"`
	Containers     []containerSpec   `json:"containers"`
	InitContainers []containerSpec   `json:"initContainers"`
}

func containerStatusEntry(c containerSpec) map[string]interface{} {
	st := normalizeState(containerState{State: c.State, Reason: c.Reason, Message: c.Message, ExitCode: c.ExitCode})
	state := map[string]interface{}{}
	switch st.State {
	case "running":
		state["running"] = map[string]interface{}{}
	case "waiting":
		state["waiting"] = map[string]interface{}{"reason": st.Reason, "message": st.Message}
	case "terminated":
		state["terminated"] = map[string]interface{}{"exitCode": json.Number(strconv.Itoa(st.ExitCode)), "reason": st.Reason, "message": st.Message}
	}
	return map[string]interface{}{"name": c.Name, "state": state}
}

func (ps podSpec) object() (object, error) {
	if ps.Namespace == "" || ps.Name == "" {
		return nil, fmt.Errorf("namespace and name are required")
	}
	if len(ps.Containers) == 0 {
		return nil, fmt.Errorf("a pod needs at least one container")
	}
	md := map[string]interface{}{"name": ps.Name, "namespace": ps.Namespace}
	if len(ps.Labels) > 0 {
		l := map[string]interface{}{}
		for k, v := range ps.Labels {
			l[k] = v
		}
		md["labels"] = l
	}
	if len(ps.Annotations) > 0 {
		a := map[string]interface{}{}
		for k, v := range ps.Annotations {
			a[k] = v
		}
		md["annotations"] = a
	}
	if ps.Phase == "" {
		ps.Phase = "Running"
	}
	if ps.NodeName == "" {
		ps.NodeName = "sim-node"
	}
	spec := map[string]interface{}{"nodeName": ps.NodeName, "restartPolicy": "Always"}
	status := map[string]interface{}{"phase": ps.Phase, "hostIP": "10.0.0.1", "podIP": "10.244.0.10", "startTime": nowTimestamp()}
	for _, group := range []struct {
		list         []containerSpec
		spec, status string
	}{{ps.InitContainers, "initContainers", "initContainerStatuses"}, {ps.Containers, "containers", "containerStatuses"}} {
		if len(group.list) == 0 {
			continue
		}
		var specs, statuses []interface{}
		for _, c := range group.list {
			if c.Name == "" {
				return nil, fmt.Errorf("every container needs a name")
			}
			img := c.Image
			if img == "" {
				img = "sim/" + c.Name + ":latest"
			}
			specs = append(specs, map[string]interface{}{"name": c.Name, "image": img})
			statuses = append(statuses, containerStatusEntry(c))
		}
		spec[group.spec] = specs
		status[group.status] = statuses
	}
	return object{"apiVersion": "v1", "kind": "Pod", "metadata": md, "spec": spec, "status": status}, nil
}

// putPod creates or replaces a pod with the states its status gives.
func (s *sim) putPod(o object) (object, error) {
	ns, name := metaString(o, "namespace"), metaString(o, "name")
	if ns == "" || name == "" {
		return nil, fmt.Errorf("metadata.namespace and metadata.name are required")
	}
	s.ensureNamespace(ns)
	res := s.reg.lookup("", "v1", "pods")
	o["apiVersion"], o["kind"] = "v1", "Pod"
	spec, _ := o["spec"].(map[string]interface{})
	if spec == nil {
		return nil, fmt.Errorf("spec is required")
	}
	if n, _ := spec["nodeName"].(string); n == "" {
		spec["nodeName"] = "sim-node"
	}
	if len(specContainerNames(o, "containers")) == 0 {
		return nil, fmt.Errorf("a pod needs at least one container")
	}
	md := meta(o)
	delete(md, "resourceVersion")
	if _, ok := o["status"].(map[string]interface{}); !ok {
		o["status"] = map[string]interface{}{"phase": "Running"}
	}
	s.pods.prepare(o)
	var stored object
	_, _, err := s.store.mutate(res.storeKey(), ns, name, func(cur object) (object, error) {
		if cur == nil {
			md["uid"] = newUID()
			md["creationTimestamp"] = nowTimestamp()
		} else {
			cm := meta(cur)
			md["uid"], md["creationTimestamp"] = cm["uid"], cm["creationTimestamp"]
		}
		stored = o
		return o, nil
	})
	if err != nil {
		return nil, err
	}
	s.pods.commit(stored)
	return stored, nil
}

func (s *sim) serveControl(w http.ResponseWriter, r *http.Request) {
	body, err := readBody(r)
	if err != nil {
		ctlError(w, 400, "%v", err)
		return
	}
	parts := strings.Split(strings.Trim(strings.TrimPrefix(r.URL.Path, "/__sim"), "/"), "/")
	m := r.Method
	route := parts[0]
	switch {
	case route == "health":
		writeJSON(w, 200, map[string]bool{"ok": true})
	case route == "pods":
		s.controlPods(w, r, parts[1:], body)
	case route == "logs" && m == "POST" && len(parts) == 4:
		buf, err := s.pods.currentBuffer(parts[1], parts[2], parts[3])
		if err != nil {
			ctlError(w, 404, "%v", err)
			return
		}
		t := time.Now()
		if v := r.URL.Query().Get("time"); v != "" {
			if t, err = time.Parse(time.RFC3339Nano, v); err != nil {
				ctlError(w, 400, "bad time: %v", err)
				return
			}
		}
		if buf.isEnded() {
			ctlError(w, 409, "container %s has terminated; restart it to write more", parts[3])
			return
		}
		buf.append(t, body)
		writeJSON(w, 200, map[string]int{"bytes": len(body)})
	case route == "logs" && m == "DELETE" && len(parts) == 1:
		writeJSON(w, 200, map[string]int{"closed": s.closeLogStreams()})
	case route == "generators":
		s.controlGenerators(w, r, parts[1:], body)
	case route == "faults":
		switch {
		case m == "POST" && len(parts) == 1:
			var f faultRule
			if err := ctlDecode(body, &f); err != nil {
				ctlError(w, 400, "%v", err)
				return
			}
			if err := s.faults.add(&f); err != nil {
				ctlError(w, 400, "%v", err)
				return
			}
			writeJSON(w, 200, map[string]string{"id": f.ID})
		case m == "GET" && len(parts) == 1:
			w.Header().Set("Content-Type", "application/json")
			w.Write(s.faults.list())
		case m == "DELETE" && len(parts) == 1:
			s.faults.remove("")
			writeJSON(w, 200, map[string]bool{"ok": true})
		case m == "DELETE" && len(parts) == 2:
			if !s.faults.remove(parts[1]) {
				ctlError(w, 404, "no fault %s", parts[1])
				return
			}
			writeJSON(w, 200, map[string]bool{"ok": true})
		default:
			ctlError(w, 404, "unknown control path %s %s", m, r.URL.Path)
		}
	case route == "watches" && s.controlWatches(w, m, parts, body):
		// write and expire (watchctl.go)
	case route == "watches" && m == "POST" && len(parts) == 2 && parts[1] == "close":
		var req struct {
			Status map[string]interface{} `json:"status"`
		}
		if err := ctlDecode(body, &req); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		writeJSON(w, 200, map[string]int{"closed": s.store.closeAllWatches(req.Status)})
	case route == "watches" && m == "GET" && len(parts) == 1:
		writeJSON(w, 200, s.store.watchList())
	case route == "streams" && m == "GET":
		s.streamsMu.Lock()
		n := len(s.logStreams)
		s.streamsMu.Unlock()
		writeJSON(w, 200, map[string]int{"watches": len(s.store.watchList()), "logs": n})
	case route == "connections" && m == "POST" && len(parts) == 2 && parts[1] == "reset":
		writeJSON(w, 200, map[string]int{"reset": s.resetConnections()})
	case route == "connections" && m == "POST" && len(parts) == 2 && parts[1] == "freeze":
		// Every connection but the one asking goes silent.
		connID, _ := r.Context().Value(connIDKey{}).(uint64)
		s.connsMu.Lock()
		own := innerFreezeConn(s.conns[connID])
		s.connsMu.Unlock()
		writeJSON(w, 200, map[string]int{"frozen": s.freezer.freeze(own)})
	case route == "connections" && m == "POST" && len(parts) == 2 && parts[1] == "thaw":
		writeJSON(w, 200, map[string]int{"thawed": s.freezer.thaw()})
	case route == "validations" && m == "POST":
		var v validationRule
		if err := ctlDecode(body, &v); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		if err := s.valid.add(&v); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		writeJSON(w, 200, map[string]string{"id": v.ID})
	case route == "validations" && m == "DELETE":
		s.valid.mu.Lock()
		s.valid.rules = nil
		s.valid.mu.Unlock()
		writeJSON(w, 200, map[string]bool{"ok": true})
	case route == "users" && m == "POST":
		var u user
		if err := ctlDecode(body, &u); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		if u.Name == "" || u.Token == "" {
			ctlError(w, 400, "name and token are required")
			return
		}
		s.usersMu.Lock()
		if old := s.users[u.Token]; old != nil && old.admin {
			s.usersMu.Unlock()
			ctlError(w, 409, "that token belongs to the admin")
			return
		}
		s.users[u.Token] = &u
		s.usersMu.Unlock()
		writeJSON(w, 200, map[string]string{"name": u.Name})
	case route == "journal" && m == "GET":
		since, _ := strconv.ParseUint(r.URL.Query().Get("since"), 10, 64)
		w.Header().Set("Content-Type", "application/json")
		w.Write(s.journal.snapshot(since))
	case route == "journal" && m == "DELETE":
		s.journal.clear()
		writeJSON(w, 200, map[string]bool{"ok": true})
	case route == "deletions" && m == "GET":
		s.delMu.Lock()
		out := append([]map[string]interface{}{}, s.deletions...)
		s.delMu.Unlock()
		writeJSON(w, 200, out)
	case route == "apply" && m == "POST":
		if err := s.applyObjects(body); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		writeJSON(w, 200, map[string]bool{"ok": true})
	case route == "store" && m == "GET":
		s.store.mu.Lock()
		var all []object
		for _, objs := range s.store.objs {
			for _, o := range objs {
				all = append(all, o)
			}
		}
		s.store.mu.Unlock()
		sortObjects(all)
		items := make([]interface{}, len(all))
		for i, o := range all {
			items[i] = o
		}
		writeJSON(w, 200, object{"items": items})
	default:
		ctlError(w, 404, "unknown control path %s %s", m, r.URL.Path)
	}
}

func (s *sim) controlPods(w http.ResponseWriter, r *http.Request, parts []string, body []byte) {
	m := r.Method
	switch {
	case m == "POST" && len(parts) == 0:
		v, err := decodeJSON(body)
		if err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		raw, ok := v.(map[string]interface{})
		if !ok {
			ctlError(w, 400, "body must be an object")
			return
		}
		var o object
		if _, full := raw["metadata"]; full {
			o = raw
		} else {
			var ps podSpec
			if err := ctlDecode(body, &ps); err != nil {
				ctlError(w, 400, "%v", err)
				return
			}
			if o, err = ps.object(); err != nil {
				ctlError(w, 400, "%v", err)
				return
			}
		}
		stored, err := s.putPod(o)
		if err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		writeJSON(w, 200, stored)
		return
	case len(parts) < 2:
		ctlError(w, 404, "unknown control path %s %s", m, r.URL.Path)
		return
	}
	ns, name := parts[0], parts[1]
	rest := parts[2:]
	pod := s.store.get("/pods", ns, name)
	if pod == nil {
		ctlError(w, 404, "pod %s/%s not found", ns, name)
		return
	}
	reply := func(o object, err error) {
		if err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		if o == nil {
			o = s.store.get("/pods", ns, name)
		}
		writeJSON(w, 200, o)
	}
	switch {
	case m == "GET" && len(rest) == 0:
		writeJSON(w, 200, pod)
	case m == "DELETE" && len(rest) == 0:
		res := s.reg.lookup("", "v1", "pods")
		if _, aerr := s.delete(res, ns, name, &deleteOptions{}); aerr != nil {
			ctlError(w, aerr.Code, "%s", aerr.Message)
			return
		}
		writeJSON(w, 200, map[string]bool{"ok": true})
	case m == "PATCH" && len(rest) == 0:
		var req struct {
			Phase       *string                `json:"phase"`
			Labels      map[string]interface{} `json:"labels"`
			Annotations map[string]interface{} `json:"annotations"`
		}
		if err := ctlDecode(body, &req); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		reply(s.pods.refresh(ns, name, func(p object) {
			if req.Phase != nil {
				st, _ := p["status"].(map[string]interface{})
				if st == nil {
					st = map[string]interface{}{}
					p["status"] = st
				}
				st["phase"] = *req.Phase
			}
			md := meta(p)
			for field, vals := range map[string]map[string]interface{}{"labels": req.Labels, "annotations": req.Annotations} {
				if vals == nil {
					continue
				}
				cur, _ := md[field].(map[string]interface{})
				md[field] = mergePatch(cur, vals)
			}
		}))
	case m == "POST" && len(rest) == 1 && rest[0] == "phase":
		var req struct {
			Phase string `json:"phase"`
		}
		if err := ctlDecode(body, &req); err != nil || req.Phase == "" {
			ctlError(w, 400, "phase is required")
			return
		}
		reply(s.pods.refresh(ns, name, func(p object) {
			st, _ := p["status"].(map[string]interface{})
			if st == nil {
				st = map[string]interface{}{}
				p["status"] = st
			}
			st["phase"] = req.Phase
		}))
	case m == "POST" && len(rest) == 1 && rest[0] == "containers":
		var c containerSpec
		if err := ctlDecode(body, &c); err != nil || c.Name == "" {
			ctlError(w, 400, "a container needs a name")
			return
		}
		field, sfield := "containers", "containerStatuses"
		if c.Init {
			field, sfield = "initContainers", "initContainerStatuses"
		}
		for _, existing := range append(specContainerNames(pod, "containers"), specContainerNames(pod, "initContainers")...) {
			if existing == c.Name {
				ctlError(w, 409, "container %s exists", c.Name)
				return
			}
		}
		p := deepCopyJSON(pod).(object)
		spec := p["spec"].(map[string]interface{})
		img := c.Image
		if img == "" {
			img = "sim/" + c.Name + ":latest"
		}
		spec[field] = append(asList(spec[field]), map[string]interface{}{"name": c.Name, "image": img})
		st, _ := p["status"].(map[string]interface{})
		if st == nil {
			st = map[string]interface{}{}
			p["status"] = st
		}
		st[sfield] = append(asList(st[sfield]), containerStatusEntry(c))
		s.pods.sync(p)
		reply(s.pods.refresh(ns, name, func(o object) { o["spec"] = spec }))
	case m == "DELETE" && len(rest) == 2 && rest[0] == "containers":
		p := deepCopyJSON(pod).(object)
		spec := p["spec"].(map[string]interface{})
		found := false
		for _, field := range []string{"containers", "initContainers"} {
			var kept []interface{}
			for _, c := range asList(spec[field]) {
				if cm, _ := c.(map[string]interface{}); cm["name"] == rest[1] {
					found = true
					continue
				}
				kept = append(kept, c)
			}
			if kept == nil {
				delete(spec, field)
			} else {
				spec[field] = kept
			}
		}
		if !found {
			ctlError(w, 404, "container %s not found", rest[1])
			return
		}
		s.pods.sync(p)
		reply(s.pods.refresh(ns, name, func(o object) { o["spec"] = spec }))
	case m == "POST" && len(rest) == 3 && rest[0] == "containers" && rest[2] == "state":
		var st containerState
		if err := ctlDecode(body, &st); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		reply(nil, s.pods.setState(ns, name, rest[1], st))
	case m == "POST" && len(rest) == 3 && rest[0] == "containers" && rest[2] == "restart":
		var req struct {
			ExitCode int    `json:"exitCode"`
			Reason   string `json:"reason"`
			State    string `json:"state"`
			Message  string `json:"message"`
		}
		if err := ctlDecode(body, &req); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		next := containerState{State: req.State}
		if req.State == "waiting" {
			next.Reason = "CrashLoopBackOff"
		}
		reply(nil, s.pods.restart(ns, name, rest[1], req.ExitCode, req.Reason, next))
	default:
		ctlError(w, 404, "unknown control path %s %s", m, r.URL.Path)
	}
}

func (s *sim) controlGenerators(w http.ResponseWriter, r *http.Request, parts []string, body []byte) {
	m := r.Method
	switch {
	case m == "POST" && len(parts) == 0:
		var spec generatorSpec
		if err := ctlDecode(body, &spec); err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		g, err := s.startGenerator(spec)
		if err != nil {
			ctlError(w, 400, "%v", err)
			return
		}
		writeJSON(w, 200, map[string]string{"id": g.ID})
	case m == "GET":
		s.gensMu.Lock()
		var gs []*generator
		for _, g := range s.gens {
			if len(parts) == 0 || g.ID == parts[0] {
				gs = append(gs, g)
			}
		}
		s.gensMu.Unlock()
		sort.Slice(gs, func(i, j int) bool { return gs[i].ID < gs[j].ID })
		out := []interface{}{}
		for _, g := range gs {
			out = append(out, g.progress())
		}
		if len(parts) == 1 {
			if len(out) == 0 {
				ctlError(w, 404, "no generator %s", parts[0])
				return
			}
			writeJSON(w, 200, out[0])
			return
		}
		writeJSON(w, 200, out)
	case m == "DELETE":
		id := ""
		if len(parts) == 1 {
			id = parts[0]
		}
		if !s.stopGenerators(id) && id != "" {
			ctlError(w, 404, "no generator %s", id)
			return
		}
		writeJSON(w, 200, map[string]bool{"ok": true})
	default:
		ctlError(w, 404, "unknown control path %s %s", m, r.URL.Path)
	}
}

// applyObjects creates or replaces whole API objects as admin.
func (s *sim) applyObjects(body []byte) error {
	v, err := decodeJSON(body)
	if err != nil {
		return err
	}
	m, ok := v.(map[string]interface{})
	if !ok {
		return fmt.Errorf("body must be an object")
	}
	items := []interface{}{m}
	if list, ok := m["items"].([]interface{}); ok {
		items = list
	}
	for _, it := range items {
		o, ok := it.(map[string]interface{})
		if !ok {
			return fmt.Errorf("every item must be an object")
		}
		if err := s.applyObject(o); err != nil {
			return err
		}
	}
	return nil
}

func (s *sim) applyObject(o object) error {
	av, _ := o["apiVersion"].(string)
	kind, _ := o["kind"].(string)
	res := s.reg.byKind(av, kind)
	if res == nil {
		return fmt.Errorf("no resource serves %s %s", av, kind)
	}
	if kind == "Pod" && av == "v1" {
		_, err := s.putPod(o)
		return err
	}
	ns, name := metaString(o, "namespace"), metaString(o, "name")
	if res.Namespaced {
		if ns == "" {
			ns = "default"
			meta(o)["namespace"] = ns
		}
		s.ensureNamespace(ns)
	}
	delete(meta(o), "resourceVersion")
	if s.store.get(res.storeKey(), ns, name) == nil {
		status, hasStatus := o["status"]
		out, aerr := s.create(res, ns, o, false, false)
		if aerr != nil {
			return aerr
		}
		if hasStatus && res.Status && res.fromCRD != "" {
			n := deepCopyJSON(out).(object)
			n["status"] = status
			if _, aerr := s.update(res, ns, name, "status", n, false, false, ""); aerr != nil {
				return aerr
			}
		}
		return nil
	}
	if _, aerr := s.update(res, ns, name, "", o, false, false, ""); aerr != nil {
		return aerr
	}
	if st, ok := o["status"]; ok && res.Status {
		if _, aerr := s.update(res, ns, name, "status", object{"metadata": map[string]interface{}{"name": name}, "status": st}, false, false, ""); aerr != nil {
			return aerr
		}
	}
	return nil
}

// Scenario files.

type scenarioStep struct {
	AfterMs     int64           `json:"afterMs"`
	Method      string          `json:"method"`
	Path        string          `json:"path"`
	ContentType string          `json:"contentType"`
	Body        json.RawMessage `json:"body"`
	// Data, when set, is sent as the raw body instead of Body (log lines for /__sim/logs/...).
	Data *string `json:"data"`
}

type scenario struct {
	Namespaces []string          `json:"namespaces"`
	CRDs       []json.RawMessage `json:"crds"`
	Objects    []json.RawMessage `json:"objects"`
	Pods       []json.RawMessage `json:"pods"`
	Logs       []struct {
		Namespace string `json:"namespace"`
		Pod       string `json:"pod"`
		Container string `json:"container"`
		Data      string `json:"data"`
		Base64    string `json:"base64"`
	} `json:"logs"`
	Generators  []generatorSpec  `json:"generators"`
	Validations []validationRule `json:"validations"`
	Faults      []faultRule      `json:"faults"`
	Users       []user           `json:"users"`
	Steps       []scenarioStep   `json:"steps"`
}

// loadScenario applies the starting state; it answers the scripted steps to run later.
func (s *sim) loadScenario(path string) ([]scenarioStep, error) {
	raw, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var sc scenario
	d := json.NewDecoder(bytes.NewReader(raw))
	d.DisallowUnknownFields()
	if err := d.Decode(&sc); err != nil {
		return nil, fmt.Errorf("scenario %s: %v", path, err)
	}
	for _, ns := range sc.Namespaces {
		s.ensureNamespace(ns)
	}
	for _, group := range [][]json.RawMessage{sc.CRDs, sc.Objects} {
		for _, o := range group {
			if err := s.applyObjects(o); err != nil {
				return nil, fmt.Errorf("scenario %s: %v", path, err)
			}
		}
	}
	for _, p := range sc.Pods {
		if code, out := s.controlCall("POST", "/__sim/pods", "", p); code != 200 {
			return nil, fmt.Errorf("scenario %s: pod: %s", path, out)
		}
	}
	for _, l := range sc.Logs {
		data := []byte(l.Data)
		if l.Base64 != "" {
			if data, err = base64.StdEncoding.DecodeString(l.Base64); err != nil {
				return nil, fmt.Errorf("scenario %s: logs: %v", path, err)
			}
		}
		buf, err := s.pods.currentBuffer(l.Namespace, l.Pod, l.Container)
		if err != nil {
			return nil, fmt.Errorf("scenario %s: logs: %v", path, err)
		}
		buf.preload(time.Now(), data)
	}
	for i := range sc.Validations {
		if err := s.valid.add(&sc.Validations[i]); err != nil {
			return nil, fmt.Errorf("scenario %s: validation: %v", path, err)
		}
	}
	for i := range sc.Faults {
		if err := s.faults.add(&sc.Faults[i]); err != nil {
			return nil, fmt.Errorf("scenario %s: fault: %v", path, err)
		}
	}
	for i := range sc.Users {
		u := sc.Users[i]
		s.usersMu.Lock()
		s.users[u.Token] = &u
		s.usersMu.Unlock()
	}
	for _, g := range sc.Generators {
		if _, err := s.startGenerator(g); err != nil {
			return nil, fmt.Errorf("scenario %s: generator: %v", path, err)
		}
	}
	return sc.Steps, nil
}

// controlCall runs a request through the server's own handlers, as admin for API paths.
func (s *sim) controlCall(method, path, contentType string, body []byte) (int, string) {
	req := httptest.NewRequest(method, path, bytes.NewReader(body))
	if contentType != "" {
		req.Header.Set("Content-Type", contentType)
	}
	req.Header.Set("User-Agent", "kube-sim-scenario")
	req.Header.Set("Authorization", "Bearer "+s.cfg.token)
	rec := httptest.NewRecorder()
	s.ServeHTTP(rec, req)
	out, _ := io.ReadAll(rec.Result().Body)
	return rec.Code, string(out)
}

func (s *sim) runSteps(steps []scenarioStep) {
	start := time.Now()
	for _, st := range steps {
		if d := time.Until(start.Add(time.Duration(st.AfterMs) * time.Millisecond)); d > 0 {
			time.Sleep(d)
		}
		ct := st.ContentType
		if ct == "" && !strings.HasPrefix(st.Path, "/__sim/") {
			ct = "application/json"
			if st.Method == "PATCH" {
				ct = "application/merge-patch+json"
			}
		}
		body := []byte(st.Body)
		if st.Data != nil {
			body = []byte(*st.Data)
		}
		code, out := s.controlCall(st.Method, st.Path, ct, body)
		if code >= 300 {
			fmt.Fprintf(os.Stderr, "kube-sim: scenario step %s %s: %d %s\n", st.Method, st.Path, code, strings.TrimSpace(out))
		}
	}
}
