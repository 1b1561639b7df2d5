// kube-sim-bench measures kube-sim's log streaming: many follow streams over HTTP/2 (or
// HTTP/1.1) reading generated lines, checking order and loss and measuring delivery latency.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

func main() {
	server := flag.String("server", "", "kube-sim URL (https://127.0.0.1:PORT)")
	dir := flag.String("dir", "", "kube-sim state dir (token, ca.crt)")
	pods := flag.Int("pods", 500, "pods, one container and one generator each")
	streams := flag.Int("streams", 500, "follow streams, spread over the pods")
	rate := flag.Int("rate", 4000, "lines per second per generator (0 = as fast as the readers take them)")
	lineSize := flag.Int("line-size", 64, "bytes per line")
	seconds := flag.Int("seconds", 10, "how long the generators run")
	http1 := flag.Bool("http1", false, "use HTTP/1.1")
	perPod := flag.Int64("count", 20000, "lines per generator when --rate is 0")
	flag.Parse()
	token, err := os.ReadFile(filepath.Join(*dir, "token"))
	check(err)
	ca, err := os.ReadFile(filepath.Join(*dir, "ca.crt"))
	check(err)
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(ca)
	tr := &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}, ForceAttemptHTTP2: !*http1, MaxIdleConnsPerHost: *streams,
		ReadBufferSize: 256 << 10}
	if *http1 {
		tr.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	}
	client := &http.Client{Transport: tr}
	ctl := func(method, path, body string) []byte {
		req, _ := http.NewRequest(method, *server+path, strings.NewReader(body))
		resp, err := client.Do(req)
		check(err)
		defer resp.Body.Close()
		b, _ := io.ReadAll(resp.Body)
		if resp.StatusCode != 200 {
			check(fmt.Errorf("%s %s: %d %s", method, path, resp.StatusCode, b))
		}
		return b
	}
	for i := 0; i < *pods; i++ {
		ctl("POST", "/__sim/pods", fmt.Sprintf(`{"namespace":"bench","name":"p%d","containers":[{"name":"c"}]}`, i))
	}
	count := int64(*rate) * int64(*seconds)
	if *rate == 0 {
		count = *perPod
	}
	var lines, lost, disorder int64
	var latMu sync.Mutex
	var lat []time.Duration
	var wg sync.WaitGroup
	for i := 0; i < *streams; i++ {
		req, _ := http.NewRequest("GET", fmt.Sprintf("%s/api/v1/namespaces/bench/pods/p%d/log?follow=true", *server, i%*pods), nil)
		req.Header.Set("Authorization", "Bearer "+string(token))
		resp, err := client.Do(req)
		check(err)
		if resp.StatusCode != 200 {
			check(fmt.Errorf("follow: %d", resp.StatusCode))
		}
		wg.Add(1)
		go func(body io.ReadCloser) {
			defer wg.Done()
			defer body.Close()
			r := bufio.NewReaderSize(body, 256<<10)
			var expect, n int64 = 1, 0
			var mine []time.Duration
			for {
				line, err := r.ReadSlice('\n')
				if err != nil {
					break
				}
				n++
				f := bytes.SplitN(line, []byte(" "), 4)
				seq, _ := strconv.ParseInt(string(f[1]), 10, 64)
				if seq != expect {
					if seq > expect {
						atomic.AddInt64(&lost, seq-expect)
					} else {
						atomic.AddInt64(&disorder, 1)
					}
				}
				expect = seq + 1
				if n%97 == 0 {
					ts, _ := strconv.ParseInt(string(f[2]), 10, 64)
					mine = append(mine, time.Since(time.Unix(0, ts)))
				}
			}
			if expect-1 < count {
				atomic.AddInt64(&lost, count-(expect-1))
			}
			atomic.AddInt64(&lines, n)
			latMu.Lock()
			lat = append(lat, mine...)
			latMu.Unlock()
		}(resp.Body)
	}
	for {
		var st struct{ Logs int }
		json.Unmarshal(ctl("GET", "/__sim/streams", ""), &st)
		if st.Logs >= *streams {
			break
		}
		time.Sleep(10 * time.Millisecond)
	}
	start := time.Now()
	for i := 0; i < *pods; i++ {
		ctl("POST", "/__sim/generators", fmt.Sprintf(`{"namespace":"bench","pod":"p%d","container":"c","rate":%d,"lineSize":%d,"count":%d,"terminate":true}`,
			i, *rate, *lineSize, count))
	}
	wg.Wait()
	el := time.Since(start)
	sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
	pct := func(p float64) time.Duration {
		if len(lat) == 0 {
			return 0
		}
		return lat[int(float64(len(lat)-1)*p)]
	}
	fmt.Printf("streams=%d pods=%d rate=%d/s/pod line=%dB proto=%s\n", *streams, *pods, *rate, *lineSize, map[bool]string{true: "HTTP/1.1", false: "HTTP/2"}[*http1])
	fmt.Printf("lines=%d in %.2fs => %.0f lines/s (%.1f MB/s); lost=%d out-of-order=%d; latency p50=%v p99=%v max=%v\n",
		lines, el.Seconds(), float64(lines)/el.Seconds(), float64(lines)*float64(*lineSize)/el.Seconds()/1e6, lost, disorder,
		pct(0.5), pct(0.99), pct(1))
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "kube-sim-bench:", err)
		os.Exit(1)
	}
}
