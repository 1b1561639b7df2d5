package main

import (
	"bufio"
	"context"
	"crypto/subtle"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

type config struct {
	dir             string
	port            int
	maxStreams      int
	http1Only       bool
	scenario        string
	token           string
	logHistoryBytes int64
	watchQueue      int
	journalMax      int
	journalBodyMax  int
	autoRunPods     bool
}

// sim is the whole simulated API server.
type sim struct {
	cfg   config
	reg   *registry
	store *store
	pods  *podRuntime

	usersMu sync.RWMutex
	users   map[string]*user // by token

	journal *journal
	faults  *faultSet
	valid   *validations

	connsMu sync.Mutex
	conns   map[uint64]net.Conn
	connSeq uint64
	freezer *freezer // connections that can be made silent (freeze.go)

	gensMu sync.Mutex
	gens   map[string]*generator
	genSeq int

	delMu     sync.Mutex
	deletions []map[string]interface{}

	streamsMu  sync.Mutex
	logStreams map[*logFollower]struct{}
	watchCount int64
	startTime  time.Time
	serverAddr string
}

type user struct {
	Name  string     `json:"name"`
	Token string     `json:"token"`
	Rules []authRule `json:"rules"`
	admin bool
}

type authRule struct {
	Verbs      []string `json:"verbs"`
	Resources  []string `json:"resources"`
	Groups     []string `json:"groups"`
	Namespaces []string `json:"namespaces"`
}

func inOrAny(list []string, v string) bool {
	if len(list) == 0 {
		return true
	}
	for _, x := range list {
		if x == v || x == "*" {
			return true
		}
	}
	return false
}

func (u *user) allowed(ri *requestInfo) bool {
	if u.admin || !ri.IsResource {
		return true
	}
	res := ri.Resource
	if ri.Subresource != "" {
		res += "/" + ri.Subresource
	}
	for _, r := range u.Rules {
		if inOrAny(r.Verbs, ri.Verb) && inOrAny(r.Resources, res) && inOrAny(r.Groups, ri.Group) && inOrAny(r.Namespaces, ri.Namespace) {
			return true
		}
	}
	return false
}

type connIDKey struct{}
type reqStateKey struct{}

// reqState travels with a request so that the journal and the fault machinery can see it.
type reqState struct {
	entry  *journalEntry
	connID uint64
	user   string
}

func newSim(cfg config) *sim {
	s := &sim{cfg: cfg, reg: newRegistry(), store: newStore(cfg.watchQueue), users: map[string]*user{},
		journal: newJournal(cfg.journalMax), faults: &faultSet{}, valid: &validations{}, conns: map[uint64]net.Conn{},
		gens: map[string]*generator{}, logStreams: map[*logFollower]struct{}{}, startTime: time.Now(),
		freezer: newFreezer()}
	s.pods = newPodRuntime(s)
	s.users[cfg.token] = &user{Name: "admin", Token: cfg.token, admin: true}
	for _, ns := range []string{"default", "kube-system", "kube-public", "kube-node-lease"} {
		s.ensureNamespace(ns)
	}
	return s
}

func (s *sim) connContext(ctx context.Context, c net.Conn) context.Context {
	id := atomic.AddUint64(&s.connSeq, 1)
	s.connsMu.Lock()
	s.conns[id] = c
	s.connsMu.Unlock()
	return context.WithValue(ctx, connIDKey{}, id)
}

func (s *sim) connState(c net.Conn, st http.ConnState) {
	if st != http.StateClosed && st != http.StateHijacked {
		return
	}
	s.connsMu.Lock()
	for id, x := range s.conns {
		if x == c {
			delete(s.conns, id)
		}
	}
	s.connsMu.Unlock()
}

// resetConn closes a client connection with a TCP reset rather than an orderly close.
func resetConn(c net.Conn) {
	type netConner interface{ NetConn() net.Conn }
	raw := c
	if nc, ok := c.(netConner); ok {
		raw = nc.NetConn()
	}
	if fc, ok := raw.(*freezeConn); ok {
		fc.reset()
		return
	}
	if tc, ok := raw.(*net.TCPConn); ok {
		tc.SetLinger(0)
	}
	raw.Close()
}

func (s *sim) resetConnections() int {
	s.connsMu.Lock()
	var cs []net.Conn
	for id, c := range s.conns {
		cs = append(cs, c)
		delete(s.conns, id)
	}
	s.connsMu.Unlock()
	for _, c := range cs {
		resetConn(c)
	}
	return len(cs)
}

func (s *sim) resetConnByID(id uint64) {
	s.connsMu.Lock()
	c := s.conns[id]
	delete(s.conns, id)
	s.connsMu.Unlock()
	if c != nil {
		resetConn(c)
	}
}

// ServeHTTP is the entry of every request: control API, or journal, auth, faults, then the API.
func (s *sim) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if strings.HasPrefix(r.URL.Path, "/__sim/") || r.URL.Path == "/__sim" {
		s.serveControl(w, r)
		return
	}
	connID, _ := r.Context().Value(connIDKey{}).(uint64)
	body, bodyErr := readBody(r)
	entry := s.journal.begin(r, connID, body, s.cfg.journalBodyMax)
	rw := &respWriter{ResponseWriter: w, entry: entry, journal: s.journal}
	defer func() {
		if p := recover(); p != nil {
			s.journal.finish(entry)
			if p == http.ErrAbortHandler {
				panic(p)
			}
			// A handler fault must not take the server down; answer as the real server would.
			if !rw.wroteHeader {
				writeAPIError(rw, errInternal(fmt.Errorf("%v", p)))
			}
			return
		}
		s.journal.finish(entry)
	}()
	if bodyErr != nil {
		writeAPIError(rw, errBadRequest(bodyErr.Error()))
		return
	}
	u := s.authenticate(r)
	if u == nil {
		writeAPIError(rw, errUnauthorized())
		return
	}
	s.journal.setUser(entry, u.Name)
	ri := parseRequestInfo(r)
	if !u.allowed(ri) {
		writeAPIError(rw, errForbidden(ri, u.Name))
		return
	}
	if f := s.faults.match(r); f != nil {
		if done := s.applyFault(f, rw, r, ri, u, connID); done {
			return
		}
	}
	s.serveAPI(rw, r, ri, body)
}

const maxBody = 64 << 20

func readBody(r *http.Request) ([]byte, error) {
	if r.Body == nil {
		return nil, nil
	}
	b, err := io.ReadAll(io.LimitReader(r.Body, maxBody+1))
	if err != nil {
		return nil, fmt.Errorf("unable to read the request body: %v", err)
	}
	if len(b) > maxBody {
		return nil, fmt.Errorf("request entity too large: limit is %d", maxBody)
	}
	return b, nil
}

func (s *sim) authenticate(r *http.Request) *user {
	if h := r.Header.Get("Authorization"); h != "" {
		parts := strings.SplitN(h, " ", 2)
		if len(parts) == 2 && strings.EqualFold(parts[0], "bearer") {
			tok := strings.TrimSpace(parts[1])
			s.usersMu.RLock()
			defer s.usersMu.RUnlock()
			for t, u := range s.users {
				if subtle.ConstantTimeCompare([]byte(t), []byte(tok)) == 1 {
					return u
				}
			}
		}
		return nil
	}
	if r.TLS != nil && len(r.TLS.VerifiedChains) > 0 {
		return &user{Name: r.TLS.VerifiedChains[0][0].Subject.CommonName, admin: true}
	}
	return nil
}

// respWriter records the status in the journal and carries the cut-after-bytes faults.
type respWriter struct {
	http.ResponseWriter
	entry       *journalEntry
	journal     *journal
	wroteHeader bool
	written     int64
	cutAfter    int64 // abort the response after so many body bytes (0 = never)
	endAfter    int64 // end the response cleanly after so many body bytes (0 = never)
	ended       bool
}

func (w *respWriter) WriteHeader(code int) {
	if w.wroteHeader {
		return
	}
	w.wroteHeader = true
	w.journal.setStatus(w.entry, code)
	w.ResponseWriter.WriteHeader(code)
}

var errStreamEnded = errors.New("stream ended by fault")

func (w *respWriter) Write(b []byte) (int, error) {
	if !w.wroteHeader {
		w.WriteHeader(200)
	}
	if w.ended {
		return 0, errStreamEnded
	}
	if w.cutAfter > 0 && w.written+int64(len(b)) >= w.cutAfter {
		n := w.cutAfter - w.written
		w.ResponseWriter.Write(b[:n])
		if f, ok := w.ResponseWriter.(http.Flusher); ok {
			f.Flush()
		}
		panic(http.ErrAbortHandler)
	}
	if w.endAfter > 0 && w.written+int64(len(b)) >= w.endAfter {
		n := w.endAfter - w.written
		w.ResponseWriter.Write(b[:n])
		w.written += n
		w.ended = true
		return int(n), errStreamEnded
	}
	n, err := w.ResponseWriter.Write(b)
	w.written += int64(n)
	return n, err
}

func (w *respWriter) Flush() {
	if !w.wroteHeader {
		w.WriteHeader(200)
	}
	if f, ok := w.ResponseWriter.(http.Flusher); ok {
		f.Flush()
	}
}

func writeJSON(w http.ResponseWriter, code int, v interface{}) {
	var b []byte
	if o, ok := v.(object); ok {
		b = encodeObject(o)
	} else {
		b, _ = json.Marshal(v)
	}
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Cache-Control", "no-cache, private")
	w.WriteHeader(code)
	w.Write(b)
	w.Write([]byte("\n"))
}

// encodeObject writes an object with kind, apiVersion and metadata first and status last, as the
// real server's typed encoding orders them; everything inside is in key order.
func encodeObject(o object) []byte {
	var b strings.Builder
	b.WriteByte('{')
	first := true
	put := func(k string, v interface{}) {
		if !first {
			b.WriteByte(',')
		}
		first = false
		kb, _ := json.Marshal(k)
		b.Write(kb)
		b.WriteByte(':')
		if sub, ok := v.(object); ok && (k == "items" || k == "object") {
			b.Write(encodeObject(sub))
			return
		}
		if list, ok := v.([]interface{}); ok && k == "items" {
			b.WriteByte('[')
			for i, it := range list {
				if i > 0 {
					b.WriteByte(',')
				}
				if m, ok := it.(map[string]interface{}); ok {
					b.Write(encodeObject(m))
				} else {
					x, _ := json.Marshal(it)
					b.Write(x)
				}
			}
			b.WriteByte(']')
			return
		}
		vb, _ := json.Marshal(v)
		b.Write(vb)
	}
	for _, k := range []string{"kind", "apiVersion", "metadata"} {
		if v, ok := o[k]; ok {
			put(k, v)
		}
	}
	var rest []string
	for k := range o {
		if k != "kind" && k != "apiVersion" && k != "metadata" && k != "status" {
			rest = append(rest, k)
		}
	}
	sortStrings(rest)
	for _, k := range rest {
		put(k, o[k])
	}
	if v, ok := o["status"]; ok {
		put("status", v)
	}
	b.WriteByte('}')
	return []byte(b.String())
}

// Journal.

type journalEntry struct {
	Seq         uint64              `json:"seq"`
	Time        string              `json:"time"`
	Method      string              `json:"method"`
	Path        string              `json:"path"`
	Query       string              `json:"query"`
	Params      map[string][]string `json:"params"`
	ContentType string              `json:"contentType"`
	Accept      string              `json:"accept"`
	Body        string              `json:"body"`
	Proto       string              `json:"proto"`
	ConnID      uint64              `json:"connId"`
	UserAgent   string              `json:"userAgent"`
	User        string              `json:"user"`
	Status      int                 `json:"status"`
	Done        bool                `json:"done"`
}

type journal struct {
	mu      sync.Mutex
	entries []*journalEntry
	seq     uint64
	max     int
}

func newJournal(max int) *journal { return &journal{max: max} }

var secretKindRE = regexp.MustCompile(`"kind"\s*:\s*"Secret"`)

// redactBody hides the values of Secret data in a recorded body.
func redactBody(path string, body []byte) string {
	if len(body) == 0 {
		return ""
	}
	if !strings.Contains(path, "/secrets") && !secretKindRE.Match(body) {
		return string(body)
	}
	v, err := decodeJSON(body)
	if err != nil {
		return "<redacted>"
	}
	var walk func(x interface{})
	walk = func(x interface{}) {
		switch t := x.(type) {
		case map[string]interface{}:
			for _, k := range []string{"data", "stringData"} {
				if d, ok := t[k].(map[string]interface{}); ok {
					for dk := range d {
						d[dk] = "<redacted>"
					}
				}
			}
			for _, c := range t {
				walk(c)
			}
		case []interface{}:
			for _, c := range t {
				walk(c)
			}
		}
	}
	walk(v)
	b, _ := json.Marshal(v)
	return string(b)
}

func (j *journal) begin(r *http.Request, connID uint64, body []byte, bodyMax int) *journalEntry {
	b := redactBody(r.URL.Path, body)
	if len(b) > bodyMax {
		b = b[:bodyMax]
	}
	params := map[string][]string(r.URL.Query())
	e := &journalEntry{Time: time.Now().UTC().Format(time.RFC3339Nano), Method: r.Method, Path: r.URL.Path,
		Query: r.URL.RawQuery, Params: params, ContentType: r.Header.Get("Content-Type"), Accept: r.Header.Get("Accept"),
		Body: b, Proto: r.Proto, ConnID: connID, UserAgent: r.UserAgent()}
	if e.Params == nil {
		e.Params = map[string][]string{}
	}
	j.mu.Lock()
	defer j.mu.Unlock()
	j.seq++
	e.Seq = j.seq
	j.entries = append(j.entries, e)
	if len(j.entries) > j.max {
		j.entries = append([]*journalEntry(nil), j.entries[len(j.entries)-j.max:]...)
	}
	return e
}

func (j *journal) setStatus(e *journalEntry, code int) {
	j.mu.Lock()
	e.Status = code
	j.mu.Unlock()
}

func (j *journal) setUser(e *journalEntry, u string) {
	j.mu.Lock()
	e.User = u
	j.mu.Unlock()
}

func (j *journal) finish(e *journalEntry) {
	j.mu.Lock()
	e.Done = true
	j.mu.Unlock()
}

func (j *journal) snapshot(since uint64) []byte {
	j.mu.Lock()
	defer j.mu.Unlock()
	out := make([]journalEntry, 0, len(j.entries))
	for _, e := range j.entries {
		if e.Seq > since {
			out = append(out, *e)
		}
	}
	b, _ := json.Marshal(out)
	return b
}

func (j *journal) clear() {
	j.mu.Lock()
	j.entries = nil
	j.mu.Unlock()
}

// Faults.

type faultRule struct {
	ID         string          `json:"id"`
	Method     string          `json:"method"`
	Path       string          `json:"path"`
	Query      string          `json:"query"`
	Count      int             `json:"count"`
	Action     string          `json:"action"`
	Status     int             `json:"status"`
	Body       json.RawMessage `json:"body,omitempty"`
	LatencyMs  int             `json:"latencyMs"`
	AfterBytes int64           `json:"afterBytes"`
	// With "status": the Retry-After header's seconds (absent when not given).
	RetryAfterSeconds *int `json:"retryAfterSeconds,omitempty"`
	Remaining         int  `json:"remaining"`
	Hits              int  `json:"hits"`

	pathRE, queryRE *regexp.Regexp
	release         chan struct{}
}

type faultSet struct {
	mu    sync.Mutex
	rules []*faultRule
	seq   int
}

func (f *faultSet) add(r *faultRule) error {
	var err error
	if r.Path != "" {
		if r.pathRE, err = regexp.Compile(r.Path); err != nil {
			return err
		}
	}
	if r.Query != "" {
		if r.queryRE, err = regexp.Compile(r.Query); err != nil {
			return err
		}
	}
	if r.Action == "" {
		if r.LatencyMs > 0 && r.Status == 0 {
			r.Action = "delay"
		} else {
			r.Action = "status"
		}
	}
	switch r.Action {
	case "status", "delay", "hang", "cut", "malformed", "reset", "close":
	default:
		return fmt.Errorf("unknown fault action %q", r.Action)
	}
	if r.Action == "status" && r.Status == 0 {
		r.Status = 500
	}
	r.Remaining = r.Count
	r.release = make(chan struct{})
	f.mu.Lock()
	defer f.mu.Unlock()
	f.seq++
	r.ID = "f" + strconv.Itoa(f.seq)
	f.rules = append(f.rules, r)
	return nil
}

func (f *faultSet) match(r *http.Request) *faultRule {
	f.mu.Lock()
	defer f.mu.Unlock()
	for _, fr := range f.rules {
		if fr.Count > 0 && fr.Remaining <= 0 {
			continue
		}
		if fr.Method != "" && !strings.EqualFold(fr.Method, r.Method) {
			continue
		}
		if fr.pathRE != nil && !fr.pathRE.MatchString(r.URL.Path) {
			continue
		}
		if fr.queryRE != nil && !fr.queryRE.MatchString(r.URL.RawQuery) {
			continue
		}
		if fr.Count > 0 {
			fr.Remaining--
		}
		fr.Hits++
		return fr
	}
	return nil
}

func (f *faultSet) remove(id string) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	for i, fr := range f.rules {
		if id == "" || fr.ID == id {
			close(fr.release)
			if id != "" {
				f.rules = append(f.rules[:i], f.rules[i+1:]...)
				return true
			}
		}
	}
	if id == "" {
		f.rules = nil
		return true
	}
	return false
}

func (f *faultSet) list() []byte {
	f.mu.Lock()
	defer f.mu.Unlock()
	out := make([]*faultRule, len(f.rules))
	copy(out, f.rules)
	if out == nil {
		return []byte("[]")
	}
	b, _ := json.Marshal(out)
	return b
}

// applyFault carries out a fault; true when the request has been answered by it.
func (s *sim) applyFault(f *faultRule, w *respWriter, r *http.Request, ri *requestInfo, u *user, connID uint64) bool {
	switch f.Action {
	case "status":
		if f.RetryAfterSeconds != nil {
			w.Header().Set("Retry-After", strconv.Itoa(*f.RetryAfterSeconds))
		}
		if len(f.Body) > 0 {
			w.Header().Set("Content-Type", "application/json")
			w.WriteHeader(f.Status)
			w.Write(f.Body)
			return true
		}
		writeAPIError(w, errForCode(f.Status, ri, u.Name))
		return true
	case "delay":
		select {
		case <-time.After(time.Duration(f.LatencyMs) * time.Millisecond):
		case <-r.Context().Done():
			return true
		}
		return false
	case "hang":
		select {
		case <-f.release:
			return false
		case <-r.Context().Done():
			return true
		}
	case "cut":
		if f.AfterBytes <= 0 {
			f.AfterBytes = 1
		}
		w.cutAfter = f.AfterBytes
		return false
	case "close":
		if f.AfterBytes <= 0 {
			f.AfterBytes = 1
		}
		w.endAfter = f.AfterBytes
		return false
	case "malformed":
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		w.Write([]byte(`{"kind":"Status","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":`))
		return true
	case "reset":
		if hj, ok := w.ResponseWriter.(http.Hijacker); ok && r.ProtoMajor == 1 {
			if c, _, err := hj.Hijack(); err == nil {
				resetConn(c)
				return true
			}
		}
		s.resetConnByID(connID)
		panic(http.ErrAbortHandler)
	}
	return false
}

// Validation rules.

type validationRule struct {
	ID        string   `json:"id"`
	Group     string   `json:"group"`
	Kind      string   `json:"kind"`
	Immutable []string `json:"immutable"`
	Reject    *struct {
		Field   string  `json:"field"`
		Equals  *string `json:"equals"`
		Exists  bool    `json:"exists"`
		Matches string  `json:"matches"`
	} `json:"reject"`
	Message string `json:"message"`
	re      *regexp.Regexp
}

type validations struct {
	mu    sync.Mutex
	rules []*validationRule
	seq   int
}

func (v *validations) add(r *validationRule) error {
	if r.Reject != nil && r.Reject.Matches != "" {
		re, err := regexp.Compile(r.Reject.Matches)
		if err != nil {
			return err
		}
		r.re = re
	}
	v.mu.Lock()
	defer v.mu.Unlock()
	v.seq++
	r.ID = "v" + strconv.Itoa(v.seq)
	v.rules = append(v.rules, r)
	return nil
}

func valueAt(o object, path string) (interface{}, bool) {
	var cur interface{} = o
	for _, p := range strings.Split(path, ".") {
		m, ok := cur.(map[string]interface{})
		if !ok {
			return nil, false
		}
		if cur, ok = m[p]; !ok {
			return nil, false
		}
	}
	return cur, true
}

// check answers the Invalid error the rules give for a write (old is nil on create).
func (v *validations) check(ri *resourceInfo, name string, old, next object) *apiError {
	v.mu.Lock()
	rules := append([]*validationRule(nil), v.rules...)
	v.mu.Unlock()
	var errs []fieldError
	for _, r := range rules {
		if r.Kind != ri.Kind || r.Group != ri.Group {
			continue
		}
		if old != nil {
			for _, f := range r.Immutable {
				ov, _ := valueAt(old, f)
				nv, _ := valueAt(next, f)
				if !jsonEqual(ov, nv) {
					msg := r.Message
					if msg == "" {
						msg = "field is immutable"
					}
					errs = append(errs, fieldError{Field: f, Value: nv, Detail: msg})
				}
			}
		}
		if r.Reject != nil && r.Reject.Field != "" {
			val, has := valueAt(next, r.Reject.Field)
			text, _ := fieldValue(next, r.Reject.Field)
			hit := false
			switch {
			case r.Reject.Equals != nil:
				hit = has && text == *r.Reject.Equals
			case r.re != nil:
				hit = has && r.re.MatchString(text)
			case r.Reject.Exists:
				hit = has
			}
			if hit {
				msg := r.Message
				if msg == "" {
					msg = "rejected by kube-sim validation rule " + r.ID
				}
				errs = append(errs, fieldError{Field: r.Reject.Field, Value: val, Detail: msg})
			}
		}
	}
	if len(errs) == 0 {
		return nil
	}
	return errInvalid(ri.Group, ri.Kind, name, errs)
}

// requestInfo is what a request addresses.
type requestInfo struct {
	Path        string
	IsResource  bool
	Verb        string
	Group       string
	Version     string
	Resource    string
	Subresource string
	Namespace   string
	Name        string
	Extra       []string // path segments past the subresource (a 404)
	Discovery   bool
}

func queryBool(q url.Values, k string) bool {
	v := q.Get(k)
	b, err := strconv.ParseBool(v)
	return err == nil && b
}

func parseRequestInfo(r *http.Request) *requestInfo {
	ri := &requestInfo{Path: r.URL.Path, Verb: strings.ToLower(r.Method)}
	parts := strings.Split(strings.Trim(r.URL.Path, "/"), "/")
	var rest []string
	switch {
	case len(parts) >= 1 && parts[0] == "api":
		if len(parts) < 3 {
			ri.Discovery = true
			if len(parts) == 2 {
				ri.Version = parts[1]
			}
			return ri
		}
		ri.Version = parts[1]
		rest = parts[2:]
	case len(parts) >= 1 && parts[0] == "apis":
		if len(parts) < 4 {
			ri.Discovery = true
			if len(parts) >= 2 {
				ri.Group = parts[1]
			}
			if len(parts) == 3 {
				ri.Version = parts[2]
			}
			return ri
		}
		ri.Group, ri.Version = parts[1], parts[2]
		rest = parts[3:]
	default:
		return ri
	}
	ri.IsResource = true
	if rest[0] == "namespaces" && len(rest) > 1 {
		ri.Namespace = rest[1]
		if len(rest) > 2 && rest[2] != "status" && rest[2] != "finalize" {
			rest = rest[2:]
		}
	}
	ri.Resource = rest[0]
	if len(rest) > 1 {
		ri.Name = rest[1]
	}
	if len(rest) > 2 {
		ri.Subresource = rest[2]
	}
	if len(rest) > 3 {
		ri.Extra = rest[3:]
	}
	if ri.Resource == "namespaces" && ri.Group == "" {
		ri.Namespace = ""
	}
	q := r.URL.Query()
	switch r.Method {
	case "GET", "HEAD":
		if queryBool(q, "watch") {
			ri.Verb = "watch"
		} else if ri.Name == "" {
			ri.Verb = "list"
		} else {
			ri.Verb = "get"
		}
	case "POST":
		ri.Verb = "create"
	case "PUT":
		ri.Verb = "update"
	case "PATCH":
		ri.Verb = "patch"
	case "DELETE":
		if ri.Name == "" {
			ri.Verb = "deletecollection"
		} else {
			ri.Verb = "delete"
		}
	}
	return ri
}

func sortStrings(s []string) {
	for i := 1; i < len(s); i++ {
		for j := i; j > 0 && s[j] < s[j-1]; j-- {
			s[j], s[j-1] = s[j-1], s[j]
		}
	}
}

var _ = bufio.NewReader
