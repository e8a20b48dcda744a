#!/usr/bin/env bash
# Start-up cost of the command line: the median wall time over N runs (50 by
# default) of `quirn version`, `quirn --help` and `quirn nosuch`, beside
# `git --version` as a yardstick for a small native program. Each run is one
# fork and exec from bash: the time is read with
# EPOCHREALTIME around the run, output thrown away.
# Usage: bench/cli_startup.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-50}
quirn="$(cd "$build" && pwd)/cmd/quirn"
[ -x "$quirn" ] || { echo "no $quirn" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A home and a folder of their own, so no project or user settings are found.
export HOME="$tmp/home"
mkdir -p "$HOME" "$tmp/work"
cd "$tmp/work"

# Prints the median of `runs` wall times of the command, in milliseconds.
median_ms() {
  local times=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || [ $? -eq 1 ]
    end=$EPOCHREALTIME
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {
    if (NR % 2) m = a[(NR + 1) / 2]; else m = (a[NR / 2] + a[NR / 2 + 1]) / 2;
    printf "%.2f", m }'
}

# One warm-up run each, so the page cache holds the binaries.
"$quirn" version >/dev/null 2>&1 || true
git --version >/dev/null 2>&1 || true

version_ms=$(median_ms "$quirn" version)
help_ms=$(median_ms "$quirn" --help)
nosuch_ms=$(median_ms "$quirn" nosuch)
git_ms=$(median_ms git --version)
printf '%-20s %10s\n' "command" "median ms"
printf '%-20s %10s\n' "quirn version" "$version_ms"
printf '%-20s %10s\n' "quirn --help" "$help_ms"
printf '%-20s %10s\n' "quirn nosuch" "$nosuch_ms"
printf '%-20s %10s\n' "git --version" "$git_ms"
ratio=$(awk -v q="$version_ms" -v g="$git_ms" 'BEGIN { printf "%.2f", q / g }')
echo "quirn version / git --version: ${ratio}x ($runs runs each; target: at most 2x)"
