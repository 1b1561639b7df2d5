package main

import (
	"math"
	"reflect"

	"golang.org/x/net/http2"
)

// roundRobinScheduler writes one frame of each stream that has one ready in turn, after the
// connection's control frames. The x/net on this system offers only the priority scheduler,
// which always serves the first ready stream of equal-weight siblings, and the random one,
// which picks the first ready stream of a map iteration: streams that land in a map bucket's
// overflow are picked only when the bucket's other streams have nothing queued, so under a
// saturated connection they starve for the whole run. The API server's Go serves streams in
// turn, which is what this does.
type roundRobinScheduler struct {
	control []http2.FrameWriteRequest
	streams map[uint32]*rrStream
	next    *rrStream // where the next turn starts; nil when no stream is open
}

type rrStream struct {
	id         uint32
	q          []http2.FrameWriteRequest
	prev, link *rrStream
}

func newRoundRobinScheduler() http2.WriteScheduler {
	return &roundRobinScheduler{streams: map[uint32]*rrStream{}}
}

// streamField is the index of FrameWriteRequest's stream; a request without one is a control
// frame (connection frames and RST_STREAM), whatever StreamID says.
var streamField = func() []int {
	f, ok := reflect.TypeOf(http2.FrameWriteRequest{}).FieldByName("stream")
	if !ok || f.Type.Kind() != reflect.Pointer {
		return nil
	}
	return f.Index
}()

func isControl(wr http2.FrameWriteRequest) bool {
	if streamField == nil {
		return wr.StreamID() == 0
	}
	return reflect.ValueOf(&wr).Elem().FieldByIndex(streamField).IsNil()
}

func (ws *roundRobinScheduler) OpenStream(id uint32, _ http2.OpenStreamOptions) {
	if ws.streams[id] != nil {
		return
	}
	s := &rrStream{id: id}
	ws.streams[id] = s
	if ws.next == nil {
		s.prev, s.link = s, s
		ws.next = s
		return
	}
	// Join the ring just before the stream whose turn is next: a new stream waits a full turn.
	s.prev, s.link = ws.next.prev, ws.next
	s.prev.link = s
	ws.next.prev = s
}

func (ws *roundRobinScheduler) CloseStream(id uint32) {
	s := ws.streams[id]
	if s == nil {
		return
	}
	delete(ws.streams, id)
	if s.link == s {
		ws.next = nil
		return
	}
	if ws.next == s {
		ws.next = s.link
	}
	s.prev.link = s.link
	s.link.prev = s.prev
}

func (ws *roundRobinScheduler) AdjustStream(uint32, http2.PriorityParam) {}

func (ws *roundRobinScheduler) Push(wr http2.FrameWriteRequest) {
	if isControl(wr) {
		ws.control = append(ws.control, wr)
		return
	}
	s := ws.streams[wr.StreamID()]
	if s == nil {
		// A stream the scheduler does not know any more: nothing to keep in order with.
		ws.control = append(ws.control, wr)
		return
	}
	s.q = append(s.q, wr)
}

func (ws *roundRobinScheduler) Pop() (http2.FrameWriteRequest, bool) {
	if len(ws.control) > 0 {
		wr := ws.control[0]
		ws.control[0] = http2.FrameWriteRequest{}
		ws.control = ws.control[1:]
		if len(ws.control) == 0 {
			ws.control = nil
		}
		return wr, true
	}
	if ws.next == nil {
		return http2.FrameWriteRequest{}, false
	}
	s := ws.next
	for {
		if len(s.q) > 0 {
			// At most one frame: a DATA request is split at the peer's frame size and its
			// flow-control window, and the rest waits for the stream's next turn.
			wr, rest, n := s.q[0].Consume(math.MaxInt32)
			switch n {
			case 1:
				s.q[0] = http2.FrameWriteRequest{}
				s.q = s.q[1:]
				if len(s.q) == 0 {
					s.q = nil
				}
			case 2:
				s.q[0] = rest
			}
			if n > 0 {
				ws.next = s.link
				return wr, true
			}
			// No window for this stream: it keeps its place and the turn moves on.
		}
		s = s.link
		if s == ws.next {
			return http2.FrameWriteRequest{}, false
		}
	}
}
