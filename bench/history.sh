#!/usr/bin/env bash
# Cost of `quirn history` against a running daemon: the median wall time
# over N runs (20 by default) of `quirn history <file>` for a file with
# 10,000 recorded versions, beside `git log --oneline -- <path>` on a git
# repository holding the same 10,000 commits of that file, and of
# `quirn history` (recent changes) and `quirn history --limit 0` over a
# project of 1,000 more files. The document store is seeded by
# history_seed before the daemon starts. Each run is one fork and exec from
# bash, timed with EPOCHREALTIME, output thrown away. Target: `quirn history
# <file>` under 500 ms.
# Usage: bench/history.sh <release build dir> [runs] [versions] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-20}
versions=${3:-10000}
files=${4:-1000}
build="$(cd "$build" && pwd)"
quirn="$build/cmd/quirn"
seed="$build/bench/history_seed"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }
[ -x "$seed" ] || { echo "no $seed" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
mkdir -p "$HOME" "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"

"$seed" "$project" src/app.txt "$versions" "$files" >/dev/null 2>&1

# The same versions as commits: fast-import, one small blob per commit.
mkdir -p "$tmp/gitrepo"
git -C "$tmp/gitrepo" init -q
awk -v n="$versions" 'BEGIN {
  for (i = 0; i < n; i++) {
    data = "line " i "\n"
    printf "commit refs/heads/main\ncommitter b <b@example.com> %d +0000\n", 1700000000 + i
    printf "data %d\nv%d\n", length("v" i) + 1, i
    printf "M 644 inline src/app.txt\ndata %d\n%s\n", length(data), data
  }
}' | git -C "$tmp/gitrepo" fast-import --quiet
git -C "$tmp/gitrepo" symbolic-ref HEAD refs/heads/main

cd "$project"
"$quirn" service start >/dev/null 2>&1
for ((i = 0; i < 600; i++)); do
  "$quirn" history src/app.txt 2>&1 | grep -q "Showing 10 of" && break
  sleep 0.1
done
"$quirn" history src/app.txt 2>&1 | grep "Showing"

median_ms() {
  local times=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.2f", m }'
}

printf '%-40s %10s\n' "command" "median ms"
printf '%-40s %10s\n' "quirn history src/app.txt ($versions)" \
  "$(median_ms "$quirn" history src/app.txt)"
printf '%-40s %10s\n' "git log --oneline -- src/app.txt" \
  "$(cd "$tmp/gitrepo" && median_ms git log --oneline -- src/app.txt)"
printf '%-40s %10s\n' "quirn history ($((files + 1)) files)" "$(median_ms "$quirn" history)"
printf '%-40s %10s\n' "quirn history --limit 0" "$(median_ms "$quirn" history --limit 0)"
