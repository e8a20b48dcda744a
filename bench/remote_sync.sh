#!/usr/bin/env bash
# The first sync of a project against the sync server: a daemon starts on a
# project of N file documents of one version each (1,000 by default, seeded
# by history_seed) with a remote pointed at the CRDT-mode fake sync server on
# loopback, and the time to the initial-sync callback is taken, from the
# daemon's start and from its connection (the batch's own elapsedMs in the
# log). Beside it, in the same run, a raw WebSocket echo server answers as
# many frames of the same sizes as the client sent, one round trip each.
# Target: the batch within 5 x the echo; documents per second reported.
# Then a clone on the same server and the time of a hand edit from the first
# project's disk to the clone's.
# Usage: bench/remote_sync.sh <release build dir> [documents]
set -euo pipefail
build=${1:-build/release}
docs=${2:-1000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/history_seed"
fake="$build/bench/remote_sync_fake"
for b in "$quirn" "$seed" "$fake"; do [ -x "$b" ] || { echo "no $b" >&2; exit 1; }; done

tmp=$(mktemp -d)
project="$tmp/project"
fake_pid=""
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  (cd "$tmp/clone" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_AGENT_TOKEN=bench QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"
"$seed" "$project" src/app.txt 1 $((docs - 1)) >/dev/null 2>&1

"$fake" crdt "$tmp/port" "$tmp/sizes" &
fake_pid=$!
for ((i = 0; i < 100; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")
printf '{"remote":{"enabled":true,"url":"quirn://127.0.0.1:%s/bench"}}' "$port" \
  >"$project/.quirn/config.json"

cd "$project"
log="$project/.quirn/service.log"
start=$EPOCHREALTIME
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 6000; i++)); do
  grep -q "Initial sync complete, reconciler unblocked" "$log" 2>/dev/null && break
  sleep 0.01
done
end=$EPOCHREALTIME
grep -q "Initial sync complete, reconciler unblocked" "$log" || { echo "no initial sync" >&2; tail -50 "$log" >&2; exit 1; }
batch_ms=$(grep "Initial sync batch complete" "$log" | head -1 | sed -E 's/.*elapsedMs=([0-9]+).*/\1/')

# A second machine: a clone of the project through the same server, then a
# hand edit on the first machine's disk timed until the clone's disk has it
# (the watcher's quiet period, the record, the round through the server and
# the post-sync write). Five edits; the median is reported.
clone="$tmp/clone"
"$quirn" clone "quirn://127.0.0.1:$port/bench" "$clone" >/dev/null 2>&1
clone_log="$clone/.quirn/service.log"
for ((i = 0; i < 6000; i++)); do
  grep -q "Initial sync complete, reconciler unblocked" "$clone_log" 2>/dev/null &&
    [ -f "$clone/src/app.txt" ] && break
  sleep 0.01
done
[ -f "$clone/src/app.txt" ] || { echo "the clone has no src/app.txt" >&2; tail -50 "$clone_log" >&2; exit 1; }
landed=()
for run in 1 2 3 4 5; do
  marker="edit $run $RANDOM$RANDOM"
  sleep 1  # a quiet spell, so the edit is the first event of its own
  edit_start=$EPOCHREALTIME
  printf '%s\n' "$marker" >>"$project/src/app.txt"
  for ((i = 0; i < 3000; i++)); do
    grep -qF "$marker" "$clone/src/app.txt" 2>/dev/null && break
    sleep 0.01
  done
  edit_end=$EPOCHREALTIME
  grep -qF "$marker" "$clone/src/app.txt" || { echo "edit $run never reached the clone" >&2; exit 1; }
  landed+=("$(awk -v s="$edit_start" -v e="$edit_end" 'BEGIN { printf "%.0f", (e - s) * 1000 }')")
done
(cd "$clone" && "$quirn" service stop >/dev/null 2>&1) || true
edit_ms=$(printf '%s\n' "${landed[@]}" | sort -n | sed -n 3p)
"$quirn" service stop >/dev/null 2>&1 || true
kill -TERM "$fake_pid"
wait "$fake_pid" || true
fake_pid=""
frames=$(wc -l <"$tmp/sizes")
echo_s=$("$fake" echo "$tmp/sizes")

awk -v s="$start" -v e="$end" -v b="$batch_ms" -v echo="$echo_s" -v d="$docs" -v f="$frames" 'BEGIN {
  total = (e - s) * 1000
  echo_ms = echo * 1000
  printf "daemon start to initial-sync callback: %.0f ms\n", total
  printf "sync batch (connection to callback):    %d ms, %.0f documents/s\n", b, (b > 0 ? d / (b / 1000) : 0)
  printf "echo of %d frames of the same sizes:    %.0f ms\n", f, echo_ms
  printf "batch / echo: %.2f x (target 5 x)\n", (echo_ms > 0 ? b / echo_ms : 0)
}'
echo "a hand edit, one disk to the other's (median of 5): $edit_ms ms (runs: ${landed[*]})"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
