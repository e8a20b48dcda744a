#!/usr/bin/env bash
# Idle cost of one project daemon: `quirn service run-daemon` on a temporary
# git project of <files> committed files (100 per folder), left to settle,
# then /proc/<pid>/stat and /proc/<pid>/status sampled over <seconds> of
# quiet. Reports the CPU share of one core and the resident memory.
# Usage: bench/daemon_idle.sh <release build dir> [files] [seconds]
set -euo pipefail
build=${1:-build/release}
files=${2:-10000}
seconds=${3:-60}
quirn="$build/cmd/quirn"
[[ -x "$quirn" ]] || { echo "no $quirn: build the release preset first" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
project="$tmp/project"
mkdir -p "$HOME" "$project"

echo "making $files files"
for ((d = 0; d * 100 < files; d++)); do
  mkdir -p "$project/src/d$d"
  for ((f = 0; f < 100 && d * 100 + f < files; f++)); do
    printf 'file %d of folder %d\nsome text to index\n' "$f" "$d" >"$project/src/d$d/f$f.txt"
  done
done
git -C "$project" init -q .
git -C "$project" add -A
git -C "$project" -c user.name=Bench -c user.email=bench@example.org commit -q -m tree
mkdir -p "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

"$quirn" service run-daemon --project-root "$project" --pid-file "$project/.quirn/service.pid" \
  --log-file "$project/.quirn/service.log" &
pid=$!
for ((i = 0; i < 600; i++)); do
  if [[ "$(cat "$project/.quirn/service.pid" 2>/dev/null)" == "$pid" ]]; then break; fi
  kill -0 "$pid" 2>/dev/null || { echo "daemon exited; log:" >&2; cat "$project/.quirn/service.log" >&2; exit 1; }
  sleep 0.1
done
echo "daemon $pid up after $(awk "BEGIN{print $i/10}") s"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

# Settled: two 5 s windows in a row below 2 % of a core (at most 10 minutes).
quiet=0
for ((i = 0; i < 120 && quiet < 2; i++)); do
  before=$(cpu_ticks)
  sleep 5
  used=$(($(cpu_ticks) - before))
  if ((used * 100 < 2 * 5 * ticks)); then quiet=$((quiet + 1)); else quiet=0; fi
done
echo "settled after about $((i * 5)) s"

start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
max_rss=0
for ((s = 0; s < seconds; s++)); do
  sleep 1
  r=$(rss_kb)
  if ((r > max_rss)); then max_rss=$r; fi
done
used=$(($(cpu_ticks) - start_ticks))
elapsed_ns=$(($(date +%s%N) - start_ns))
awk -v used="$used" -v ticks="$ticks" -v ns="$elapsed_ns" -v rss="$(rss_kb)" -v max="$max_rss" \
  -v files="$files" 'BEGIN {
    printf "files %d: idle CPU %.2f %% of one core over %.0f s; RSS %.1f MB (max %.1f MB)\n",
      files, 100 * used / ticks / (ns / 1e9), ns / 1e9, rss / 1024, max / 1024 }'
echo "threads: $(awk '/^Threads:/ { print $2 }' "/proc/$pid/status"); load: $(cut -d' ' -f1-3 /proc/loadavg)"
