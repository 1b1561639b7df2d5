// kube-sim simulates a Kubernetes API server for tests, benchmarks and demos.
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/hex"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"

	"golang.org/x/net/http2"
)

func main() {
	var cfg config
	var tlsCert, tlsKey, tlsCA string
	flag.StringVar(&cfg.dir, "dir", "", "state dir (kubeconfigs, CA, token, client certificate)")
	flag.IntVar(&cfg.port, "port", 0, "TCP port on 127.0.0.1 (0 picks a free one)")
	flag.IntVar(&cfg.maxStreams, "max-streams", 100, "HTTP/2 concurrent streams per connection")
	flag.BoolVar(&cfg.http1Only, "http1-only", false, "refuse HTTP/2")
	flag.StringVar(&cfg.scenario, "scenario", "", "JSON scenario file")
	flag.StringVar(&cfg.token, "token", "", "admin bearer token (random when empty)")
	flag.Int64Var(&cfg.logHistoryBytes, "log-history-bytes", 8<<20, "stored log bytes per container instance")
	flag.IntVar(&cfg.watchQueue, "watch-queue", 100000, "events a watch may fall behind before it is ended")
	flag.IntVar(&cfg.journalMax, "journal-max", 100000, "journal entries kept")
	flag.IntVar(&cfg.journalBodyMax, "journal-body-max", 64<<10, "request body bytes kept per journal entry")
	flag.BoolVar(&cfg.autoRunPods, "auto-run-pods", true, "pods created through the API start running at once")
	flag.StringVar(&tlsCert, "tls-cert", "", "serving certificate (PEM); generated when empty")
	flag.StringVar(&tlsKey, "tls-key", "", "serving key (PEM)")
	flag.StringVar(&tlsCA, "tls-ca", "", "CA of the serving certificate (PEM), written into the kubeconfigs")
	flag.Parse()
	if cfg.dir == "" {
		fmt.Fprintln(os.Stderr, "kube-sim: --dir is required")
		os.Exit(2)
	}
	if cfg.maxStreams < 1 || cfg.logHistoryBytes < 1024 || cfg.watchQueue < 1 || cfg.journalMax < 1 {
		fmt.Fprintln(os.Stderr, "kube-sim: --max-streams, --log-history-bytes (>= 1024), --watch-queue and --journal-max must be positive")
		os.Exit(2)
	}
	if err := run(cfg, tlsCert, tlsKey, tlsCA); err != nil {
		fmt.Fprintf(os.Stderr, "kube-sim: %v\n", err)
		os.Exit(1)
	}
}

func run(cfg config, tlsCert, tlsKey, tlsCA string) error {
	if err := os.MkdirAll(cfg.dir, 0o700); err != nil {
		return err
	}
	if cfg.token == "" {
		var b [24]byte
		rand.Read(b[:])
		cfg.token = hex.EncodeToString(b[:])
	}
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", cfg.port))
	if err != nil {
		return err
	}
	addr := ln.Addr().(*net.TCPAddr)

	var serving tls.Certificate
	var caPEM []byte
	if tlsCert != "" {
		if serving, err = tls.LoadX509KeyPair(tlsCert, tlsKey); err != nil {
			return err
		}
		if tlsCA != "" {
			if caPEM, err = os.ReadFile(tlsCA); err != nil {
				return err
			}
		}
	} else {
		ca, caKey, pemBytes, err := newCA("kube-sim-ca")
		if err != nil {
			return err
		}
		caPEM = pemBytes
		certPEM, keyPEM, err := issue(ca, caKey, "kube-sim", nil, true)
		if err != nil {
			return err
		}
		if serving, err = tls.X509KeyPair(certPEM, keyPEM); err != nil {
			return err
		}
	}
	clientCA, clientCAKey, clientCAPEM, err := newCA("kube-sim-client-ca")
	if err != nil {
		return err
	}
	clientCert, clientKey, err := issue(clientCA, clientCAKey, "kube-sim-admin", []string{"system:masters"}, false)
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	pool.AddCert(clientCA)

	s := newSim(cfg)
	s.serverAddr = addr.String()
	var steps []scenarioStep
	if cfg.scenario != "" {
		if steps, err = s.loadScenario(cfg.scenario); err != nil {
			return err
		}
	}

	tlsCfg := &tls.Config{Certificates: []tls.Certificate{serving}, ClientAuth: tls.VerifyClientCertIfGiven, ClientCAs: pool,
		MinVersion: tls.VersionTLS12}
	srv := &http.Server{Handler: s, TLSConfig: tlsCfg, ConnContext: s.connContext, ConnState: s.connState,
		ReadHeaderTimeout: 30 * time.Second, ErrorLog: log.New(quietLog{}, "", 0), MaxHeaderBytes: 1 << 20}
	if cfg.http1Only {
		srv.TLSNextProto = map[string]func(*http.Server, *tls.Conn, http.Handler){}
		tlsCfg.NextProtos = []string{"http/1.1"}
	} else if err := http2.ConfigureServer(srv, &http2.Server{MaxConcurrentStreams: uint32(cfg.maxStreams),
		// Streams are written in turn (writesched.go), as the API server's Go does.
		NewWriteScheduler: newRoundRobinScheduler}); err != nil {
		return err
	}

	server := fmt.Sprintf("https://127.0.0.1:%d", addr.Port)
	files := map[string][]byte{
		"ca.crt":          caPEM,
		"client-ca.crt":   clientCAPEM,
		"client.crt":      clientCert,
		"client.key":      clientKey,
		"token":           []byte(cfg.token),
		"kubeconfig":      kubeconfig(server, caPEM, "admin", fmt.Sprintf("    token: %s\n", cfg.token)),
		"kubeconfig-cert": kubeconfig(server, caPEM, "admin-cert", fmt.Sprintf("    client-certificate-data: %s\n    client-key-data: %s\n", b64(clientCert), b64(clientKey))),
	}
	for name, data := range files {
		if err := writeFileAtomic(filepath.Join(cfg.dir, name), data); err != nil {
			return err
		}
	}

	errc := make(chan error, 1)
	go func() { errc <- srv.ServeTLS(s.freezer.wrap(ln), "", "") }()
	fmt.Printf("kube-sim listening on %s\n", server)
	os.Stdout.Sync()
	if len(steps) > 0 {
		go s.runSteps(steps)
	}

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	select {
	case <-sig:
	case err := <-errc:
		return err
	}
	s.stopGenerators("")
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	s.store.closeAllWatches(nil)
	s.closeLogStreams()
	srv.Shutdown(ctx)
	return nil
}

// quietLog drops the server's per-connection chatter (handshakes cut short by clients that go
// away, and the like) and keeps the rest.
type quietLog struct{}

func (quietLog) Write(p []byte) (int, error) {
	t := string(p)
	if strings.Contains(t, "TLS handshake error") || strings.Contains(t, "http2: ") || strings.Contains(t, "broken pipe") || strings.Contains(t, "connection reset") {
		return len(p), nil
	}
	return os.Stderr.Write(p)
}

var _ = io.Discard

func b64(b []byte) string { return base64.StdEncoding.EncodeToString(b) }

func writeFileAtomic(path string, data []byte) error {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, data, 0o600); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

func kubeconfig(server string, caPEM []byte, userName, userFields string) []byte {
	return []byte(fmt.Sprintf(`apiVersion: v1
kind: Config
clusters:
- name: kube-sim
  cluster:
    server: %s
    certificate-authority-data: %s
users:
- name: %s
  user:
%scontexts:
- name: kube-sim
  context:
    cluster: kube-sim
    user: %s
    namespace: default
current-context: kube-sim
`, server, b64(caPEM), userName, userFields, userName))
}

func newCA(cn string) (*x509.Certificate, *ecdsa.PrivateKey, []byte, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, nil, err
	}
	serial, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	tmpl := &x509.Certificate{SerialNumber: serial, Subject: pkix.Name{CommonName: cn},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(10 * 365 * 24 * time.Hour),
		KeyUsage: x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature, BasicConstraintsValid: true, IsCA: true}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return nil, nil, nil, err
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		return nil, nil, nil, err
	}
	return cert, key, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), nil
}

func issue(ca *x509.Certificate, caKey *ecdsa.PrivateKey, cn string, orgs []string, server bool) ([]byte, []byte, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	serial, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	tmpl := &x509.Certificate{SerialNumber: serial, Subject: pkix.Name{CommonName: cn, Organization: orgs},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(10 * 365 * 24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment}
	if server {
		tmpl.ExtKeyUsage = []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth}
		tmpl.DNSNames = []string{"localhost", "kube-sim", "kubernetes", "kubernetes.default", "kubernetes.default.svc"}
		tmpl.IPAddresses = []net.IP{net.ParseIP("127.0.0.1"), net.ParseIP("::1")}
	} else {
		tmpl.ExtKeyUsage = []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		return nil, nil, err
	}
	kb, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return nil, nil, err
	}
	return pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: kb}), nil
}
