#!/usr/bin/env bash
# Time to the decision timeline's first frame: a daemon over a seed of
# <sessions> agent sessions of 4 exchanges each (bench/exchange_seed), in a
# tmux pane `quirn -i` is started and, once the menu shows, "enter" on
# "Browse Decision Timeline" is pressed; the time runs from the key to the
# first frame that shows "entries • Sorted". Beside it, the screen's own
# request (`timeline.get`, sessions view, 50 entries, manual changes,
# snapshots and digests, sessions expanded) sent by a small client over the
# daemon's socket, timed from the connect to the whole reply. Median of N
# runs (10 by default) of each. Target: the screen within 1.5 × the round
# trip.
# Usage: bench/tui_timeline.sh <release build dir> [runs] [sessions]
set -euo pipefail
build=${1:-build/release}
runs=${2:-10}
sessions=${3:-500}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/exchange_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed for the client" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
sock="$tmp/tmux.sock"
cleanup() {
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

# Polls `command...` until it succeeds; past a minute the run stops with
# what it was waiting for, rather than hanging on a screen that never comes.
wait_for() {
  local what=$1 deadline=$((SECONDS + 60))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || { echo "gave up waiting for $what" >&2; exit 1; }
    sleep 0.02
  done
}

echo "seeding $sessions sessions of 4 exchanges..." >&2
"$seed" "$project" $((sessions * 4)) 4 >/dev/null 2>&1

cd "$project"
"$quirn" service start >/dev/null 2>&1
daemon_ready() { "$quirn" exchange list --limit 1 2>&1 | grep -q "Showing 1 exchanges"; }
wait_for "the daemon to list the seeded exchanges" daemon_ready

# The screen's request, timed inside the client so its start-up is not
# counted; prints milliseconds.
round_trip() {
  python3 - "$project/.quirn/daemon.sock" <<'EOF'
import json, socket, sys, time
request = {"jsonrpc": "2.0", "id": 1, "method": "timeline.get", "params": {
    "limit": 50, "includeManual": True, "viewMode": "sessions", "expandSessions": True,
    "includeSnapshots": True, "includeDigests": True}}
start = time.perf_counter()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall((json.dumps(request) + "\n").encode())
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    data += chunk
end = time.perf_counter()
reply = json.loads(data)
if "result" not in reply:
    sys.exit("no result: " + data[:200].decode(errors="replace"))
print("%.3f" % ((end - start) * 1000))
EOF
}

tm() { tmux -S "$sock" -f /dev/null "$@"; }
tm new-session -d -s b -x 160 -y 50 -c "$project" \
  "env PS1='PROMPT\$ ' HISTFILE=/dev/null bash --norc --noprofile -i"
shows() { tm capture-pane -p -t b | grep -q "$1"; }
wait_for "the shell's prompt" shows 'PROMPT\$'

last_line() { tm capture-pane -p -t b | sed 's/ *$//' | grep -v '^$' | tail -1; }
cleared() { [ "$(tm capture-pane -p -t b | grep -c .)" -eq 1 ] && [ "$(last_line)" = 'PROMPT$' ]; }
clear_pane() {
  tm send-keys -t b "clear" Enter
  wait_for "a cleared pane" cleared
}
at_prompt() { [ "$(tm display-message -p -t b '#{alternate_on}')" = 0 ] && [ "$(last_line)" = 'PROMPT$' ]; }
back_to_prompt() { wait_for "the prompt after quitting" at_prompt; }
ms() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }'; }

# From "enter" on the menu's first entry to the timeline's counts line.
screen() {
  local start end deadline
  clear_pane
  tm send-keys -t b -l "$quirn -i"
  tm send-keys -t b Enter
  wait_for "the menu" shows "→ Browse Decision Timeline"
  start=$EPOCHREALTIME
  tm send-keys -t b Enter
  # Polled without a pause, as this wait is the figure.
  deadline=$((SECONDS + 60))
  until shows "entries • Sorted"; do
    ((SECONDS < deadline)) || { echo "gave up waiting for the timeline" >&2; exit 1; }
  done
  end=$EPOCHREALTIME
  tm send-keys -t b q
  back_to_prompt
  ms "$start" "$end"
}

median() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.1f", m }'
}

ui=() rt=()
for ((i = 0; i < runs; i++)); do
  ui+=("$(screen)")
  rt+=("$(round_trip)")
done
ui_median=$(printf '%s\n' "${ui[@]}" | median)
rt_median=$(printf '%s\n' "${rt[@]}" | median)
printf '%-48s %10s\n' "to the timeline ($sessions sessions of 4)" "median ms"
printf '%-48s %10s\n' "quirn -i, enter on the timeline" "$ui_median"
printf '%-48s %10s\n' "timeline.get round trip" "$rt_median"
awk -v u="$ui_median" -v c="$rt_median" 'BEGIN { printf "ratio: %.2f (target 1.5)\n", u / c }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
