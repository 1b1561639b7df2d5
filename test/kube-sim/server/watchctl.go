package main

// Watch controls for tests of clients that resume watches: bytes written into the open watch
// streams as they are (an event cut short, followed by the next ones), and the expiry of every
// resourceVersion handed out so far (the history a resuming watch needs is gone, as after a
// compaction of the real server's store).

import (
	"net/http"
	"strconv"
)

// writeRawToWatches queues data into every open watch, in order with its events; the number of
// watches it reached.
func (s *store) writeRawToWatches(data []byte) int {
	s.mu.Lock()
	defer s.mu.Unlock()
	n := 0
	for _, w := range s.watchers {
		w.push(event{Raw: append([]byte(nil), data...)})
		n++
	}
	return n
}

// expireHistory forgets the event history and moves the resourceVersion on, so that a watch
// from any resourceVersion given out before is answered 410 Expired. Open watches go on.
func (s *store) expireHistory() uint64 {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.history = nil
	return s.nextRV()
}

// controlWatches serves POST /__sim/watches/write and /__sim/watches/expire; false when the
// request is neither.
func (s *sim) controlWatches(w http.ResponseWriter, m string, parts []string, body []byte) bool {
	if m != "POST" || len(parts) != 2 {
		return false
	}
	switch parts[1] {
	case "write":
		var req struct {
			Data string `json:"data"`
		}
		if err := ctlDecode(body, &req); err != nil {
			ctlError(w, 400, "%v", err)
			return true
		}
		writeJSON(w, 200, map[string]int{"watches": s.store.writeRawToWatches([]byte(req.Data))})
		return true
	case "expire":
		rv := s.store.expireHistory()
		writeJSON(w, 200, map[string]string{"resourceVersion": strconv.FormatUint(rv, 10)})
		return true
	}
	return false
}
