package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

type object = map[string]interface{}

// event is one change of the store, kept in a bounded history for watches that resume from a
// resourceVersion.
type event struct {
	RV   uint64
	Key  string // resource store key
	Type string // ADDED, MODIFIED, DELETED
	Obj  object // state after (for DELETED: the last state, with the deletion's resourceVersion)
	Old  object // state before (nil for ADDED)
	Raw  []byte // when set, written to a watch stream as is instead of an event (watchctl.go)
}

type store struct {
	mu       sync.Mutex
	rv       uint64
	objs     map[string]map[string]object // store key -> "ns/name" -> object
	history  []event
	histMax  int
	watchers map[int]*watcher
	nextW    int
	queueMax int
}

func newStore(queueMax int) *store {
	return &store{objs: map[string]map[string]object{}, histMax: 10000, watchers: map[int]*watcher{}, queueMax: queueMax}
}

func objKey(ns, name string) string { return ns + "/" + name }

func newUID() string {
	var b [16]byte
	rand.Read(b[:])
	b[6] = (b[6] & 0x0f) | 0x40
	b[8] = (b[8] & 0x3f) | 0x80
	h := hex.EncodeToString(b[:])
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:]
}

func meta(o object) map[string]interface{} {
	m, _ := o["metadata"].(map[string]interface{})
	if m == nil {
		m = map[string]interface{}{}
		o["metadata"] = m
	}
	return m
}

func metaString(o object, field string) string {
	m, _ := o["metadata"].(map[string]interface{})
	s, _ := m[field].(string)
	return s
}

func labelsOf(o object) map[string]string {
	m, _ := o["metadata"].(map[string]interface{})
	l, _ := m["labels"].(map[string]interface{})
	out := make(map[string]string, len(l))
	for k, v := range l {
		if s, ok := v.(string); ok {
			out[k] = s
		}
	}
	return out
}

// fieldValue reads a dotted path as the text a field selector compares against.
func fieldValue(o object, path string) (string, bool) {
	var cur interface{} = o
	for _, p := range strings.Split(path, ".") {
		m, ok := cur.(map[string]interface{})
		if !ok {
			return "", false
		}
		cur, ok = m[p]
		if !ok {
			return "", false
		}
	}
	switch v := cur.(type) {
	case string:
		return v, true
	case bool:
		return strconv.FormatBool(v), true
	case json.Number:
		return v.String(), true
	case nil:
		return "", true
	}
	b, _ := json.Marshal(cur)
	return string(b), true
}

func fieldsOf(o object, ri *resourceInfo) map[string]string {
	out := map[string]string{}
	for f := range ri.Fields {
		v, _ := fieldValue(o, f)
		out[f] = v
	}
	if ri.Kind == "Pod" {
		if _, ok := fieldValue(o, "spec.hostNetwork"); !ok {
			out["spec.hostNetwork"] = "false"
		}
	}
	return out
}

func (s *store) nextRV() uint64 {
	s.rv++
	return s.rv
}

func (s *store) currentRV() uint64 {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.rv
}

func (s *store) get(key, ns, name string) object {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.objs[key][objKey(ns, name)]
}

// list returns the objects of one resource (namespace "" = all) sorted by namespace and name, and
// the store's resourceVersion at that moment.
func (s *store) list(key, ns string) ([]object, uint64) {
	s.mu.Lock()
	defer s.mu.Unlock()
	var out []object
	for _, o := range s.objs[key] {
		if ns == "" || metaString(o, "namespace") == ns {
			out = append(out, o)
		}
	}
	sortObjects(out)
	return out, s.rv
}

func sortObjects(out []object) {
	sort.Slice(out, func(i, j int) bool {
		ni, nj := metaString(out[i], "namespace"), metaString(out[j], "namespace")
		if ni != nj {
			return ni < nj
		}
		return metaString(out[i], "name") < metaString(out[j], "name")
	})
}

// mutate runs fn under the store lock with the current object (nil when absent); fn returns the
// new object (nil to delete) or an error. The store assigns resourceVersion, records the event
// and tells the watchers. The returned object must not be changed afterwards by anyone.
func (s *store) mutate(key, ns, name string, fn func(cur object) (object, error)) (object, object, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	m := s.objs[key]
	if m == nil {
		m = map[string]object{}
		s.objs[key] = m
	}
	k := objKey(ns, name)
	cur := m[k]
	next, err := fn(cur)
	if err != nil {
		return nil, cur, err
	}
	if next == nil && cur == nil {
		return nil, nil, nil
	}
	rv := s.nextRV()
	var ev event
	if next == nil {
		delete(m, k)
		last := deepCopyJSON(cur).(object)
		meta(last)["resourceVersion"] = strconv.FormatUint(rv, 10)
		ev = event{RV: rv, Key: key, Type: "DELETED", Obj: last, Old: cur}
		next = last
	} else {
		meta(next)["resourceVersion"] = strconv.FormatUint(rv, 10)
		m[k] = next
		if cur == nil {
			ev = event{RV: rv, Key: key, Type: "ADDED", Obj: next}
		} else {
			ev = event{RV: rv, Key: key, Type: "MODIFIED", Obj: next, Old: cur}
		}
	}
	s.history = append(s.history, ev)
	if len(s.history) > s.histMax {
		s.history = append([]event(nil), s.history[len(s.history)-s.histMax/2:]...)
	}
	for _, w := range s.watchers {
		if w.key == key {
			w.offer(ev)
		}
	}
	return next, cur, nil
}

// dropAll removes every object of a resource (a CRD went away), telling the watchers.
func (s *store) dropAll(key string) {
	s.mu.Lock()
	var names [][2]string
	for _, o := range s.objs[key] {
		names = append(names, [2]string{metaString(o, "namespace"), metaString(o, "name")})
	}
	s.mu.Unlock()
	for _, n := range names {
		s.mutate(key, n[0], n[1], func(object) (object, error) { return nil, nil })
	}
	s.mu.Lock()
	for _, w := range s.watchers {
		if w.key == key {
			w.finish(nil)
		}
	}
	s.mu.Unlock()
}

// Watches.

type watcher struct {
	id     int
	key    string
	ns     string
	ri     *resourceInfo
	labels labelSelector
	fields fieldSelector
	info   map[string]string // path, query, connId for /__sim/watches

	mu     sync.Mutex
	queue  []event
	notify chan struct{}
	done   chan struct{}
	closed bool
	errObj object // ERROR event to send before ending, if any
	max    int
}

func (w *watcher) matches(o object) bool {
	if o == nil {
		return false
	}
	if w.ns != "" && metaString(o, "namespace") != w.ns {
		return false
	}
	if len(w.labels) > 0 && !w.labels.Matches(labelsOf(o)) {
		return false
	}
	if len(w.fields) > 0 && !w.fields.Matches(fieldsOf(o, w.ri)) {
		return false
	}
	return true
}

// offer turns a store event into what this watch should see (if anything) and queues it.
func (w *watcher) offer(ev event) {
	newIn := ev.Type != "DELETED" && w.matches(ev.Obj)
	oldIn := false
	if ev.Type == "DELETED" {
		oldIn = w.matches(ev.Old)
	} else if ev.Old != nil {
		oldIn = w.matches(ev.Old)
	}
	var out event
	switch {
	case ev.Type == "DELETED" && oldIn:
		out = ev
	case newIn && oldIn:
		out = event{RV: ev.RV, Type: "MODIFIED", Obj: ev.Obj}
	case newIn && !oldIn:
		out = event{RV: ev.RV, Type: "ADDED", Obj: ev.Obj}
	case !newIn && oldIn && ev.Type != "DELETED":
		// It left the selection: report its last matching state with the new resourceVersion.
		last := deepCopyJSON(ev.Old).(object)
		meta(last)["resourceVersion"] = strconv.FormatUint(ev.RV, 10)
		out = event{RV: ev.RV, Type: "DELETED", Obj: last}
	default:
		return
	}
	w.push(out)
}

func (w *watcher) push(ev event) {
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.closed {
		return
	}
	if len(w.queue) >= w.max {
		// A watcher that falls this far behind is ended, as the real server ends slow watchers.
		w.closed = true
		w.queue = nil
		close(w.done)
		return
	}
	w.queue = append(w.queue, ev)
	select {
	case w.notify <- struct{}{}:
	default:
	}
}

func (w *watcher) take() ([]event, bool) {
	w.mu.Lock()
	defer w.mu.Unlock()
	q := w.queue
	w.queue = nil
	return q, w.closed
}

// finish ends the watch after what is queued, sending errObj as an ERROR event first if given.
func (w *watcher) finish(errObj object) {
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.closed {
		return
	}
	w.closed = true
	w.errObj = errObj
	close(w.done)
}

// watch registers a watcher. With fromRV 0, every matching object is queued first as ADDED; else
// the history after fromRV is replayed (an error when it no longer reaches back that far).
func (s *store) watch(ri *resourceInfo, ns string, ls labelSelector, fs fieldSelector, fromRV uint64, fromGiven bool, info map[string]string) (*watcher, *apiError) {
	s.mu.Lock()
	defer s.mu.Unlock()
	w := &watcher{key: ri.storeKey(), ns: ns, ri: ri, labels: ls, fields: fs, info: info,
		notify: make(chan struct{}, 1), done: make(chan struct{}), max: s.queueMax}
	if !fromGiven {
		var objs []object
		for _, o := range s.objs[w.key] {
			if w.matches(o) {
				objs = append(objs, o)
			}
		}
		sortObjects(objs)
		for _, o := range objs {
			rv, _ := strconv.ParseUint(metaString(o, "resourceVersion"), 10, 64)
			w.queue = append(w.queue, event{RV: rv, Type: "ADDED", Obj: o})
		}
	} else if fromRV < s.rv {
		oldest := s.rv
		if len(s.history) > 0 {
			oldest = s.history[0].RV - 1
		}
		if fromRV < oldest {
			return nil, errExpired(fmt.Sprintf("too old resource version: %d (%d)", fromRV, oldest+1))
		}
		for _, ev := range s.history {
			if ev.RV > fromRV && ev.Key == w.key {
				w.offer(ev)
			}
		}
	}
	if len(w.queue) > 0 {
		select {
		case w.notify <- struct{}{}:
		default:
		}
	}
	s.nextW++
	w.id = s.nextW
	s.watchers[w.id] = w
	return w, nil
}

func (s *store) unwatch(w *watcher) {
	s.mu.Lock()
	delete(s.watchers, w.id)
	s.mu.Unlock()
	w.finish(nil)
}

func (s *store) closeAllWatches(errObj object) int {
	s.mu.Lock()
	defer s.mu.Unlock()
	n := 0
	for _, w := range s.watchers {
		w.finish(errObj)
		n++
	}
	return n
}

func (s *store) watchList() []map[string]interface{} {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []map[string]interface{}{}
	for _, w := range s.watchers {
		m := map[string]interface{}{"id": w.id}
		for k, v := range w.info {
			m[k] = v
		}
		out = append(out, m)
	}
	sort.Slice(out, func(i, j int) bool { return out[i]["id"].(int) < out[j]["id"].(int) })
	return out
}

func nowTimestamp() string { return time.Now().UTC().Format(time.RFC3339) }
