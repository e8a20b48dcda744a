#!/usr/bin/env bash
# Cost of one TAB on a file argument: the median wall time over N runs (50 by
# default) of the completion request `quirn __complete show ''`, which is what
# every shell script runs, in a project whose daemon tracks 1,000 files (and
# 10,000 when asked), and in a project with `.quirn` and no daemon. Each run
# is one fork and exec from bash, timed with EPOCHREALTIME, output thrown
# away. Targets: under 300 ms with the daemon, under 20 ms without.
# Usage: bench/completion.sh <release build dir> [runs] [file counts...]
set -euo pipefail
build=${1:-build/release}
runs=${2:-50}
shift $(($# >= 2 ? 2 : $#))
counts=("${@:-1000}")
quirn="$(cd "$build" && pwd)/cmd/quirn"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }

tmp=$(mktemp -d)
projects=()
cleanup() {
  for p in "${projects[@]}"; do
    (cd "$p" 2>/dev/null && "$quirn" service stop >/dev/null 2>&1) || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home"
mkdir -p "$HOME"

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

printf '%-40s %10s\n' "case" "median ms"

idle="$tmp/idle"
mkdir -p "$idle/.quirn"
printf '{}' >"$idle/.quirn/config.json"
printf '%-40s %10s\n' ".quirn, no daemon" "$(cd "$idle" && median_ms "$quirn" __complete show '')"

for files in "${counts[@]}"; do
  project="$tmp/p$files"
  mkdir -p "$project/.quirn" "$project/src"
  printf '{}' >"$project/.quirn/config.json"
  projects+=("$project")
  (cd "$project" && "$quirn" service start >/dev/null 2>&1)
  sleep 2
  # The daemon tracks a file from its first change, ten to a directory.
  for ((i = 0; i < files; i++)); do
    d="$project/src/d$((i / 10))"
    mkdir -p "$d"
    printf 'line one of file %d\n' "$i" >"$d/f$i.txt"
  done
  for ((i = 0; i < 1200; i++)); do
    tracked=$(cd "$project" && "$quirn" status --json 2>/dev/null |
      sed -n 's/.*"documentCount":\([0-9]*\).*/\1/p')
    [ "${tracked:-0}" -ge "$files" ] && break
    sleep 0.25
  done
  answered=$(cd "$project" && "$quirn" __complete show '' | grep -vc '^:')
  printf '%-40s %10s\n' "daemon tracking ${tracked:-0} files ($answered offered)" \
    "$(cd "$project" && median_ms "$quirn" __complete show '')"
done
