#!/usr/bin/env bash
# `quirn web transcripts get --json` of a session of 10,000 segments (ten
# full pages and the empty one after them) from a loopback fake of the
# platform, beside curl fetching the same pages in the same run; the text
# form too. Usage: bench/transcripts.sh [build dir, default build/release]
set -euo pipefail
build="${1:-build/release}"
quirn="$(cd "$build" && pwd)/cmd/quirn"
runs="${RUNS:-7}"
work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/fake.py" <<'PY'
import http.server, json, sys, urllib.parse
from datetime import datetime, timedelta, timezone
start = datetime(2025, 6, 10, 9, 0, 0, tzinfo=timezone.utc)
segments = []
for i in range(10000):
    t = (start + timedelta(seconds=i, milliseconds=250)).isoformat().replace("+00:00", "Z")
    segments.append({"id": "seg-%d" % i, "session_id": "s1", "segment_id": "g%d" % i,
                     "speaker": "spk-%d" % (i % 3), "display_name": ["Alice", "Bob", "Cy"][i % 3],
                     "text": "segment number %d says a few words about the plan" % i,
                     "is_final": True, "timestamp": t, "created_at": t})
def parse(t):
    return datetime.fromisoformat(t.replace("Z", "+00:00"))
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        limit = int(q.get("limit", ["1000"])[0])
        before = q.get("before", [None])[0]
        pool = segments if before is None else [s for s in segments if parse(s["timestamp"]) < parse(before)]
        page = pool[-limit:]
        body = json.dumps({"success": True, "data": {"transcripts": page, "count": len(page),
                                                      "totalCount": len(segments)}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/fake.py" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
url="http://127.0.0.1:$port"

mkdir -p "$work/home/.quirn"
far="$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)"
now="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
cat > "$work/home/.quirn/.auth.json" <<JSON
{"cloud_refresh":{"token":"r","as":"bench@example.com","createdAt":"$now","expiresAt":"$far","lastValidAt":"$now"},
 "cloud_access":{"token":"a","updatedAt":"$now","expiresAt":"$far"},"api_base_url":"$url"}
JSON
chmod 600 "$work/home/.quirn/.auth.json"

# The cursors quirn sends: the first segment of each full page.
cursors=("")
for p in $(seq 9 -1 1); do
  cursors+=("$(python3 -c "
from datetime import datetime, timedelta, timezone
t = datetime(2025, 6, 10, 9, 0, 0, tzinfo=timezone.utc) + timedelta(seconds=$p * 1000, milliseconds=250)
print(t.strftime('%Y-%m-%dT%H:%M:%S.25Z'))")")
done
cursors+=("2025-06-10T09:00:00.25Z")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { python3 -c 'import sys,time; print(int(time.time()*1000))'; }

run_quirn() {
  HOME="$work/home" QUIRN_API_URL="$url" NO_COLOR=1 "$quirn" web transcripts get --session s1 "$@"
}
# The queries are encoded before timing, so that curl's loop runs curl alone.
queries=()
for c in "${cursors[@]}"; do
  if [ -z "$c" ]; then queries+=("limit=1000"); else queries+=("before=${c//:/%3A}&limit=1000"); fi
done
run_curl() {
  for q in "${queries[@]}"; do
    curl -s -H "Authorization: Bearer a" "$url/api/v1/collab/sessions/s1/transcripts?$q" > /dev/null
  done
}

# Check once that quirn got all of it.
count="$(run_quirn --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
echo "segments fetched: $count"

declare -a tq tt tc
for _ in $(seq "$runs"); do
  a=$(date +%s%N); run_quirn --json > /dev/null; b=$(date +%s%N); tq+=($(( (b - a) / 1000000 )))
  a=$(date +%s%N); run_quirn > /dev/null 2>&1; b=$(date +%s%N); tt+=($(( (b - a) / 1000000 )))
  a=$(date +%s%N); run_curl; b=$(date +%s%N); tc+=($(( (b - a) / 1000000 )))
done
mq=$(printf '%s\n' "${tq[@]}" | median)
mt=$(printf '%s\n' "${tt[@]}" | median)
mc=$(printf '%s\n' "${tc[@]}" | median)
echo "quirn --json: ${mq} ms median of $runs"
echo "quirn text:   ${mt} ms median of $runs"
echo "curl pages:   ${mc} ms median of $runs (same ${#cursors[@]} requests)"
python3 -c "print('ratio --json/curl: %.2f' % ($mq / max($mc, 1)))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
