package main

import (
	"net"
	"sync"
)

// Connections that go silent while staying open: the state of a server that has stopped
// answering (a hung process, a stopped VM, a broken middlebox) while the peer's kernel still
// acknowledges every segment, so TCP keep-alive sees nothing wrong. A frozen connection neither
// reads nor writes: bytes the client sends stay unread (or, when a read was already under way,
// are held back from the server), and the server's writes wait. Thawing lets both go on.

type freezer struct {
	mu    sync.Mutex
	cond  *sync.Cond
	conns map[*freezeConn]struct{}
}

func newFreezer() *freezer {
	f := &freezer{conns: map[*freezeConn]struct{}{}}
	f.cond = sync.NewCond(&f.mu)
	return f
}

// freezeListener hands out connections that can be frozen.
type freezeListener struct {
	net.Listener
	f *freezer
}

func (f *freezer) wrap(ln net.Listener) net.Listener { return &freezeListener{Listener: ln, f: f} }

func (l *freezeListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	fc := &freezeConn{Conn: c, f: l.f}
	l.f.mu.Lock()
	l.f.conns[fc] = struct{}{}
	l.f.mu.Unlock()
	return fc, nil
}

type freezeConn struct {
	net.Conn
	f      *freezer
	frozen bool // under f.mu
	closed bool // under f.mu
}

// freeze makes every open connection but `except` silent; answers how many it froze.
func (f *freezer) freeze(except net.Conn) int {
	f.mu.Lock()
	defer f.mu.Unlock()
	n := 0
	for c := range f.conns {
		if c == except || c.closed {
			continue
		}
		c.frozen = true
		n++
	}
	return n
}

// thaw lets every frozen connection go on; answers how many there were.
func (f *freezer) thaw() int {
	f.mu.Lock()
	defer f.mu.Unlock()
	n := 0
	for c := range f.conns {
		if c.frozen {
			c.frozen = false
			n++
		}
	}
	f.cond.Broadcast()
	return n
}

// wait blocks while the connection is frozen and open.
func (c *freezeConn) wait() {
	c.f.mu.Lock()
	for c.frozen && !c.closed {
		c.f.cond.Wait()
	}
	c.f.mu.Unlock()
}

func (c *freezeConn) Read(b []byte) (int, error) {
	c.wait()
	n, err := c.Conn.Read(b)
	// A read that was already waiting when the connection froze keeps what it got until thawed.
	c.wait()
	return n, err
}

func (c *freezeConn) Write(b []byte) (int, error) {
	c.wait()
	return c.Conn.Write(b)
}

func (c *freezeConn) Close() error {
	c.f.mu.Lock()
	c.closed = true
	delete(c.f.conns, c)
	c.f.cond.Broadcast()
	c.f.mu.Unlock()
	return c.Conn.Close()
}

// reset closes the connection with a TCP reset rather than an orderly close.
func (c *freezeConn) reset() {
	if tc, ok := c.Conn.(*net.TCPConn); ok {
		tc.SetLinger(0)
	}
	c.Close()
}

// innerFreezeConn finds the freezable connection under a server-side connection (TLS or not).
func innerFreezeConn(c net.Conn) *freezeConn {
	type netConner interface{ NetConn() net.Conn }
	for c != nil {
		if fc, ok := c.(*freezeConn); ok {
			return fc
		}
		nc, ok := c.(netConner)
		if !ok {
			return nil
		}
		c = nc.NetConn()
	}
	return nil
}
