#!/usr/bin/env bash
# Cost of `quirn status` against a running daemon: in a project of 1,000
# tracked files, the median wall time over N runs (50 by default) of
# `quirn status` and `quirn status --json`, beside `git status` in a git
# repository of the same files. Each run is one fork and exec from bash,
# timed with EPOCHREALTIME, output thrown away. Target: `quirn status` under
# 50 ms.
# Usage: bench/cli_status.sh <release build dir> [runs] [files]
set -euo pipefail
build=${1:-build/release}
runs=${2:-50}
files=${3:-1000}
quirn="$(cd "$build" && pwd)/cmd/quirn"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }

tmp=$(mktemp -d)
project="$tmp/project"
cleanup() {
  (cd "$project" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
mkdir -p "$HOME" "$project/src"

# The same 1,000 files in both folders, ten to a directory.
for ((i = 0; i < files; i++)); do
  d="$project/src/d$((i / 10))"
  mkdir -p "$d"
  printf 'line one of file %d\nline two\n' "$i" >"$d/f$i.txt"
done
cp -r "$project" "$tmp/gitrepo"
(cd "$tmp/gitrepo" && git init -q && git add -A &&
  git -c user.name=b -c user.email=b@example.com commit -qm files)

mkdir -p "$project/.quirn"
printf '{}' >"$project/.quirn/config.json"
cd "$project"
"$quirn" service start >/dev/null 2>&1
sleep 2
# The daemon tracks a file from its first change: touch every one, then
# wait until it has taken them all in.
for ((i = 0; i < files; i++)); do
  printf 'line three\n' >>"$project/src/d$((i / 10))/f$i.txt"
done
for ((i = 0; i < 600; i++)); do
  tracked=$("$quirn" status --json 2>/dev/null | sed -n 's/.*"documentCount":\([0-9]*\).*/\1/p')
  [ "${tracked:-0}" -ge "$files" ] && break
  sleep 0.1
done
echo "tracked files: ${tracked:-0}"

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

printf '%-22s %10s\n' "command" "median ms"
printf '%-22s %10s\n' "quirn status" "$(median_ms "$quirn" status)"
printf '%-22s %10s\n' "quirn status --json" "$(median_ms "$quirn" status --json)"
printf '%-22s %10s\n' "git status" "$(cd "$tmp/gitrepo" && median_ms git status)"
