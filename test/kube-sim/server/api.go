package main

import (
	"encoding/json"
	"fmt"
	"math/rand"
	"net/http"
	"net/url"
	"regexp"
	"runtime"
	"strconv"
	"strings"
	"time"
)

func (s *sim) serveAPI(w http.ResponseWriter, r *http.Request, ri *requestInfo, body []byte) {
	switch {
	case ri.Path == "/version" || ri.Path == "/version/":
		writeJSON(w, 200, map[string]string{"major": "1", "minor": "32", "gitVersion": "v1.32.0-kube-sim",
			"gitCommit": "0000000000000000000000000000000000000000", "gitTreeState": "clean",
			"buildDate": "2024-12-11T00:00:00Z", "goVersion": runtime.Version(), "compiler": runtime.Compiler,
			"platform": runtime.GOOS + "/" + runtime.GOARCH})
		return
	case ri.Path == "/healthz" || ri.Path == "/readyz" || ri.Path == "/livez":
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.Write([]byte("ok"))
		return
	case ri.Discovery:
		s.serveDiscovery(w, r, ri)
		return
	case ri.Path == "/openapi/v3" || strings.HasPrefix(ri.Path, "/openapi/v3/"):
		s.serveOpenAPI(w, r)
		return
	case !ri.IsResource:
		writeAPIError(w, errPathNotFound())
		return
	}
	res := s.reg.lookup(ri.Group, ri.Version, ri.Resource)
	if res == nil || len(ri.Extra) > 0 {
		writeAPIError(w, errPathNotFound())
		return
	}
	if ri.Namespace != "" && !res.Namespaced {
		writeAPIError(w, errPathNotFound())
		return
	}
	switch ri.Subresource {
	case "":
	case "status":
		if !res.Status {
			writeAPIError(w, errPathNotFound())
			return
		}
	case "log":
		if !res.Log {
			writeAPIError(w, errPathNotFound())
			return
		}
		if r.Method != "GET" {
			writeAPIError(w, errMethodNotAllowed())
			return
		}
		s.serveLog(w, r, ri)
		return
	default:
		writeAPIError(w, errPathNotFound())
		return
	}
	if res.Namespaced && ri.Namespace == "" && ri.Name != "" {
		writeAPIError(w, errPathNotFound())
		return
	}
	q := r.URL.Query()
	if dr := q["dryRun"]; len(dr) > 0 {
		for _, v := range dr {
			if v != "All" {
				writeAPIError(w, errBadRequest(fmt.Sprintf("Invalid dryRun value %q, only \"All\" is supported", v)))
				return
			}
		}
	}
	switch ri.Verb {
	case "get":
		s.apiGet(w, r, ri, res)
	case "list":
		if ri.Subresource != "" {
			writeAPIError(w, errPathNotFound())
			return
		}
		s.apiList(w, r, ri, res)
	case "watch":
		s.apiWatch(w, r, ri, res)
	case "create":
		if ri.Name != "" || (res.Namespaced && ri.Namespace == "") {
			writeAPIError(w, errMethodNotAllowed())
			return
		}
		s.apiCreate(w, r, ri, res, body)
	case "update":
		if ri.Name == "" {
			writeAPIError(w, errMethodNotAllowed())
			return
		}
		s.apiUpdate(w, r, ri, res, body)
	case "patch":
		if ri.Name == "" {
			writeAPIError(w, errMethodNotAllowed())
			return
		}
		s.apiPatch(w, r, ri, res, body)
	case "delete":
		if ri.Subresource != "" {
			writeAPIError(w, errMethodNotAllowed())
			return
		}
		s.apiDelete(w, r, ri, res, body)
	case "deletecollection":
		s.apiDeleteCollection(w, r, ri, res, body)
	default:
		writeAPIError(w, errMethodNotAllowed())
	}
}

func (s *sim) serveDiscovery(w http.ResponseWriter, r *http.Request, ri *requestInfo) {
	if r.Method != "GET" {
		writeAPIError(w, errMethodNotAllowed())
		return
	}
	parts := strings.Split(strings.Trim(ri.Path, "/"), "/")
	switch {
	case parts[0] == "api" && len(parts) == 1:
		writeJSON(w, 200, map[string]interface{}{"kind": "APIVersions", "versions": []string{"v1"},
			"serverAddressByClientCIDRs": []interface{}{map[string]string{"clientCIDR": "0.0.0.0/0", "serverAddress": s.serverAddr}}})
	case parts[0] == "api" && len(parts) == 2:
		if l := s.reg.resourceList("", parts[1]); l != nil {
			delete(l, "apiVersion")
			writeJSON(w, 200, l)
			return
		}
		writeAPIError(w, errPathNotFound())
	case parts[0] == "apis" && len(parts) == 1:
		writeJSON(w, 200, s.reg.apiGroupList())
	case parts[0] == "apis" && len(parts) == 2:
		if g := s.reg.apiGroup(parts[1]); g != nil {
			writeJSON(w, 200, g)
			return
		}
		writeAPIError(w, errPathNotFound())
	case parts[0] == "apis" && len(parts) == 3:
		if l := s.reg.resourceList(parts[1], parts[2]); l != nil {
			writeJSON(w, 200, l)
			return
		}
		writeAPIError(w, errPathNotFound())
	default:
		writeAPIError(w, errPathNotFound())
	}
}

// present gives the object as it is answered for a version: its own copy with apiVersion and
// kind of the request.
func present(o object, res *resourceInfo) object {
	c := make(object, len(o))
	for k, v := range o {
		c[k] = v
	}
	c["apiVersion"] = res.apiVersion()
	c["kind"] = res.Kind
	return c
}

func (s *sim) apiGet(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo) {
	o := s.store.get(res.storeKey(), ri.Namespace, ri.Name)
	if o == nil {
		writeAPIError(w, errNotFound(res.gr(), ri.Name))
		return
	}
	if wantsTable(r) {
		writeJSON(w, 200, s.table(res, []object{o}, s.store.currentRV(), r))
		return
	}
	writeJSON(w, 200, present(o, res))
}

func (s *sim) selectors(r *http.Request, res *resourceInfo, ri *requestInfo) (labelSelector, fieldSelector, *apiError) {
	q := r.URL.Query()
	ls, err := parseLabelSelector(q.Get("labelSelector"))
	if err != nil {
		return nil, nil, errBadRequest("unable to parse requirement: " + err.Error())
	}
	fs, err := parseFieldSelector(q.Get("fieldSelector"))
	if err != nil {
		return nil, nil, errBadRequest(err.Error())
	}
	if err := fs.check(res.Fields, res.gr()); err != nil {
		return nil, nil, errBadRequest(err.Error())
	}
	if ri.Name != "" {
		fs = append(fs, fieldTerm{Field: "metadata.name", Value: ri.Name})
	}
	return ls, fs, nil
}

func (s *sim) selectObjects(res *resourceInfo, ns string, ls labelSelector, fs fieldSelector) ([]object, uint64) {
	objs, rv := s.store.list(res.storeKey(), ns)
	var out []object
	for _, o := range objs {
		if len(ls) > 0 && !ls.Matches(labelsOf(o)) {
			continue
		}
		if len(fs) > 0 && !fs.Matches(fieldsOf(o, res)) {
			continue
		}
		out = append(out, o)
	}
	return out, rv
}

func (s *sim) apiList(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo) {
	ls, fs, aerr := s.selectors(r, res, ri)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	objs, rv := s.selectObjects(res, ri.Namespace, ls, fs)
	if wantsTable(r) {
		writeJSON(w, 200, s.table(res, objs, rv, r))
		return
	}
	writeJSON(w, 200, s.listObject(res, objs, rv))
}

func (s *sim) listObject(res *resourceInfo, objs []object, rv uint64) object {
	items := make([]interface{}, 0, len(objs))
	for _, o := range objs {
		if res.fromCRD != "" {
			items = append(items, present(o, res))
		} else {
			// Typed lists of built-in kinds carry no kind/apiVersion on their items.
			c := make(object, len(o))
			for k, v := range o {
				if k != "kind" && k != "apiVersion" {
					c[k] = v
				}
			}
			items = append(items, c)
		}
	}
	return object{"kind": res.ListKind, "apiVersion": res.apiVersion(),
		"metadata": map[string]interface{}{"resourceVersion": strconv.FormatUint(rv, 10)}, "items": items}
}

func (s *sim) apiWatch(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo) {
	ls, fs, aerr := s.selectors(r, res, ri)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	q := r.URL.Query()
	rvText := q.Get("resourceVersion")
	var fromRV uint64
	given := rvText != "" && rvText != "0"
	if given {
		v, err := strconv.ParseUint(rvText, 10, 64)
		if err != nil {
			writeAPIError(w, errBadRequest(fmt.Sprintf("invalid resource version: %q", rvText)))
			return
		}
		fromRV = v
	}
	var timeout <-chan time.Time
	if ts := q.Get("timeoutSeconds"); ts != "" {
		n, err := strconv.ParseInt(ts, 10, 64)
		if err != nil || n < 0 {
			writeAPIError(w, errBadRequest(fmt.Sprintf("invalid timeoutSeconds %q", ts)))
			return
		}
		if n > 0 {
			t := time.NewTimer(time.Duration(n) * time.Second)
			defer t.Stop()
			timeout = t.C
		}
	}
	connID, _ := r.Context().Value(connIDKey{}).(uint64)
	info := map[string]string{"path": r.URL.Path, "query": r.URL.RawQuery, "connId": strconv.FormatUint(connID, 10)}
	wt, werr := s.store.watch(res, ri.Namespace, ls, fs, fromRV, given, info)
	if werr != nil {
		// The real server starts the stream and sends the expiry as an ERROR event.
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		line, _ := json.Marshal(map[string]interface{}{"type": "ERROR", "object": werr.object()})
		w.Write(append(line, '\n'))
		return
	}
	defer s.store.unwatch(wt)
	table := wantsTable(r)
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Transfer-Encoding", "chunked")
	w.Header().Del("Transfer-Encoding")
	w.WriteHeader(200)
	flusher, _ := w.(http.Flusher)
	if flusher != nil {
		flusher.Flush()
	}
	var buf []byte
	for {
		evs, closed := wt.take()
		if len(evs) > 0 {
			buf = buf[:0]
			for _, ev := range evs {
				if ev.Raw != nil {
					buf = append(buf, ev.Raw...)
					continue
				}
				var obj []byte
				if table {
					obj = encodeObject(s.table(res, []object{ev.Obj}, ev.RV, r))
				} else {
					obj = encodeObject(present(ev.Obj, res))
				}
				buf = append(buf, `{"type":"`...)
				buf = append(buf, ev.Type...)
				buf = append(buf, `","object":`...)
				buf = append(buf, obj...)
				buf = append(buf, "}\n"...)
			}
			if _, err := w.Write(buf); err != nil {
				return
			}
			if flusher != nil {
				flusher.Flush()
			}
			continue
		}
		if closed {
			wt.mu.Lock()
			eo := wt.errObj
			wt.mu.Unlock()
			if eo != nil {
				line, _ := json.Marshal(map[string]interface{}{"type": "ERROR", "object": eo})
				w.Write(append(line, '\n'))
				if flusher != nil {
					flusher.Flush()
				}
			}
			return
		}
		select {
		case <-wt.notify:
		case <-wt.done:
		case <-timeout:
			return
		case <-r.Context().Done():
			return
		}
	}
}

// decodeObject reads a request body as one object of the resource, filling kind and apiVersion
// when they are absent as the real server's decoder does.
func decodeObject(body []byte, res *resourceInfo) (object, *apiError) {
	if len(strings.TrimSpace(string(body))) == 0 {
		return nil, errBadRequest("the body of the request was empty")
	}
	v, err := decodeJSON(body)
	if err != nil {
		return nil, errBadRequest(fmt.Sprintf("couldn't get version/kind; json parse error: %v", err))
	}
	o, ok := v.(map[string]interface{})
	if !ok {
		return nil, errBadRequest(fmt.Sprintf("couldn't get version/kind; json parse error: json: cannot unmarshal %s into Go value of type struct { APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string \"json:\\\"kind,omitempty\\\"\" }", jsonTypeName(v)))
	}
	if aerr := checkMetaTypes(o); aerr != nil {
		return nil, aerr
	}
	av, _ := o["apiVersion"].(string)
	kind, _ := o["kind"].(string)
	if av == "" {
		o["apiVersion"] = res.apiVersion()
	} else if av != res.apiVersion() {
		g, _ := splitAPIVersion(av)
		if g != res.Group {
			return nil, errBadRequest(fmt.Sprintf("the API version in the data (%s) does not match the expected API version (%s)", av, res.apiVersion()))
		}
		o["apiVersion"] = res.apiVersion()
	}
	if kind == "" {
		o["kind"] = res.Kind
	} else if kind != res.Kind {
		return nil, errBadRequest(fmt.Sprintf("the kind in the data (%s) does not match the expected kind (%s)", kind, res.Kind))
	}
	return o, nil
}

// checkMetaTypes refuses metadata whose fields have the wrong JSON type, as the real server's
// typed decoding does, so nothing stored can surprise a reader later.
func checkMetaTypes(o object) *apiError {
	md, has := o["metadata"]
	if !has || md == nil {
		return nil
	}
	m, ok := md.(map[string]interface{})
	if !ok {
		return errBadRequest(fmt.Sprintf("json: cannot unmarshal %s into Go struct field Object.metadata of type v1.ObjectMeta", jsonTypeName(md)))
	}
	bad := func(field, want string, v interface{}) *apiError {
		return errBadRequest(fmt.Sprintf("json: cannot unmarshal %s into Go struct field ObjectMeta.metadata.%s of type %s", jsonTypeName(v), field, want))
	}
	for _, f := range []string{"name", "namespace", "generateName", "resourceVersion", "uid", "creationTimestamp", "deletionTimestamp"} {
		if v, ok := m[f]; ok && v != nil {
			if _, isStr := v.(string); !isStr {
				return bad(f, "string", v)
			}
		}
	}
	for _, f := range []string{"labels", "annotations"} {
		if v, ok := m[f]; ok && v != nil {
			mm, isMap := v.(map[string]interface{})
			if !isMap {
				return bad(f, "map[string]string", v)
			}
			for _, x := range mm {
				if _, isStr := x.(string); !isStr {
					return bad(f, "string", x)
				}
			}
		}
	}
	if v, ok := m["finalizers"]; ok && v != nil {
		l, isList := v.([]interface{})
		if !isList {
			return bad("finalizers", "[]string", v)
		}
		for _, x := range l {
			if _, isStr := x.(string); !isStr {
				return bad("finalizers", "string", x)
			}
		}
	}
	return nil
}

func jsonTypeName(v interface{}) string {
	switch v.(type) {
	case []interface{}:
		return "array"
	case string:
		return "string"
	case json.Number:
		return "number"
	case bool:
		return "bool"
	case nil:
		return "null"
	}
	return "object"
}

var dns1123SubdomainRE = regexp.MustCompile(`^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$`)

func validateName(res *resourceInfo, name string) *fieldError {
	if len(name) > 253 || !dns1123SubdomainRE.MatchString(name) {
		return &fieldError{Field: "metadata.name", Value: name,
			Detail: "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"}
	}
	return nil
}

func tracksGeneration(res *resourceInfo) bool {
	return res.fromCRD != "" || res.Group == "apps" || res.Group == "batch" || res.Group == "apiextensions.k8s.io"
}

func isDryRun(r *http.Request) bool { return len(r.URL.Query()["dryRun"]) > 0 }

func randSuffix() string {
	const letters = "bcdfghjklmnpqrstvwxz2456789"
	b := make([]byte, 5)
	for i := range b {
		b[i] = letters[rand.Intn(len(letters))]
	}
	return string(b)
}

// withoutMeta strips what an update does not compare when deciding whether anything changed.
func specPart(o object) object {
	c := object{}
	for k, v := range o {
		if k != "metadata" && k != "status" && k != "kind" && k != "apiVersion" {
			c[k] = v
		}
	}
	return c
}

func (s *sim) apiCreate(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo, body []byte) {
	o, aerr := decodeObject(body, res)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	out, aerr := s.create(res, ri.Namespace, o, isDryRun(r), true)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	writeJSON(w, 201, present(out, res))
}

// create stores a new object; the checks are those of the real server's create path.
func (s *sim) create(res *resourceInfo, ns string, o object, dryRun, validate bool) (object, *apiError) {
	md := meta(o)
	if rv, _ := md["resourceVersion"].(string); rv != "" {
		return nil, errBadRequest("resourceVersion should not be set on objects to be created")
	}
	if res.Namespaced {
		bodyNS, _ := md["namespace"].(string)
		if bodyNS == "" {
			md["namespace"] = ns
		} else if bodyNS != ns {
			return nil, errBadRequest("the namespace of the provided object does not match the namespace sent on the request")
		}
	} else {
		delete(md, "namespace")
	}
	name, _ := md["name"].(string)
	if name == "" {
		gen, _ := md["generateName"].(string)
		if gen == "" {
			return nil, errInvalid(res.Group, res.Kind, "", []fieldError{{Field: "metadata.name", Type: "FieldValueRequired"}})
		}
		name = gen + randSuffix()
		md["name"] = name
	}
	if fe := validateName(res, name); fe != nil {
		return nil, errInvalid(res.Group, res.Kind, name, []fieldError{*fe})
	}
	if res.Namespaced && s.store.get("/namespaces", "", ns) == nil {
		return nil, errNotFound(groupResource{"", "namespaces"}, ns)
	}
	if validate {
		if aerr := s.valid.check(res, name, nil, o); aerr != nil {
			return nil, aerr
		}
		if aerr := s.podSecurity(res, ns, name, o); aerr != nil {
			return nil, aerr
		}
	}
	md["uid"] = newUID()
	md["creationTimestamp"] = nowTimestamp()
	delete(md, "deletionTimestamp")
	if tracksGeneration(res) {
		md["generation"] = json.Number("1")
	} else {
		delete(md, "generation")
	}
	if res.Status && res.fromCRD != "" {
		delete(o, "status")
	}
	if aerr := s.beforeCreate(res, o); aerr != nil {
		return nil, aerr
	}
	o["apiVersion"] = res.apiVersion()
	o["kind"] = res.Kind
	if dryRun {
		return o, nil
	}
	var aerr *apiError
	stored, _, _ := s.store.mutate(res.storeKey(), metaString(o, "namespace"), name, func(cur object) (object, error) {
		if cur != nil {
			aerr = errAlreadyExists(res.gr(), name)
			return nil, aerr
		}
		return o, nil
	})
	if aerr != nil {
		return nil, aerr
	}
	s.afterCreate(res, stored)
	return stored, nil
}

// update writes a new state over the current one; sub is "" or "status".
func (s *sim) update(res *resourceInfo, ns, name, sub string, next object, dryRun bool, requireRV bool, preRV string) (object, *apiError) {
	md := meta(next)
	if bn, _ := md["name"].(string); bn != "" && bn != name {
		return nil, errBadRequest(fmt.Sprintf("the name of the object (%s) does not match the name on the URL (%s)", bn, name))
	}
	if res.Namespaced {
		if bns, _ := md["namespace"].(string); bns != "" && bns != ns {
			return nil, errBadRequest("the namespace of the provided object does not match the namespace sent on the request")
		}
	}
	rv, _ := md["resourceVersion"].(string)
	if preRV != "" {
		rv = preRV
	}
	if rv == "" && requireRV && res.fromCRD != "" {
		return nil, errInvalid(res.Group, res.Kind, name, []fieldError{{Field: "metadata.resourceVersion", Value: json.Number("0"), Detail: "must be specified for an update"}})
	}
	var aerr *apiError
	var result object
	var noChange bool
	work := func(cur object) (object, error) {
		if cur == nil {
			aerr = errNotFound(res.gr(), name)
			return nil, aerr
		}
		if rv != "" && rv != metaString(cur, "resourceVersion") {
			aerr = errConflict(res.gr(), name, staleObjectText)
			return nil, aerr
		}
		var n object
		if sub == "status" {
			n = deepCopyJSON(cur).(object)
			if st, ok := next["status"]; ok {
				n["status"] = deepCopyJSON(st)
			} else {
				delete(n, "status")
			}
		} else {
			n = deepCopyJSON(next).(object)
			if res.Status {
				if st, ok := cur["status"]; ok {
					n["status"] = deepCopyJSON(st)
				} else {
					delete(n, "status")
				}
			}
		}
		nm := meta(n)
		cm := meta(cur)
		for _, k := range []string{"uid", "creationTimestamp", "name", "namespace", "deletionTimestamp", "generation"} {
			if v, ok := cm[k]; ok {
				nm[k] = v
			} else {
				delete(nm, k)
			}
		}
		if !res.Namespaced {
			delete(nm, "namespace")
		}
		n["apiVersion"] = res.apiVersion()
		n["kind"] = res.Kind
		if tracksGeneration(res) && !jsonEqual(specPart(cur), specPart(n)) {
			g, _ := strconv.ParseInt(fmt.Sprint(cm["generation"]), 10, 64)
			nm["generation"] = json.Number(strconv.FormatInt(g+1, 10))
		}
		if e := s.valid.check(res, name, cur, n); e != nil {
			aerr = e
			return nil, e
		}
		if e := s.beforeUpdate(res, cur, n); e != nil {
			aerr = e
			return nil, e
		}
		nm["resourceVersion"] = cm["resourceVersion"]
		cc := deepCopyJSON(cur).(object)
		cc["apiVersion"] = n["apiVersion"]
		cc["kind"] = n["kind"]
		if jsonEqual(cc, n) {
			noChange = true
			result = cur
			return nil, errNoChange
		}
		if dryRun {
			result = n
			return nil, errNoChange
		}
		return n, nil
	}
	stored, _, err := s.store.mutate(res.storeKey(), ns, name, work)
	if aerr != nil {
		return nil, aerr
	}
	if err == errNoChange {
		_ = noChange
		return result, nil
	}
	s.afterUpdate(res, stored)
	return stored, nil
}

var errNoChange = fmt.Errorf("no change")

func (s *sim) apiUpdate(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo, body []byte) {
	o, aerr := decodeObject(body, res)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	out, aerr := s.update(res, ri.Namespace, ri.Name, ri.Subresource, o, isDryRun(r), true, "")
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	writeJSON(w, 200, present(out, res))
}

func (s *sim) apiPatch(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo, body []byte) {
	ct := r.Header.Get("Content-Type")
	if i := strings.IndexByte(ct, ';'); i >= 0 {
		ct = ct[:i]
	}
	ct = strings.TrimSpace(ct)
	accepted := []string{"application/json-patch+json", "application/merge-patch+json", "application/apply-patch+yaml"}
	if res.fromCRD == "" {
		accepted = append(accepted, "application/strategic-merge-patch+json")
	}
	switch ct {
	case "application/json-patch+json", "application/merge-patch+json":
	case "application/strategic-merge-patch+json":
		if res.fromCRD != "" {
			writeAPIError(w, errUnsupportedMediaType(ct, accepted))
			return
		}
	default:
		writeAPIError(w, errUnsupportedMediaType(ct, accepted))
		return
	}
	// A patch without a resourceVersion precondition applies to whatever is stored; when another
	// write slips in between the read and the write, it is applied again, as the real server does.
	for attempt := 0; ; attempt++ {
		out, aerr, explicit := s.patchOnce(r, ri, res, ct, body)
		if aerr != nil && aerr.Reason == "Conflict" && !explicit && attempt < 5 {
			continue
		}
		if aerr != nil {
			writeAPIError(w, aerr)
			return
		}
		writeJSON(w, 200, present(out, res))
		return
	}
}

func (s *sim) patchOnce(r *http.Request, ri *requestInfo, res *resourceInfo, ct string, body []byte) (object, *apiError, bool) {
	cur := s.store.get(res.storeKey(), ri.Namespace, ri.Name)
	if cur == nil {
		return nil, errNotFound(res.gr(), ri.Name), false
	}
	var patched interface{}
	preRV := ""
	switch ct {
	case "application/json-patch+json":
		ops, err := decodeJSONPatch(body)
		if err != nil {
			return nil, errBadRequest(err.Error()), false
		}
		p, err := applyJSONPatch(present(cur, res), ops)
		if err != nil {
			return nil, &apiError{Code: 422, Reason: "Invalid", Message: err.Error()}, false
		}
		patched = p
		if m, ok := p.(map[string]interface{}); ok {
			if rv := metaString(m, "resourceVersion"); rv != metaString(cur, "resourceVersion") {
				preRV = rv
			}
		}
	default:
		pv, err := decodeJSON(body)
		if err != nil {
			return nil, errBadRequest(err.Error()), false
		}
		pm, ok := pv.(map[string]interface{})
		if !ok {
			return nil, errBadRequest("json: cannot unmarshal " + jsonTypeName(pv) + " into Go value of type map[string]interface {}"), false
		}
		if md, ok := pm["metadata"].(map[string]interface{}); ok {
			if rv, ok := md["resourceVersion"].(string); ok && rv != "" {
				preRV = rv
			}
		}
		if ct == "application/strategic-merge-patch+json" {
			patched = strategicToMerge(present(cur, res), pm)
		} else {
			patched = mergePatch(present(cur, res), pm)
		}
	}
	explicit := preRV != ""
	po, ok := patched.(map[string]interface{})
	if !ok {
		return nil, errBadRequest("the patched document is not an object"), explicit
	}
	if aerr := checkMetaTypes(po); aerr != nil {
		return nil, aerr, explicit
	}
	md, ok := po["metadata"].(map[string]interface{})
	if !ok {
		md = map[string]interface{}{}
		po["metadata"] = md
	}
	if n, _ := md["name"].(string); n != ri.Name {
		return nil, errBadRequest(fmt.Sprintf("the name of the object (%s) does not match the name on the URL (%s)", n, ri.Name)), explicit
	}
	md["resourceVersion"] = metaString(cur, "resourceVersion")
	if preRV == "" {
		preRV = metaString(cur, "resourceVersion")
	}
	if av, _ := po["apiVersion"].(string); av != res.apiVersion() {
		return nil, errBadRequest(fmt.Sprintf("the API version in the data (%s) does not match the expected API version (%s)", av, res.apiVersion())), explicit
	}
	if k, _ := po["kind"].(string); k != res.Kind {
		return nil, errBadRequest(fmt.Sprintf("the kind in the data (%s) does not match the expected kind (%s)", k, res.Kind)), explicit
	}
	out, aerr := s.update(res, ri.Namespace, ri.Name, ri.Subresource, po, isDryRun(r), false, preRV)
	return out, aerr, explicit
}

type deleteOptions struct {
	PropagationPolicy  *string  `json:"propagationPolicy,omitempty"`
	GracePeriodSeconds *int64   `json:"gracePeriodSeconds,omitempty"`
	DryRun             []string `json:"dryRun,omitempty"`
	Preconditions      *struct {
		UID             *string `json:"uid,omitempty"`
		ResourceVersion *string `json:"resourceVersion,omitempty"`
	} `json:"preconditions,omitempty"`
	OrphanDependents *bool `json:"orphanDependents,omitempty"`
}

func parseDeleteOptions(r *http.Request, body []byte) (*deleteOptions, *apiError) {
	opts := &deleteOptions{}
	if len(strings.TrimSpace(string(body))) > 0 {
		if err := json.Unmarshal(body, opts); err != nil {
			return nil, errBadRequest(fmt.Sprintf("couldn't get version/kind; json parse error: %v", err))
		}
	}
	q := r.URL.Query()
	if v := q.Get("propagationPolicy"); v != "" {
		opts.PropagationPolicy = &v
	}
	if v := q.Get("gracePeriodSeconds"); v != "" {
		n, err := strconv.ParseInt(v, 10, 64)
		if err != nil {
			return nil, errBadRequest(fmt.Sprintf("invalid gracePeriodSeconds %q", v))
		}
		opts.GracePeriodSeconds = &n
	}
	if v := q["dryRun"]; len(v) > 0 {
		opts.DryRun = v
	}
	if p := opts.PropagationPolicy; p != nil {
		switch *p {
		case "Foreground", "Background", "Orphan":
		default:
			return nil, errInvalid("", "DeleteOptions", "", []fieldError{{Field: "propagationPolicy", Value: *p, Detail: "supported values: \"Foreground\", \"Background\", \"Orphan\""}})
		}
	}
	for _, d := range opts.DryRun {
		if d != "All" {
			return nil, errBadRequest(fmt.Sprintf("Invalid dryRun value %q, only \"All\" is supported", d))
		}
	}
	return opts, nil
}

func (s *sim) recordDeletion(res *resourceInfo, ns, name string, opts *deleteOptions) {
	b, _ := json.Marshal(opts)
	var om map[string]interface{}
	json.Unmarshal(b, &om)
	s.delMu.Lock()
	s.deletions = append(s.deletions, map[string]interface{}{"resource": res.Plural, "group": res.Group,
		"namespace": ns, "name": name, "options": om, "dryRun": len(opts.DryRun) > 0})
	s.delMu.Unlock()
}

func (s *sim) delete(res *resourceInfo, ns, name string, opts *deleteOptions) (object, *apiError) {
	s.recordDeletion(res, ns, name, opts)
	var aerr *apiError
	var last object
	_, _, _ = s.store.mutate(res.storeKey(), ns, name, func(cur object) (object, error) {
		if cur == nil {
			aerr = errNotFound(res.gr(), name)
			return nil, aerr
		}
		if p := opts.Preconditions; p != nil {
			if p.UID != nil && *p.UID != metaString(cur, "uid") {
				aerr = errConflict(res.gr(), name, fmt.Sprintf("Precondition failed: UID in precondition: %v, UID in object meta: %v", *p.UID, metaString(cur, "uid")))
				return nil, aerr
			}
			if p.ResourceVersion != nil && *p.ResourceVersion != metaString(cur, "resourceVersion") {
				aerr = errConflict(res.gr(), name, fmt.Sprintf("Precondition failed: ResourceVersion in precondition: %v, ResourceVersion in object meta: %v", *p.ResourceVersion, metaString(cur, "resourceVersion")))
				return nil, aerr
			}
		}
		last = cur
		if len(opts.DryRun) > 0 {
			return nil, errNoChange
		}
		return nil, nil
	})
	if aerr != nil {
		return nil, aerr
	}
	if len(opts.DryRun) == 0 {
		s.afterDelete(res, last)
	}
	return last, nil
}

func (s *sim) apiDelete(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo, body []byte) {
	opts, aerr := parseDeleteOptions(r, body)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	last, aerr := s.delete(res, ri.Namespace, ri.Name, opts)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	if res.Kind == "Pod" || res.fromCRD != "" || res.Kind == "CustomResourceDefinition" || res.Kind == "Namespace" {
		writeJSON(w, 200, present(last, res))
		return
	}
	d := grDetails(res.gr(), ri.Name)
	d["uid"] = metaString(last, "uid")
	writeJSON(w, 200, map[string]interface{}{"kind": "Status", "apiVersion": "v1", "metadata": map[string]interface{}{},
		"status": "Success", "details": d})
}

func (s *sim) apiDeleteCollection(w http.ResponseWriter, r *http.Request, ri *requestInfo, res *resourceInfo, body []byte) {
	opts, aerr := parseDeleteOptions(r, body)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	ls, fs, aerr := s.selectors(r, res, ri)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	objs, _ := s.selectObjects(res, ri.Namespace, ls, fs)
	var deleted []object
	for _, o := range objs {
		if last, e := s.delete(res, metaString(o, "namespace"), metaString(o, "name"), opts); e == nil {
			deleted = append(deleted, last)
		}
	}
	writeJSON(w, 200, s.listObject(res, deleted, s.store.currentRV()))
}

func wantsTable(r *http.Request) bool {
	return strings.Contains(r.Header.Get("Accept"), "as=Table")
}

func age(ts string) string {
	t, err := time.Parse(time.RFC3339, ts)
	if err != nil {
		return "<unknown>"
	}
	d := time.Since(t)
	switch {
	case d < 0:
		return "0s"
	case d < 2*time.Minute:
		return fmt.Sprintf("%ds", int(d.Seconds()))
	case d < 10*time.Minute:
		m := int(d.Minutes())
		sec := int(d.Seconds()) % 60
		if sec == 0 {
			return fmt.Sprintf("%dm", m)
		}
		return fmt.Sprintf("%dm%ds", m, sec)
	case d < 3*time.Hour:
		return fmt.Sprintf("%dm", int(d.Minutes()))
	case d < 48*time.Hour:
		return fmt.Sprintf("%dh", int(d.Hours()))
	}
	return fmt.Sprintf("%dd", int(d.Hours()/24))
}

// table is the meta.k8s.io/v1 Table answer kubectl asks for.
func (s *sim) table(res *resourceInfo, objs []object, rv uint64, r *http.Request) object {
	cols := []interface{}{
		map[string]interface{}{"name": "Name", "type": "string", "format": "name", "description": "Name must be unique within a namespace.", "priority": 0},
	}
	isPod := res.Kind == "Pod" && res.Group == ""
	if isPod {
		for _, c := range []string{"Ready", "Status", "Restarts"} {
			cols = append(cols, map[string]interface{}{"name": c, "type": "string", "format": "", "description": c, "priority": 0})
		}
	}
	cols = append(cols, map[string]interface{}{"name": "Age", "type": "string", "format": "", "description": "CreationTimestamp is a timestamp representing the server time when this object was created.", "priority": 0})
	include := r.URL.Query().Get("includeObject")
	rows := []interface{}{}
	for _, o := range objs {
		cells := []interface{}{metaString(o, "name")}
		if isPod {
			ready, total, restarts := 0, 0, int64(0)
			st, _ := o["status"].(map[string]interface{})
			cs, _ := st["containerStatuses"].([]interface{})
			for _, c := range cs {
				cm, _ := c.(map[string]interface{})
				total++
				if b, _ := cm["ready"].(bool); b {
					ready++
				}
				n, _ := strconv.ParseInt(fmt.Sprint(cm["restartCount"]), 10, 64)
				restarts += n
			}
			phase, _ := st["phase"].(string)
			reason := phase
			for _, c := range cs {
				cm, _ := c.(map[string]interface{})
				state, _ := cm["state"].(map[string]interface{})
				if wt, ok := state["waiting"].(map[string]interface{}); ok {
					if rs, _ := wt["reason"].(string); rs != "" {
						reason = rs
					}
				}
			}
			cells = append(cells, fmt.Sprintf("%d/%d", ready, total), reason, restarts)
		}
		cells = append(cells, age(metaString(o, "creationTimestamp")))
		row := map[string]interface{}{"cells": cells}
		switch include {
		case "None":
		case "Object":
			row["object"] = present(o, res)
		default:
			row["object"] = object{"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": o["metadata"]}
		}
		rows = append(rows, row)
	}
	return object{"kind": "Table", "apiVersion": "meta.k8s.io/v1",
		"metadata":          map[string]interface{}{"resourceVersion": strconv.FormatUint(rv, 10)},
		"columnDefinitions": cols, "rows": rows}
}

var _ = url.Values{}
