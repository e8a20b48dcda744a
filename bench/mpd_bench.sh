#!/usr/bin/env bash
# The multi-project daemon over 20 projects of 1,000 files each: the time
# until every project runs, idle CPU over 60 s, resident memory (whole and
# per project), and the time from a stop request to the process's exit.
# "Project running" lines of the daemon's log count the running projects;
# the stop is a SIGTERM, which runs the same stop as an mpd.shutdown request.
# Usage: bench/mpd_bench.sh <release build dir> [projects] [files] [idle seconds]
set -euo pipefail
build=${1:-build/release}
projects=${2:-20}
files=${3:-1000}
idle=${4:-60}
quirn="$build/cmd/quirn"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
root="$HOME/Quirn"
mkdir -p "$root"

{
  echo '[[teams]]'
  echo 'name = "bench"'
  echo 'enabled = true'
  for p in $(seq "$projects"); do
    echo '[[teams.projects]]'
    echo "name = \"p$p\""
    echo 'enabled = true'
  done
} >"$root/.config.toml"
for p in $(seq "$projects"); do
  dir="$root/bench/p$p"
  for d in $(seq 0 9); do
    mkdir -p "$dir/src/d$d"
    for f in $(seq 0 $((files / 10 - 1))); do
      printf 'line one of file %d\nline two\n' "$f" >"$dir/src/d$d/f$f.txt"
    done
  done
done
echo "$projects projects of $files files"

ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
start=$(date +%s%N)
"$quirn" mpd run-daemon >"$tmp/stdout" 2>&1 &
pid=$!
running() {
  local n
  n=$(grep -c 'msg="Project running"' "$root/.service.log" 2>/dev/null) || true
  echo "${n:-0}"
}
while [ "$(running)" -lt "$projects" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "daemon exited"; cat "$tmp/stdout"; exit 1
  fi
  if [ "$(ms "$start")" -gt 120000 ]; then echo "not all running after 120 s"; exit 1; fi
  sleep 0.05
done
echo "all running: $(ms "$start") ms after the start"

sleep 5  # let the start-up's own work settle
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$idle"
after=$(ticks)
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" \
  'BEGIN {printf "idle CPU over %d s: %.2f %% of one core\n", s, 100 * t / hz / s}'
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
awk -v r="$rss" -v n="$projects" \
  'BEGIN {printf "resident: %.1f MB, %.1f MB per project\n", r / 1024, r / 1024 / n}'

start=$(date +%s%N)
kill -TERM "$pid"
wait "$pid" || true
echo "stop to exit: $(ms "$start") ms"
pid=""
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
