package main

import (
	"encoding/json"
	"fmt"
	"strconv"
	"sync"
	"time"
)

func jsonNumber(s string) json.Number { return json.Number(s) }

// containerState is the state of a container's current instance.
type containerState struct {
	State    string `json:"state"` // waiting, running, terminated
	Reason   string `json:"reason"`
	Message  string `json:"message"`
	ExitCode int    `json:"exitCode"`
}

type ctrRT struct {
	name      string
	init      bool
	st        containerState
	startedAt time.Time
	finished  time.Time
	restarts  int
	instance  int
	cur       *logBuffer
	prev      *logBuffer
	lastTerm  map[string]interface{}
}

type podRT struct {
	containers map[string]*ctrRT
}

// podRuntime plays the kubelet: it keeps each container's instances and their logs, and mirrors
// their states into the pod's status.
type podRuntime struct {
	s       *sim
	mu      sync.Mutex
	pods    map[string]*podRT
	pending map[string]*podRT // made for a pod being created, taken over once it is stored
	seq     int
}

func newPodRuntime(s *sim) *podRuntime {
	return &podRuntime{s: s, pods: map[string]*podRT{}, pending: map[string]*podRT{}}
}

// prepare builds the runtime of a pod about to be created from its status (or the start state)
// and renders the full status, so the pod is stored complete in one write.
func (p *podRuntime) prepare(pod object) {
	p.mu.Lock()
	defer p.mu.Unlock()
	key := objKey(metaString(pod, "namespace"), metaString(pod, "name"))
	rt := &podRT{containers: map[string]*ctrRT{}}
	for _, kind := range []struct {
		spec, status string
		init         bool
	}{{"initContainers", "initContainerStatuses", true}, {"containers", "containerStatuses", false}} {
		statuses := statusEntries(pod, kind.status)
		for _, cn := range specContainerNames(pod, kind.spec) {
			st, has := stateFromStatus(statuses[cn])
			if !has {
				st = containerState{State: "waiting", Reason: "ContainerCreating"}
			}
			rt.containers[cn] = p.newCtr(cn, kind.init, st)
		}
	}
	p.writeStatusWith(pod, rt)
	p.pending[key] = rt
}

func (p *podRuntime) commit(pod object) {
	p.mu.Lock()
	key := objKey(metaString(pod, "namespace"), metaString(pod, "name"))
	rt := p.pending[key]
	delete(p.pending, key)
	if rt != nil {
		if old := p.pods[key]; old != nil {
			for _, c := range old.containers {
				c.cur.end()
			}
		}
		p.pods[key] = rt
	}
	p.mu.Unlock()
	if rt == nil {
		p.sync(pod)
	}
}

func (p *podRuntime) newCtr(name string, init bool, st containerState) *ctrRT {
	p.seq++
	c := &ctrRT{name: name, init: init, st: st, cur: newLogBuffer(p.s.cfg.logHistoryBytes), instance: p.seq}
	if st.State != "waiting" {
		c.startedAt = time.Now()
	}
	if st.State == "terminated" {
		c.finished = time.Now()
		c.cur.end()
	}
	return c
}

func normalizeState(st containerState) containerState {
	switch st.State {
	case "", "running":
		st.State = "running"
	case "waiting":
		if st.Reason == "" {
			st.Reason = "ContainerCreating"
		}
	case "terminated":
		if st.Reason == "" {
			if st.ExitCode == 0 {
				st.Reason = "Completed"
			} else {
				st.Reason = "Error"
			}
		}
	}
	return st
}

// stateFromStatus reads a container's state back from a status entry.
func stateFromStatus(cs map[string]interface{}) (containerState, bool) {
	state, _ := cs["state"].(map[string]interface{})
	if state == nil {
		return containerState{}, false
	}
	if _, ok := state["running"]; ok {
		return containerState{State: "running"}, true
	}
	if wt, ok := state["waiting"].(map[string]interface{}); ok {
		r, _ := wt["reason"].(string)
		m, _ := wt["message"].(string)
		return normalizeState(containerState{State: "waiting", Reason: r, Message: m}), true
	}
	if t, ok := state["terminated"].(map[string]interface{}); ok {
		r, _ := t["reason"].(string)
		m, _ := t["message"].(string)
		code, _ := strconv.Atoi(fmt.Sprint(t["exitCode"]))
		return normalizeState(containerState{State: "terminated", Reason: r, Message: m, ExitCode: code}), true
	}
	return containerState{}, false
}

func statusEntries(pod object, field string) map[string]map[string]interface{} {
	st, _ := pod["status"].(map[string]interface{})
	list, _ := st[field].([]interface{})
	out := map[string]map[string]interface{}{}
	for _, x := range list {
		if m, ok := x.(map[string]interface{}); ok {
			if n, ok := m["name"].(string); ok {
				out[n] = m
			}
		}
	}
	return out
}

// sync brings the runtime of a pod in line with its stored object: new containers get an
// instance, removed ones end, and states written into the status (by a client or the control
// API) are taken over.
func (p *podRuntime) sync(pod object) {
	ns, name := metaString(pod, "namespace"), metaString(pod, "name")
	p.mu.Lock()
	defer p.mu.Unlock()
	rt := p.pods[objKey(ns, name)]
	if rt == nil {
		rt = &podRT{containers: map[string]*ctrRT{}}
		p.pods[objKey(ns, name)] = rt
	}
	seen := map[string]bool{}
	for _, kind := range []struct {
		spec, status string
		init         bool
	}{{"initContainers", "initContainerStatuses", true}, {"containers", "containerStatuses", false}} {
		statuses := statusEntries(pod, kind.status)
		for _, cn := range specContainerNames(pod, kind.spec) {
			seen[cn] = true
			st, has := stateFromStatus(statuses[cn])
			c := rt.containers[cn]
			if c == nil {
				if !has {
					st = containerState{State: "waiting", Reason: "ContainerCreating"}
				}
				rt.containers[cn] = p.newCtr(cn, kind.init, st)
				continue
			}
			if has && st != c.st {
				p.applyState(c, st)
			}
		}
	}
	for cn, c := range rt.containers {
		if !seen[cn] {
			c.cur.end()
			delete(rt.containers, cn)
		}
	}
}

func (p *podRuntime) applyState(c *ctrRT, st containerState) {
	if c.st.State == "waiting" && st.State != "waiting" {
		c.startedAt = time.Now()
	}
	if st.State == "terminated" && c.st.State != "terminated" {
		c.finished = time.Now()
		c.cur.end()
	}
	if st.State != "terminated" && c.st.State == "terminated" {
		// Leaving the terminated state means a new instance.
		p.restartLocked(c, st, false)
		return
	}
	c.st = st
}

func (p *podRuntime) restartLocked(c *ctrRT, next containerState, endOld bool) {
	if c.st.State != "terminated" {
		c.finished = time.Now()
		code := 0
		if endOld {
			code = 137
		}
		c.st = containerState{State: "terminated", ExitCode: code, Reason: map[bool]string{true: "Error", false: "Completed"}[code != 0]}
	}
	c.cur.end()
	c.lastTerm = map[string]interface{}{"terminated": map[string]interface{}{"exitCode": c.st.ExitCode, "reason": c.st.Reason,
		"startedAt": fmtTime(c.startedAt), "finishedAt": fmtTime(c.finished), "containerID": c.containerID()}}
	if c.st.Message != "" {
		c.lastTerm["terminated"].(map[string]interface{})["message"] = c.st.Message
	}
	c.prev = c.cur
	c.restarts++
	p.seq++
	c.instance = p.seq
	c.cur = newLogBuffer(p.s.cfg.logHistoryBytes)
	c.st = normalizeState(next)
	c.startedAt = time.Now()
	c.finished = time.Time{}
	if c.st.State == "terminated" {
		c.finished = time.Now()
		c.cur.end()
	}
}

func (c *ctrRT) containerID() string { return fmt.Sprintf("sim://%s-%d", c.name, c.instance) }

func fmtTime(t time.Time) interface{} {
	if t.IsZero() {
		return nil
	}
	return t.UTC().Format(time.RFC3339)
}

func (c *ctrRT) statusEntry() map[string]interface{} {
	state := map[string]interface{}{}
	switch c.st.State {
	case "running":
		state["running"] = map[string]interface{}{"startedAt": fmtTime(c.startedAt)}
	case "waiting":
		w := map[string]interface{}{"reason": c.st.Reason}
		if c.st.Message != "" {
			w["message"] = c.st.Message
		}
		state["waiting"] = w
	case "terminated":
		t := map[string]interface{}{"exitCode": c.st.ExitCode, "reason": c.st.Reason, "startedAt": fmtTime(c.startedAt),
			"finishedAt": fmtTime(c.finished), "containerID": c.containerID()}
		if c.st.Message != "" {
			t["message"] = c.st.Message
		}
		state["terminated"] = t
	}
	e := map[string]interface{}{"name": c.name, "state": state, "ready": c.st.State == "running",
		"restartCount": c.restarts, "image": "sim/" + c.name + ":latest", "imageID": "sim://sha256:0",
		"started": c.st.State == "running"}
	if c.lastTerm != nil {
		e["lastState"] = c.lastTerm
	} else {
		e["lastState"] = map[string]interface{}{}
	}
	if c.st.State != "waiting" || c.restarts > 0 {
		e["containerID"] = c.containerID()
	}
	return e
}

// writeStatus renders the runtime's container states into a pod object (under p.mu).
func (p *podRuntime) writeStatus(pod object) {
	p.writeStatusWith(pod, p.pods[objKey(metaString(pod, "namespace"), metaString(pod, "name"))])
}

func (p *podRuntime) writeStatusWith(pod object, rt *podRT) {
	st, _ := pod["status"].(map[string]interface{})
	if st == nil {
		st = map[string]interface{}{}
		pod["status"] = st
	}
	for _, kind := range []struct{ spec, status string }{{"initContainers", "initContainerStatuses"}, {"containers", "containerStatuses"}} {
		names := specContainerNames(pod, kind.spec)
		if len(names) == 0 {
			delete(st, kind.status)
			continue
		}
		var list []interface{}
		for _, n := range names {
			if rt != nil && rt.containers[n] != nil {
				list = append(list, rt.containers[n].statusEntry())
			}
		}
		st[kind.status] = list
	}
	ready := "True"
	if rt == nil {
		ready = "False"
	} else {
		for _, n := range specContainerNames(pod, "containers") {
			if c := rt.containers[n]; c == nil || c.st.State != "running" {
				ready = "False"
			}
		}
	}
	phase, _ := st["phase"].(string)
	if phase != "Running" {
		ready = "False"
	}
	now := nowTimestamp()
	st["conditions"] = []interface{}{
		map[string]interface{}{"type": "Initialized", "status": "True", "lastProbeTime": nil, "lastTransitionTime": now},
		map[string]interface{}{"type": "Ready", "status": ready, "lastProbeTime": nil, "lastTransitionTime": now},
		map[string]interface{}{"type": "ContainersReady", "status": ready, "lastProbeTime": nil, "lastTransitionTime": now},
		map[string]interface{}{"type": "PodScheduled", "status": "True", "lastProbeTime": nil, "lastTransitionTime": now},
	}
}

// refresh rewrites a pod's status from the runtime (one MODIFIED event), optionally changing it
// first with fn.
func (p *podRuntime) refresh(ns, name string, fn func(pod object)) (object, error) {
	var out object
	_, _, err := p.s.store.mutate("/pods", ns, name, func(cur object) (object, error) {
		if cur == nil {
			return nil, errNotFound(groupResource{"", "pods"}, name)
		}
		n := deepCopyJSON(cur).(object)
		if fn != nil {
			fn(n)
		}
		p.mu.Lock()
		p.writeStatus(n)
		p.mu.Unlock()
		out = n
		return n, nil
	})
	return out, err
}

func (p *podRuntime) remove(ns, name string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	rt := p.pods[objKey(ns, name)]
	if rt == nil {
		return
	}
	for _, c := range rt.containers {
		c.cur.end()
		if c.prev != nil {
			c.prev.end()
		}
	}
	delete(p.pods, objKey(ns, name))
}

// logFor finds the buffer a log request reads, with the kubelet's answers for containers that
// have nothing to show.
func (p *podRuntime) logFor(ns, pod, container string, previous bool) (*logBuffer, *apiError) {
	p.mu.Lock()
	defer p.mu.Unlock()
	rt := p.pods[objKey(ns, pod)]
	if rt == nil {
		return nil, errNotFound(groupResource{"", "pods"}, pod)
	}
	c := rt.containers[container]
	if c == nil {
		return nil, errBadRequest(fmt.Sprintf("container %s is not valid for pod %s", container, pod))
	}
	if previous {
		if c.prev == nil {
			return nil, errBadRequest(fmt.Sprintf("previous terminated container %q in pod %q not found", container, pod))
		}
		return c.prev, nil
	}
	if c.st.State == "waiting" {
		if c.prev != nil {
			return c.prev, nil
		}
		return nil, errBadRequest(fmt.Sprintf("container %q in pod %q is waiting to start: %s", container, pod, c.st.Reason))
	}
	return c.cur, nil
}

// currentBuffer is the buffer writes go to (even while the container waits).
func (p *podRuntime) currentBuffer(ns, pod, container string) (*logBuffer, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	rt := p.pods[objKey(ns, pod)]
	if rt == nil {
		return nil, fmt.Errorf("pod %s/%s not found", ns, pod)
	}
	c := rt.containers[container]
	if c == nil {
		return nil, fmt.Errorf("container %s not found in pod %s/%s", container, ns, pod)
	}
	return c.cur, nil
}

func (p *podRuntime) setState(ns, pod, container string, st containerState) error {
	st = normalizeState(st)
	if st.State != "waiting" && st.State != "running" && st.State != "terminated" {
		return fmt.Errorf("unknown state %q", st.State)
	}
	p.mu.Lock()
	rt := p.pods[objKey(ns, pod)]
	var c *ctrRT
	if rt != nil {
		c = rt.containers[container]
	}
	if c == nil {
		p.mu.Unlock()
		return fmt.Errorf("container %s not found in pod %s/%s", container, ns, pod)
	}
	p.applyState(c, st)
	p.mu.Unlock()
	_, err := p.refresh(ns, pod, nil)
	return err
}

func (p *podRuntime) restart(ns, pod, container string, exitCode int, reason string, next containerState) error {
	p.mu.Lock()
	rt := p.pods[objKey(ns, pod)]
	var c *ctrRT
	if rt != nil {
		c = rt.containers[container]
	}
	if c == nil {
		p.mu.Unlock()
		return fmt.Errorf("container %s not found in pod %s/%s", container, ns, pod)
	}
	if c.st.State != "terminated" {
		if reason == "" {
			reason = map[bool]string{true: "Error", false: "Completed"}[exitCode != 0]
		}
		c.finished = time.Now()
		c.st = containerState{State: "terminated", ExitCode: exitCode, Reason: reason}
	}
	p.restartLocked(c, next, false)
	p.mu.Unlock()
	_, err := p.refresh(ns, pod, nil)
	return err
}

// Hooks of the generic store for the kinds with behaviour of their own.

func (s *sim) beforeCreate(res *resourceInfo, o object) *apiError {
	switch {
	case res.Group == "" && res.Kind == "Pod":
		spec, _ := o["spec"].(map[string]interface{})
		if spec == nil {
			spec = map[string]interface{}{}
			o["spec"] = spec
		}
		if len(specContainerNames(o, "containers")) == 0 {
			return errInvalid("", "Pod", metaString(o, "name"), []fieldError{{Field: "spec.containers", Type: "FieldValueRequired"}})
		}
		if n, _ := spec["nodeName"].(string); n == "" {
			spec["nodeName"] = "sim-node"
		}
		if _, ok := spec["restartPolicy"]; !ok {
			spec["restartPolicy"] = "Always"
		}
		o["status"] = s.initialPodStatus(o)
		s.pods.prepare(o)
	case res.Group == "" && res.Kind == "Namespace":
		o["spec"] = map[string]interface{}{"finalizers": []interface{}{"kubernetes"}}
		o["status"] = map[string]interface{}{"phase": "Active"}
		md := meta(o)
		l, _ := md["labels"].(map[string]interface{})
		if l == nil {
			l = map[string]interface{}{}
			md["labels"] = l
		}
		l["kubernetes.io/metadata.name"] = metaString(o, "name")
	case res.Kind == "CustomResourceDefinition":
		if _, aerr := crdResources(o); aerr != nil {
			return aerr
		}
		o["status"] = crdStatus(o)
	}
	return nil
}

func (s *sim) initialPodStatus(o object) map[string]interface{} {
	phase := "Pending"
	state := map[string]interface{}{"waiting": map[string]interface{}{"reason": "ContainerCreating"}}
	if s.cfg.autoRunPods {
		phase = "Running"
		state = map[string]interface{}{"running": map[string]interface{}{"startedAt": nowTimestamp()}}
	}
	st := map[string]interface{}{"phase": phase, "hostIP": "10.0.0.1", "startTime": nowTimestamp()}
	if s.cfg.autoRunPods {
		st["podIP"] = "10.244.0.10"
		st["podIPs"] = []interface{}{map[string]interface{}{"ip": "10.244.0.10"}}
	}
	for _, kind := range []struct{ spec, status string }{{"initContainers", "initContainerStatuses"}, {"containers", "containerStatuses"}} {
		var list []interface{}
		for _, n := range specContainerNames(o, kind.spec) {
			s := state
			if kind.spec == "initContainers" && phase == "Running" {
				s = map[string]interface{}{"terminated": map[string]interface{}{"exitCode": 0, "reason": "Completed"}}
			}
			list = append(list, map[string]interface{}{"name": n, "state": s})
		}
		if list != nil {
			st[kind.status] = list
		}
	}
	return st
}

func (s *sim) afterCreate(res *resourceInfo, o object) {
	switch {
	case res.Group == "" && res.Kind == "Pod":
		s.pods.commit(o)
	case res.Kind == "CustomResourceDefinition":
		s.registerCRD(o)
	}
}

func (s *sim) beforeUpdate(res *resourceInfo, cur, next object) *apiError {
	if res.Kind == "CustomResourceDefinition" {
		if _, aerr := crdResources(next); aerr != nil {
			return aerr
		}
		next["status"] = crdStatus(next)
	}
	return nil
}

func (s *sim) afterUpdate(res *resourceInfo, o object) {
	switch {
	case res.Group == "" && res.Kind == "Pod":
		s.pods.sync(o)
	case res.Kind == "CustomResourceDefinition":
		s.registerCRD(o)
	}
}

func (s *sim) afterDelete(res *resourceInfo, o object) {
	switch {
	case res.Group == "" && res.Kind == "Pod":
		s.pods.remove(metaString(o, "namespace"), metaString(o, "name"))
	case res.Group == "" && res.Kind == "Namespace":
		ns := metaString(o, "name")
		s.reg.mu.RLock()
		var infos []*resourceInfo
		seen := map[string]bool{}
		for _, ri := range s.reg.resources {
			if ri.Namespaced && !seen[ri.storeKey()] {
				seen[ri.storeKey()] = true
				infos = append(infos, ri)
			}
		}
		s.reg.mu.RUnlock()
		for _, ri := range infos {
			objs, _ := s.store.list(ri.storeKey(), ns)
			for _, x := range objs {
				s.delete(ri, ns, metaString(x, "name"), &deleteOptions{})
			}
		}
	case res.Kind == "CustomResourceDefinition":
		s.unregisterCRD(o)
	}
}

func (s *sim) ensureNamespace(ns string) {
	if s.store.get("/namespaces", "", ns) != nil {
		return
	}
	res := s.reg.lookup("", "v1", "namespaces")
	s.create(res, "", object{"apiVersion": "v1", "kind": "Namespace", "metadata": map[string]interface{}{"name": ns}}, false, false)
}
