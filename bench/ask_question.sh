#!/usr/bin/env bash
# Cost of one Ask question against a running daemon whose episode holds 1,000
# exchanges (seeded by exchange_seed before the daemon starts), with a
# Messages API of our own on 127.0.0.1 that asks for search_decisions and
# search_code in one reply and then answers at once: the median wall time
# from sending `ask.query` to its answer over N questions (10 by default, each
# on a new session), beside the median of `timeline.get` with limit 1000 over
# the same socket in the same run. Target: the question within 3x of the
# timeline read.
# Usage: bench/ask_question.sh <release build dir> [runs] [exchanges]
set -euo pipefail
build=${1:-build/release}
runs=${2:-10}
files=${3:-1000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/exchange_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
fake_pid=""
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1 QUIRN_HELICONE_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"

# The Messages API: a prompt that already holds tool results gets the answer.
cat >"$tmp/messages.py" <<'EOF'
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        content = body["messages"][0]["content"]
        prompt = content if isinstance(content, str) else content[0]["text"]
        if "You are Quirn Ask" not in prompt:
            text = "{}"
        elif "Tool[search_decisions] Result:" in prompt:
            text = json.dumps({"answer": "Found it.", "results": []})
        else:
            text = json.dumps({"tool_calls": [
                {"tool": "search_decisions", "arguments": {"query": "file 500", "limit": 10}},
                {"tool": "search_code", "arguments": {"query": "file 5", "limit": 10}}]})
        out = json.dumps({"id": "msg", "type": "message",
                          "content": [{"type": "text", "text": text}],
                          "usage": {"input_tokens": 1, "output_tokens": 1}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 "$tmp/messages.py" >"$tmp/port" &
fake_pid=$!
for ((i = 0; i < 100; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
export QUIRN_ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$tmp/port")"
printf '{"llm":{"anthropicApiKey":"sk-ant-bench"}}' >"$project/.quirn/config.json"

"$seed" "$project" "$files" >/dev/null 2>&1
cd "$project"
"$quirn" service start >/dev/null 2>&1

# Times the calls over the daemon's socket, one connection for all of them.
python3 - "$project/.quirn/daemon.sock" "$runs" <<'EOF'
import json, socket, statistics, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
deadline = time.time() + 60
while True:
    try:
        s = socket.socket(socket.AF_UNIX); s.connect(path); break
    except OSError:
        if time.time() > deadline: sys.exit("daemon did not come up")
        time.sleep(0.1)
f = s.makefile("rwb")
n = 0
def call(method, params):
    global n
    n += 1
    f.write((json.dumps({"jsonrpc": "2.0", "id": n, "method": method, "params": params}) + "\n").encode())
    f.flush()
    return json.loads(f.readline())
# Up once the timeline holds every exchange.
while len(call("timeline.get", {"viewMode": "flat", "limit": 1000}).get("result", {}).get("Entries") or []) < 1000:
    if time.time() > deadline: sys.exit("timeline not filled")
    time.sleep(0.2)
def median_ms(method, params_of):
    times, failed = [], 0
    for i in range(runs):
        start = time.perf_counter()
        r = call(method, params_of(i))
        times.append((time.perf_counter() - start) * 1000)
        if "error" in r: failed += 1
    return statistics.median(times), failed
# The first question fills the Ask service's five-minute timeline cache.
start = time.perf_counter()
call("ask.query", {"sessionId": "warm", "query": "where is file 500?"})
cold = (time.perf_counter() - start) * 1000
t, tf = median_ms("timeline.get", lambda i: {"viewMode": "flat", "limit": 1000})
a, af = median_ms("ask.query", lambda i: {"sessionId": "s%d" % i, "query": "where is file 500?"})
print("%-32s %10s %7s" % ("call", "median ms", "failed"))
print("%-32s %10.2f %7d" % ("timeline.get (1,000 entries)", t, tf))
print("%-32s %10.2f %7d" % ("ask.query (2 tools, 2 replies)", a, af))
print("%-32s %10.2f %7s" % ("first ask.query (cache filled)", cold, "-"))
check = call("ask.query", {"sessionId": "check", "query": "where is file 500?"}).get("result", {})
print("steps of a question: %s; answer %r" % (
    ", ".join("%s (%s)" % (s["tool"], s.get("resultSummary", "")) for s in check.get("traces") or []),
    check.get("answer")))
print("ratio %.2fx (target: within 3x); %d runs each; the Ask timeline cache is warm" % (a / t, runs))
EOF
