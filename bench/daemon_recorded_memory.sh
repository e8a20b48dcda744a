#!/usr/bin/env bash
# Resident memory of an idle project daemon once every file is recorded: a
# temporary git project of <files> committed files (100 per folder, 10,000
# by default), `quirn init track-existing` records each one, then the daemon
# is left to settle (two 5 s windows in a row under 2 % of a core) and its
# VmRSS is read, and read again after `quirn history` and a look at every
# file's history have been asked (what an idle daemon keeps of answers).
# Target: at most 100 MB at 10,000 files.
# Usage: bench/daemon_recorded_memory.sh <release build dir> [files]
set -euo pipefail
build=${1:-build/release}
files=${2:-10000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
[[ -x "$quirn" ]] || { echo "no $quirn: build the release preset first" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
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

cd "$project"
start=$EPOCHREALTIME
"$quirn" init track-existing </dev/null >"$tmp/init.log" 2>&1 || { cat "$tmp/init.log" >&2; exit 1; }
grep -E "Populated|Skipped" "$tmp/init.log" || true
echo "track-existing took $(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.1f", e - s }') s"
pid=$(cat .quirn/service.pid)

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }
rss_mb() {
  awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
    END { printf "%.1f (anonymous %.1f, file %.1f)", r / 1024, a / 1024, f / 1024 }' \
    "/proc/$pid/status"
}
settle() {
  local quiet=0 i before used
  for ((i = 0; i < 120 && quiet < 2; i++)); do
    before=$(cpu_ticks)
    sleep 5
    used=$(($(cpu_ticks) - before))
    if ((used * 100 < 2 * 5 * ticks)); then quiet=$((quiet + 1)); else quiet=0; fi
  done
  echo "settled after about $((i * 5)) s"
}
settle
recorded=$("$quirn" history --limit 0 2>&1 | sed -n 's/.*Showing all \([0-9]*\) changes.*/\1/p')
echo "recorded files: ${recorded:-?}"
echo "idle RSS after recording: $(rss_mb) MB"
for ((d = 0; d * 100 < files; d += 10)); do "$quirn" history "src/d$d/f0.txt" >/dev/null 2>&1; done
"$quirn" history >/dev/null 2>&1
settle
echo "idle RSS after history reads: $(rss_mb) MB"
echo "threads: $(awk '/^Threads:/ { print $2 }' "/proc/$pid/status"); load: $(cut -d' ' -f1-3 /proc/loadavg)"
