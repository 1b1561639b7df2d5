package main

import (
	"bytes"
	"crypto/tls"
	"io"
	"net/http"
	"net/http/httptest"
	"strconv"
	"testing"
	"time"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/hpack"
)

// Every stream of a saturated connection gets its turn: N streams each have a megabyte queued,
// and once the connection's window opens the frames come one stream after another. Each stream's
// bytes also arrive whole and in order.
func TestSaturatedStreamsAreWrittenInTurn(t *testing.T) {
	const streams = 100
	const body = 1 << 20
	if streamField == nil {
		t.Fatal("http2.FrameWriteRequest has no stream field: RST_STREAM frames would wait behind their stream's data")
	}
	ready := make(chan struct{}, streams)
	srv := httptest.NewUnstartedServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		id, _ := strconv.Atoi(r.URL.Query().Get("id"))
		p := make([]byte, body)
		for i := range p {
			p[i] = byte(id + i)
		}
		ready <- struct{}{}
		_, _ = w.Write(p)
	}))
	if err := http2.ConfigureServer(srv.Config, &http2.Server{MaxConcurrentStreams: streams,
		NewWriteScheduler: newRoundRobinScheduler}); err != nil {
		t.Fatal(err)
	}
	srv.TLS = &tls.Config{NextProtos: []string{"h2"}}
	srv.StartTLS()
	defer srv.Close()

	conn, err := tls.Dial("tcp", srv.Listener.Addr().String(), &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h2"}})
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	if _, err := io.WriteString(conn, http2.ClientPreface); err != nil {
		t.Fatal(err)
	}
	fr := http2.NewFramer(conn, conn)
	// Stream windows hold the whole body; the connection's stays at its first 64 KiB until every
	// handler has its megabyte queued.
	if err := fr.WriteSettings(http2.Setting{ID: http2.SettingInitialWindowSize, Val: 1 << 30}); err != nil {
		t.Fatal(err)
	}
	var hb bytes.Buffer
	enc := hpack.NewEncoder(&hb)
	for i := 0; i < streams; i++ {
		hb.Reset()
		for _, f := range [][2]string{{":method", "GET"}, {":scheme", "https"}, {":authority", "sim"}, {":path", "/?id=" + strconv.Itoa(i)}} {
			_ = enc.WriteField(hpack.HeaderField{Name: f[0], Value: f[1]})
		}
		if err := fr.WriteHeaders(http2.HeadersFrameParam{StreamID: uint32(2*i + 1), BlockFragment: hb.Bytes(), EndStream: true, EndHeaders: true}); err != nil {
			t.Fatal(err)
		}
	}
	timeout := time.After(30 * time.Second)
	for i := 0; i < streams; i++ {
		select {
		case <-ready:
		case <-timeout:
			t.Fatalf("%d of %d handlers started", i, streams)
		}
	}
	if err := fr.WriteWindowUpdate(0, 1<<30); err != nil {
		t.Fatal(err)
	}

	got := map[uint32]int{}   // bytes per stream
	turns := map[uint32]int{} // DATA frames per stream within the counted turns
	const counted = 10 * streams
	frames := 0 // counted ones
	_ = conn.SetReadDeadline(time.Now().Add(30 * time.Second))
	for frames < counted {
		f, err := fr.ReadFrame()
		if err != nil {
			t.Fatalf("after %d counted DATA frames: %v", frames, err)
		}
		switch f := f.(type) {
		case *http2.SettingsFrame:
			if !f.IsAck() {
				_ = fr.WriteSettingsAck()
			}
		case *http2.DataFrame:
			id := f.Header().StreamID
			i := int(id-1) / 2
			for k, b := range f.Data() {
				if want := byte(i + got[id] + k); b != want {
					t.Fatalf("stream %d byte %d: %d, want %d", id, got[id]+k, b, want)
				}
			}
			// Counting starts once every stream has sent a frame: a handler's data may reach
			// the scheduler a little after the handler said it was ready.
			if len(got) == streams {
				turns[id]++
				frames++
			}
			got[id] += len(f.Data())
		}
	}
	for i := 0; i < streams; i++ {
		if n := turns[uint32(2*i+1)]; n < 8 || n > 12 {
			t.Errorf("stream %d: %d frames of %d turns", 2*i+1, n, counted/streams)
		}
	}
}
