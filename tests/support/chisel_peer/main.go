// A reverse-tunnel server for the tunnel client's tests, speaking the
// platform tunnel server's wire protocol with the SSH and WebSocket
// libraries that server is built on: a WebSocket upgrade that needs the
// "chisel-v3" subprotocol (anything else is served as plain HTTP), SSH with
// the identification "SSH-chisel-v3-server" and password login, a "config"
// global request with the remotes as JSON within a time limit, a listener
// per reverse remote whose connections become "chisel" channels carrying
// "host:port", and "ping"/"pong" keep-alives.
//
// It prints one line once it listens:
//
//	ready ws=<port> ctl=<port> listen=<free port> fingerprint=<base64>
//
// and takes test controls as plain HTTP on the ctl port:
//
//	/stats                 counters and the last config payload, as JSON
//	/drop                  breaks every tunnel connection at its TCP socket
//	/upgrades?accept=0|1   declines (503) or serves upgrades from now on
//	/channel?type=&target= the type and data of the channels opened from now on
//	/pings?answer=0|1      leaves the client's pings unanswered, or answers them
//	/ping                  sends a ping to the client; answers its reply data
//
// Flags: -auth user:pass, -key ecdsa|ed25519|rsa, -rekey <bytes>,
// -config-timeout <duration>, -cipher <name>.
package main

import (
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

type remote struct {
	LocalHost, LocalPort, LocalProto    string
	RemoteHost, RemotePort, RemoteProto string
	Socks, Reverse, Stdio               bool
}

type config struct {
	Version string
	Remotes []*remote
}

type peer struct {
	user, pass    string
	sshConfig     *ssh.ServerConfig
	configTimeout time.Duration

	upgrades, declined, failedLogins, configs, forwards, pingsIn, channels, refused atomic.Int64
	accept                                                                          atomic.Bool
	answerPings                                                                     atomic.Bool

	mu           sync.Mutex
	lastConfig   string
	lastReason   string
	channelType  string
	channelData  string // empty: the remote's own target
	live         map[net.Conn]ssh.Conn
	ignoredProto []string
}

// wsConn makes a WebSocket a byte pipe: each write one binary message, the
// reads joined whatever their boundaries.
type wsConn struct {
	*websocket.Conn
	rd io.Reader
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.rd == nil {
			_, r, err := c.NextReader()
			if err != nil {
				return 0, err
			}
			c.rd = r
		}
		n, err := c.rd.Read(p)
		if err == io.EOF {
			c.rd = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	if err := c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.SetReadDeadline(t); err != nil {
		return err
	}
	return c.SetWriteDeadline(t)
}

func (p *peer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	upgrade := strings.ToLower(r.Header.Get("Upgrade"))
	protocol := r.Header.Get("Sec-WebSocket-Protocol")
	if upgrade != "websocket" || protocol != "chisel-v3" {
		p.mu.Lock()
		p.ignoredProto = append(p.ignoredProto, protocol)
		p.mu.Unlock()
		switch r.URL.Path {
		case "/health":
			io.WriteString(w, "OK\n")
		case "/version":
			io.WriteString(w, "0.0.0-src")
		default:
			w.WriteHeader(404)
			io.WriteString(w, "Not found")
		}
		return
	}
	if !p.accept.Load() {
		p.declined.Add(1)
		w.WriteHeader(503)
		io.WriteString(w, "upgrades declined")
		return
	}
	p.upgrades.Add(1)
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	p.serveSSH(&wsConn{Conn: ws})
}

func (p *peer) serveSSH(conn *wsConn) {
	raw := conn.UnderlyingConn()
	defer raw.Close()
	sconn, chans, reqs, err := ssh.NewServerConn(conn, p.sshConfig)
	if err != nil {
		return
	}
	p.mu.Lock()
	p.live[raw] = sconn
	p.mu.Unlock()
	defer func() {
		p.mu.Lock()
		delete(p.live, raw)
		p.mu.Unlock()
		sconn.Close()
	}()
	go func() {
		for ch := range chans {
			ch.Reject(ssh.Prohibited, "no channels from the client")
		}
	}()

	var first *ssh.Request
	select {
	case first = <-reqs:
	case <-time.After(p.configTimeout):
		return // as the platform's server: closed, nothing sent
	}
	if first == nil {
		return
	}
	p.configs.Add(1)
	p.mu.Lock()
	p.lastConfig = string(first.Payload)
	p.mu.Unlock()
	if first.Type != "config" {
		p.fail(first, "expecting config request")
		return
	}
	var c config
	if err := json.Unmarshal(first.Payload, &c); err != nil {
		p.fail(first, "invalid config")
		return
	}
	var listeners []net.Listener
	defer func() {
		for _, l := range listeners {
			l.Close()
		}
	}()
	for _, r := range c.Remotes {
		if !r.Reverse || r.LocalProto != "tcp" {
			p.fail(first, fmt.Sprintf("Server cannot listen on %s", describe(r)))
			return
		}
		host := r.LocalHost
		if host == "0.0.0.0" || host == "" {
			host = "127.0.0.1" // a test peer stays on loopback
		}
		l, err := net.Listen("tcp", net.JoinHostPort(host, r.LocalPort))
		if err != nil {
			p.fail(first, fmt.Sprintf("Server cannot listen on %s", describe(r)))
			return
		}
		listeners = append(listeners, l)
	}
	first.Reply(true, nil)
	p.forwards.Add(1)
	for i, l := range listeners {
		go p.serveRemote(sconn, l, c.Remotes[i])
	}
	for req := range reqs {
		if req.Type == "ping" {
			p.pingsIn.Add(1)
			if p.answerPings.Load() {
				req.Reply(true, []byte("pong"))
			}
		}
		// Anything else is only logged by the platform's server, never answered.
	}
}

func describe(r *remote) string {
	return fmt.Sprintf("R:%s=>%s:%s", r.LocalPort, r.RemoteHost, r.RemotePort)
}

func (p *peer) fail(req *ssh.Request, reason string) {
	p.mu.Lock()
	p.lastReason = reason
	p.mu.Unlock()
	req.Reply(false, []byte("server: "+reason))
}

func (p *peer) serveRemote(sconn ssh.Conn, l net.Listener, r *remote) {
	for {
		visitor, err := l.Accept()
		if err != nil {
			return
		}
		go func() {
			defer visitor.Close()
			p.mu.Lock()
			kind, data := p.channelType, p.channelData
			p.mu.Unlock()
			if data == "" {
				data = r.RemoteHost + ":" + r.RemotePort
			}
			ch, reqs, err := sconn.OpenChannel(kind, []byte(data))
			if err != nil {
				p.refused.Add(1)
				return
			}
			p.channels.Add(1)
			go ssh.DiscardRequests(reqs)
			pipe(visitor, ch)
		}()
	}
}

// Both ways until either ends, then both closed: no half-close.
func pipe(a io.ReadWriteCloser, b io.ReadWriteCloser) {
	var once sync.Once
	done := make(chan struct{})
	closeBoth := func() {
		once.Do(func() {
			a.Close()
			b.Close()
			close(done)
		})
	}
	go func() { io.Copy(a, b); closeBoth() }()
	go func() { io.Copy(b, a); closeBoth() }()
	<-done
}

func (p *peer) control(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	switch r.URL.Path {
	case "/stats":
		p.mu.Lock()
		defer p.mu.Unlock()
		json.NewEncoder(w).Encode(map[string]interface{}{
			"upgrades": p.upgrades.Load(), "declined": p.declined.Load(), "failedLogins": p.failedLogins.Load(),
			"configs": p.configs.Load(), "forwards": p.forwards.Load(), "pings": p.pingsIn.Load(),
			"channels": p.channels.Load(), "refused": p.refused.Load(),
			"live": len(p.live), "lastConfig": p.lastConfig, "lastReason": p.lastReason,
			"ignoredProtocols": p.ignoredProto,
		})
	case "/drop":
		p.mu.Lock()
		for raw := range p.live {
			raw.Close()
		}
		p.mu.Unlock()
	case "/upgrades":
		p.accept.Store(q.Get("accept") != "0")
	case "/pings":
		p.answerPings.Store(q.Get("answer") != "0")
	case "/channel":
		p.mu.Lock()
		p.channelType = q.Get("type")
		if p.channelType == "" {
			p.channelType = "chisel"
		}
		p.channelData = q.Get("target")
		p.mu.Unlock()
	case "/ping":
		p.mu.Lock()
		var conns []ssh.Conn
		for _, c := range p.live {
			conns = append(conns, c)
		}
		p.mu.Unlock()
		if len(conns) == 0 {
			http.Error(w, "no connection", 409)
			return
		}
		ok, data, err := conns[0].SendRequest("ping", true, nil)
		if err != nil {
			http.Error(w, err.Error(), 502)
			return
		}
		fmt.Fprintf(w, "%v %s", ok, data)
	default:
		http.NotFound(w, r)
	}
}

func hostKey(kind string) (ssh.Signer, error) {
	switch kind {
	case "ed25519":
		_, k, err := ed25519.GenerateKey(rand.Reader)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	case "rsa":
		k, err := rsa.GenerateKey(rand.Reader, 2048)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	default:
		k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	}
}

func freePort() string {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	defer l.Close()
	_, port, _ := net.SplitHostPort(l.Addr().String())
	return port
}

func main() {
	auth := flag.String("auth", "user:secret", "user:password")
	keyKind := flag.String("key", "ecdsa", "host key type")
	rekey := flag.Uint64("rekey", 0, "rekey after this many bytes (0: library default)")
	configTimeout := flag.Duration("config-timeout", 10*time.Second, "wait for the config request")
	cipher := flag.String("cipher", "", "the only cipher offered (empty: the library's defaults)")
	flag.Parse()
	log.SetOutput(io.Discard)

	signer, err := hostKey(*keyKind)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	user, pass, _ := strings.Cut(*auth, ":")
	p := &peer{user: user, pass: pass, configTimeout: *configTimeout, channelType: "chisel",
		live: map[net.Conn]ssh.Conn{}}
	p.accept.Store(true)
	p.answerPings.Store(true)
	p.sshConfig = &ssh.ServerConfig{
		ServerVersion: "SSH-chisel-v3-server",
		PasswordCallback: func(c ssh.ConnMetadata, password []byte) (*ssh.Permissions, error) {
			if c.User() == p.user && string(password) == p.pass {
				return nil, nil
			}
			p.failedLogins.Add(1)
			return nil, fmt.Errorf("invalid authentication for username: %s", c.User())
		},
	}
	p.sshConfig.RekeyThreshold = *rekey
	if *cipher != "" {
		p.sshConfig.Ciphers = []string{*cipher}
	}
	p.sshConfig.AddHostKey(signer)
	sum := sha256.Sum256(signer.PublicKey().Marshal())

	ws, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ctl, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	go http.Serve(ctl, http.HandlerFunc(p.control))
	_, wsPort, _ := net.SplitHostPort(ws.Addr().String())
	_, ctlPort, _ := net.SplitHostPort(ctl.Addr().String())
	fmt.Printf("ready ws=%s ctl=%s listen=%s fingerprint=%s\n", wsPort, ctlPort, freePort(),
		base64.StdEncoding.EncodeToString(sum[:]))
	os.Stdout.Sync()
	// The test ends the peer by closing its standard input (or dying).
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	http.Serve(ws, p)
}
