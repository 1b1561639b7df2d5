package main

import (
	"bytes"
	"fmt"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"
)

// logChunk is one write into a container's log; every byte of it shares the write time.
type logChunk struct {
	t        time.Time
	data     []byte
	absStart int64
}

// logBuffer is the stored output of one container instance, trimmed from the oldest write when it
// grows past its cap. Appends wake the followers through a channel that is closed and replaced.
type logBuffer struct {
	mu        sync.Mutex
	chunks    []logChunk
	base      int64 // absolute index of chunks[0]
	total     int64 // absolute byte count written so far
	stored    int64 // bytes held
	cap       int64
	notify    chan struct{}
	ended     bool
	followers map[*logFollower]struct{}
	progress  chan struct{} // closed when a follower advances, while a paced generator waits
}

func newLogBuffer(cap int64) *logBuffer {
	return &logBuffer{cap: cap, notify: make(chan struct{}), followers: map[*logFollower]struct{}{}}
}

func (b *logBuffer) append(t time.Time, data []byte) {
	b.write(t, data, false)
}

// preload stores what the instance wrote before the scenario's starting state, even when that
// state has it terminated already (an init container that ran to completion).
func (b *logBuffer) preload(t time.Time, data []byte) {
	b.write(t, data, true)
}

func (b *logBuffer) write(t time.Time, data []byte, evenEnded bool) {
	if len(data) == 0 {
		return
	}
	b.mu.Lock()
	defer b.mu.Unlock()
	if b.ended && !evenEnded {
		return
	}
	b.chunks = append(b.chunks, logChunk{t: t, data: data, absStart: b.total})
	b.total += int64(len(data))
	b.stored += int64(len(data))
	drop := 0
	for b.stored > b.cap && drop < len(b.chunks)-1 {
		b.stored -= int64(len(b.chunks[drop].data))
		drop++
	}
	if drop > 0 {
		b.base += int64(drop)
		if drop > len(b.chunks)/2 {
			b.chunks = append([]logChunk(nil), b.chunks[drop:]...)
		} else {
			b.chunks = b.chunks[drop:]
		}
	}
	close(b.notify)
	b.notify = make(chan struct{})
}

// end marks the instance as finished: followers drain what is stored and stop.
func (b *logBuffer) end() {
	b.mu.Lock()
	defer b.mu.Unlock()
	if b.ended {
		return
	}
	b.ended = true
	close(b.notify)
	b.notify = make(chan struct{})
}

func (b *logBuffer) isEnded() bool {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.ended
}

func (b *logBuffer) size() int64 {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.stored
}

// logPos is an absolute chunk index and an offset inside it.
type logPos struct {
	idx int64
	off int
}

// startPos finds where a request with sinceTime/tailLines starts (under b.mu).
func (b *logBuffer) startPos(since *time.Time, tail *int64) logPos {
	pos := logPos{idx: b.base}
	if since != nil {
		i := 0
		for i < len(b.chunks) && b.chunks[i].t.Before(*since) {
			i++
		}
		pos = logPos{idx: b.base + int64(i)}
		// A line that began before sinceTime and continues into this chunk is not included.
		if i > 0 && i < len(b.chunks) {
			prev := b.chunks[i-1].data
			if len(prev) > 0 && prev[len(prev)-1] != '\n' {
				pos = b.skipToLineStart(pos)
			}
		}
	}
	if tail != nil {
		tp := b.tailPos(*tail)
		if tp.idx > pos.idx || (tp.idx == pos.idx && tp.off > pos.off) {
			pos = tp
		}
	}
	return pos
}

func (b *logBuffer) skipToLineStart(p logPos) logPos {
	for i := int(p.idx - b.base); i < len(b.chunks); i++ {
		d := b.chunks[i].data
		start := 0
		if int64(i) == p.idx-b.base {
			start = p.off
		}
		if j := bytes.IndexByte(d[start:], '\n'); j >= 0 {
			return b.normalize(logPos{idx: b.base + int64(i), off: start + j + 1})
		}
	}
	return logPos{idx: b.base + int64(len(b.chunks))}
}

func (b *logBuffer) normalize(p logPos) logPos {
	i := int(p.idx - b.base)
	if i < len(b.chunks) && p.off >= len(b.chunks[i].data) {
		return logPos{idx: p.idx + 1}
	}
	return p
}

// tailPos is the start of the n-th last line; a final line without a line feed counts as a line.
func (b *logBuffer) tailPos(n int64) logPos {
	end := logPos{idx: b.base + int64(len(b.chunks))}
	if n <= 0 {
		return end
	}
	skippedLast := false
	found := int64(0)
	for i := len(b.chunks) - 1; i >= 0; i-- {
		d := b.chunks[i].data
		j := len(d)
		for j > 0 {
			k := bytes.LastIndexByte(d[:j], '\n')
			if k < 0 {
				break
			}
			if !skippedLast && i == len(b.chunks)-1 && k == len(d)-1 {
				skippedLast = true
				j = k
				continue
			}
			skippedLast = true
			found++
			if found == n {
				return b.normalize(logPos{idx: b.base + int64(i), off: k + 1})
			}
			j = k
		}
		skippedLast = true
	}
	return logPos{idx: b.base}
}

// logFollower is one open log request.
type logFollower struct {
	buf      *logBuffer
	pos      logPos
	consumed int64 // absolute bytes read
	stop     chan struct{}
	stopOnce sync.Once
}

func (f *logFollower) close() { f.stopOnce.Do(func() { close(f.stop) }) }

type logFormat struct {
	timestamps bool
	atStart    bool
	limit      int64 // remaining bytes; <0 = no limit
}

const tsLayout = "2006-01-02T15:04:05.000000000Z07:00"

// read copies stored bytes from the follower's position into out (up to max), and answers the
// channel that closes at the next change when nothing was there.
func (f *logFollower) read(out []byte, max int, lf *logFormat) ([]byte, bool, <-chan struct{}) {
	b := f.buf
	b.mu.Lock()
	defer b.mu.Unlock()
	if f.pos.idx < b.base {
		f.pos = logPos{idx: b.base}
	}
	for len(out) < max && lf.limit != 0 {
		i := int(f.pos.idx - b.base)
		if i >= len(b.chunks) {
			break
		}
		c := b.chunks[i]
		d := c.data[f.pos.off:]
		room := max - len(out)
		if !lf.timestamps {
			n := len(d)
			if n > room {
				n = room
			}
			if lf.limit >= 0 && int64(n) > lf.limit {
				n = int(lf.limit)
			}
			out = append(out, d[:n]...)
			if lf.limit >= 0 {
				lf.limit -= int64(n)
			}
			f.pos.off += n
		} else {
			var ts []byte
			for len(d) > 0 && len(out) < max && lf.limit != 0 {
				if lf.atStart {
					if ts == nil {
						ts = c.t.UTC().AppendFormat(nil, tsLayout)
						ts = append(ts, ' ')
					}
					p := ts
					if lf.limit >= 0 && int64(len(p)) > lf.limit {
						p = p[:lf.limit]
					}
					out = append(out, p...)
					if lf.limit >= 0 {
						lf.limit -= int64(len(p))
					}
					lf.atStart = false
					continue
				}
				n := bytes.IndexByte(d, '\n') + 1
				if n == 0 {
					n = len(d)
				}
				if lf.limit >= 0 && int64(n) > lf.limit {
					n = int(lf.limit)
				}
				out = append(out, d[:n]...)
				if lf.limit >= 0 {
					lf.limit -= int64(n)
				}
				if d[n-1] == '\n' {
					lf.atStart = true
				}
				d = d[n:]
				f.pos.off += n
			}
		}
		if f.pos.off >= len(c.data) {
			f.pos = logPos{idx: f.pos.idx + 1}
		}
	}
	if i := int(f.pos.idx - b.base); i < len(b.chunks) {
		f.consumed = b.chunks[i].absStart + int64(f.pos.off)
	} else {
		f.consumed = b.total
	}
	if b.progress != nil {
		close(b.progress)
		b.progress = nil
	}
	return out, b.ended, b.notify
}

func (b *logBuffer) addFollower(f *logFollower) {
	b.mu.Lock()
	b.followers[f] = struct{}{}
	b.mu.Unlock()
}

func (b *logBuffer) removeFollower(f *logFollower) {
	b.mu.Lock()
	delete(b.followers, f)
	if b.progress != nil {
		close(b.progress)
		b.progress = nil
	}
	b.mu.Unlock()
}

// waitRoom blocks a paced generator while a follower lags by more than half the cap; it answers
// false when stop closes or the buffer ends.
func (b *logBuffer) waitRoom(stop <-chan struct{}) bool {
	for {
		b.mu.Lock()
		if b.ended {
			b.mu.Unlock()
			return false
		}
		lag := int64(0)
		for f := range b.followers {
			if l := b.total - f.consumed; l > lag {
				lag = l
			}
		}
		if lag <= b.cap/2 {
			b.mu.Unlock()
			return true
		}
		if b.progress == nil {
			b.progress = make(chan struct{})
		}
		ch := b.progress
		b.mu.Unlock()
		select {
		case <-ch:
		case <-stop:
			return false
		}
	}
}

func logError(w http.ResponseWriter, msg string) { writeAPIError(w, errBadRequest(msg)) }

func (s *sim) serveLog(w http.ResponseWriter, r *http.Request, ri *requestInfo) {
	q := r.URL.Query()
	name := ri.Name
	var invalid []fieldError
	follow := queryBool(q, "follow")
	previous := queryBool(q, "previous")
	timestamps := queryBool(q, "timestamps")
	var since *time.Time
	var tail *int64
	limit := int64(-1)
	if v := q.Get("sinceTime"); v != "" {
		t, err := time.Parse(time.RFC3339, v)
		if err != nil {
			logError(w, fmt.Sprintf("parsing time %q as %q: cannot parse", v, time.RFC3339))
			return
		}
		since = &t
	}
	if v := q.Get("sinceSeconds"); v != "" {
		n, err := strconv.ParseInt(v, 10, 64)
		if err != nil {
			logError(w, fmt.Sprintf("strconv.ParseInt: parsing %q: invalid syntax", v))
			return
		}
		if n < 1 {
			invalid = append(invalid, fieldError{Field: "sinceSeconds", Value: json64(n), Detail: "must be greater than 0"})
		}
		if since != nil {
			invalid = append(invalid, fieldError{Field: "sinceSeconds", Type: "FieldValueForbidden", Detail: "at most one of `sinceTime` or `sinceSeconds` may be specified"})
		}
		t := time.Now().Add(-time.Duration(n) * time.Second)
		since = &t
	}
	if v := q.Get("tailLines"); v != "" {
		n, err := strconv.ParseInt(v, 10, 64)
		if err != nil {
			logError(w, fmt.Sprintf("strconv.ParseInt: parsing %q: invalid syntax", v))
			return
		}
		if n < 0 {
			invalid = append(invalid, fieldError{Field: "tailLines", Value: json64(n), Detail: "must be greater than or equal to 0"})
		}
		tail = &n
	}
	if v := q.Get("limitBytes"); v != "" {
		n, err := strconv.ParseInt(v, 10, 64)
		if err != nil {
			logError(w, fmt.Sprintf("strconv.ParseInt: parsing %q: invalid syntax", v))
			return
		}
		if n < 1 {
			invalid = append(invalid, fieldError{Field: "limitBytes", Value: json64(n), Detail: "must be greater than 0"})
		}
		limit = n
	}
	if len(invalid) > 0 {
		writeAPIError(w, errInvalid("", "PodLogOptions", name, invalid))
		return
	}
	pod := s.store.get("/pods", ri.Namespace, name)
	if pod == nil {
		writeAPIError(w, errNotFound(groupResource{"", "pods"}, name))
		return
	}
	containers := specContainerNames(pod, "containers")
	inits := specContainerNames(pod, "initContainers")
	container := q.Get("container")
	if container == "" {
		switch len(containers) {
		case 1:
			container = containers[0]
		case 0:
			logError(w, fmt.Sprintf("a container name must be specified for pod %s", name))
			return
		default:
			msg := fmt.Sprintf("a container name must be specified for pod %s, choose one of: [%s]", name, strings.Join(containers, " "))
			if len(inits) > 0 {
				msg += fmt.Sprintf(" or one of the init containers: [%s]", strings.Join(inits, " "))
			}
			logError(w, msg)
			return
		}
	}
	valid := false
	for _, c := range append(append([]string{}, containers...), inits...) {
		if c == container {
			valid = true
		}
	}
	if !valid {
		logError(w, fmt.Sprintf("container %s is not valid for pod %s", container, name))
		return
	}
	buf, aerr := s.pods.logFor(ri.Namespace, name, container, previous)
	if aerr != nil {
		writeAPIError(w, aerr)
		return
	}
	f := &logFollower{buf: buf, stop: make(chan struct{})}
	buf.mu.Lock()
	f.pos = buf.startPos(since, tail)
	if i := int(f.pos.idx - buf.base); i < len(buf.chunks) {
		f.consumed = buf.chunks[i].absStart + int64(f.pos.off)
	} else {
		f.consumed = buf.total
	}
	buf.mu.Unlock()
	buf.addFollower(f)
	defer buf.removeFollower(f)
	s.streamsMu.Lock()
	s.logStreams[f] = struct{}{}
	s.streamsMu.Unlock()
	defer func() {
		s.streamsMu.Lock()
		delete(s.logStreams, f)
		s.streamsMu.Unlock()
	}()

	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(200)
	flusher, _ := w.(http.Flusher)
	if follow && flusher != nil {
		flusher.Flush()
	}
	lf := &logFormat{timestamps: timestamps, atStart: true, limit: limit}
	out := make([]byte, 0, 256<<10)
	for {
		data, ended, notify := f.read(out[:0], cap(out), lf)
		if len(data) > 0 {
			if _, err := w.Write(data); err != nil {
				return
			}
			if follow && flusher != nil {
				flusher.Flush()
			}
			if lf.limit == 0 {
				return
			}
			continue
		}
		if lf.limit == 0 || ended || !follow {
			return
		}
		select {
		case <-notify:
		case <-f.stop:
			return
		case <-r.Context().Done():
			return
		}
	}
}

func json64(n int64) interface{} { return jsonNumber(strconv.FormatInt(n, 10)) }

func (s *sim) closeLogStreams() int {
	s.streamsMu.Lock()
	defer s.streamsMu.Unlock()
	for f := range s.logStreams {
		f.close()
	}
	return len(s.logStreams)
}

func specContainerNames(pod object, field string) []string {
	spec, _ := pod["spec"].(map[string]interface{})
	list, _ := spec[field].([]interface{})
	var out []string
	for _, c := range list {
		if m, ok := c.(map[string]interface{}); ok {
			if n, ok := m["name"].(string); ok {
				out = append(out, n)
			}
		}
	}
	return out
}

// Generators write numbered, timestamped lines into a container's log for benchmarks.

type generatorSpec struct {
	Namespace string `json:"namespace"`
	Pod       string `json:"pod"`
	Container string `json:"container"`
	Rate      int64  `json:"rate"`
	LineSize  int    `json:"lineSize"`
	Count     int64  `json:"count"`
	Prefix    string `json:"prefix"`
	Terminate bool   `json:"terminate"`
	BatchMs   int    `json:"batchMs"`
}

type generator struct {
	ID       string `json:"id"`
	spec     generatorSpec
	mu       sync.Mutex
	written  int64
	done     bool
	stop     chan struct{}
	stopOnce sync.Once
	finished chan struct{}
}

func (g *generator) halt() { g.stopOnce.Do(func() { close(g.stop) }) }

func (g *generator) progress() map[string]interface{} {
	g.mu.Lock()
	defer g.mu.Unlock()
	return map[string]interface{}{"id": g.ID, "namespace": g.spec.Namespace, "pod": g.spec.Pod, "container": g.spec.Container,
		"rate": g.spec.Rate, "lineSize": g.spec.LineSize, "count": g.spec.Count, "written": g.written, "done": g.done}
}

// appendLine formats one generated line: "<prefix> <seq> <unix-nanos> xxx...\n".
func appendLine(out []byte, prefix string, seq uint64, now int64, size int) []byte {
	start := len(out)
	out = append(out, prefix...)
	out = append(out, ' ')
	out = strconv.AppendUint(out, seq, 10)
	out = append(out, ' ')
	out = strconv.AppendInt(out, now, 10)
	out = append(out, ' ')
	for len(out)-start < size-1 {
		out = append(out, 'x')
	}
	return append(out, '\n')
}

func (s *sim) startGenerator(spec generatorSpec) (*generator, error) {
	if spec.Prefix == "" {
		spec.Prefix = "g"
	}
	if strings.ContainsAny(spec.Prefix, " \n") {
		return nil, fmt.Errorf("prefix must not contain blanks or line feeds")
	}
	if spec.Rate < 0 || spec.Count < 0 {
		return nil, fmt.Errorf("rate and count must not be negative")
	}
	buf, aerr := s.pods.logFor(spec.Namespace, spec.Pod, spec.Container, false)
	if aerr != nil {
		return nil, fmt.Errorf("%s", aerr.Message)
	}
	s.gensMu.Lock()
	s.genSeq++
	g := &generator{ID: "g" + strconv.Itoa(s.genSeq), spec: spec, stop: make(chan struct{}), finished: make(chan struct{})}
	s.gens[g.ID] = g
	s.gensMu.Unlock()
	go s.runGenerator(g, buf)
	return g, nil
}

func (s *sim) runGenerator(g *generator, buf *logBuffer) {
	defer close(g.finished)
	spec := g.spec
	seq := uint64(0)
	finish := func() {
		g.mu.Lock()
		g.done = true
		g.mu.Unlock()
	}
	defer finish()
	batchBytes := 64 << 10
	if int64(batchBytes) > buf.cap/4 {
		batchBytes = int(buf.cap / 4)
	}
	emit := func(n int64) bool {
		now := time.Now()
		ns := now.UnixNano()
		out := make([]byte, 0, int(n)*(spec.LineSize+1)+64)
		for i := int64(0); i < n; i++ {
			seq++
			out = appendLine(out, spec.Prefix, seq, ns, spec.LineSize)
		}
		if buf.isEnded() {
			return false
		}
		buf.append(now, out)
		g.mu.Lock()
		g.written += n
		g.mu.Unlock()
		return true
	}
	remaining := func() int64 {
		if spec.Count == 0 {
			return 1 << 62
		}
		return spec.Count - int64(seq)
	}
	lineLen := int64(len(appendLine(nil, spec.Prefix, 1<<40, time.Now().UnixNano(), spec.LineSize)))
	if spec.Rate == 0 {
		per := int64(batchBytes) / lineLen
		if per < 1 {
			per = 1
		}
		for remaining() > 0 {
			select {
			case <-g.stop:
				return
			default:
			}
			if !buf.waitRoom(g.stop) {
				return
			}
			n := per
			if r := remaining(); r < n {
				n = r
			}
			if !emit(n) {
				return
			}
		}
	} else {
		// Lines are due at the configured rate; each tick writes the lines that fell due since.
		// Batching bounds the wake-ups of the generator and of every follower; a line's
		// timestamp is its batch's write time, so the measured latency is not inflated by it.
		interval := 20 * time.Millisecond
		if spec.BatchMs > 0 {
			interval = time.Duration(spec.BatchMs) * time.Millisecond
		}
		if per := time.Second / time.Duration(spec.Rate); per > interval {
			interval = per
		}
		start := time.Now()
		t := time.NewTicker(interval)
		defer t.Stop()
		if !emit(1) {
			return
		}
		for remaining() > 0 {
			select {
			case <-g.stop:
				return
			case <-t.C:
			}
			due := int64(time.Since(start).Seconds()*float64(spec.Rate)) + 1 - int64(seq)
			if r := remaining(); due > r {
				due = r
			}
			if due > 0 && !emit(due) {
				return
			}
		}
	}
	if spec.Terminate {
		s.pods.setState(spec.Namespace, spec.Pod, spec.Container, containerState{State: "terminated", ExitCode: 0, Reason: "Completed"})
	}
}

func (s *sim) stopGenerators(id string) bool {
	s.gensMu.Lock()
	var gs []*generator
	for gid, g := range s.gens {
		if id == "" || gid == id {
			gs = append(gs, g)
		}
	}
	s.gensMu.Unlock()
	for _, g := range gs {
		g.halt()
		<-g.finished
	}
	return len(gs) > 0
}
