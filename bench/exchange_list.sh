#!/usr/bin/env bash
# Cost of `quirn exchange list --limit 100` against a running daemon whose
# episode holds 1,000 exchanges over 1,000 files (seeded by exchange_seed
# through the document manager before the daemon starts): the median wall
# time over N runs (20 by default), each one fork and exec from bash, timed
# with EPOCHREALTIME, output thrown away; --limit 10 and 1 beside it, and
# the number of runs that failed. Target: median under 1 s.
# Usage: bench/exchange_list.sh <release build dir> [runs] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
files=${3:-1000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/exchange_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

"$seed" "$project" "$files" >/dev/null 2>&1

cd "$project"
"$quirn" service start >/dev/null 2>&1
# Up once one exchange can be listed.
for ((i = 0; i < 600; i++)); do
  "$quirn" exchange list --limit 1 2>&1 | grep -q "Showing 1 exchanges" && break
  sleep 0.1
done

# Median wall time of `$@` over the runs, and how many of them failed
# (the client gives a request up after 5 s).
failed=0
median_ms() {
  local times=() start end i
  failed=0
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || failed=$((failed + 1))
    end=$EPOCHREALTIME
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.2f", m }')
}

printf '%-48s %10s %8s\n' "command ($files exchanges)" "median ms" "failed"
# Smallest first: a request the client gave up on still runs in the daemon
# and would slow the runs after it.
for limit in 1 10 100; do
  median_ms "$quirn" exchange list --limit "$limit"
  printf '%-48s %10s %8s\n' "quirn exchange list --limit $limit" "$median" "$failed/$runs"
done
"$quirn" exchange list --limit 100 2>&1 | tail -n 3
