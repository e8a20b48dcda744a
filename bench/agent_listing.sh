#!/usr/bin/env bash
# ListAgentChatSessions over N sessions per provider (500 by default) in a
# temporary HOME, beside `cat` of the same files into /dev/null in the same
# run, both with the files in the page cache: the median of R runs (5 by
# default) each. Files are BYTES each (100 KB by default), Factory Droid's
# DROID_BYTES (20 MB) over DROID_SESSIONS files (N by default; 500 of them is
# 10 GB of disk). Targets: within 3x of cat for Claude Code and Codex CLI,
# which stop reading early; within 5x for Factory Droid and Gemini CLI, which
# read whole files.
# Usage: bench/agent_listing.sh <release build dir> [sessions] [runs]
set -euo pipefail
build=${1:-build/release}
sessions=${2:-500}
runs=${3:-5}
bytes=${BYTES:-102400}
droid_bytes=${DROID_BYTES:-20971520}
droid_sessions=${DROID_SESSIONS:-$sessions}
tool="$(cd "$build" && pwd)/bench/agent_listing_tool"
[ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
project="$tmp/project"
mkdir -p "$HOME" "$project"

# Median milliseconds of R runs of one cat over the provider's files (the
# file list is found beforehand).
cat_ms() {
  local root=$1 pattern=$2 r start end
  local -a times=() files=()
  mapfile -d '' files < <(find "$root" -type f -name "$pattern" -print0)
  cat "${files[@]}" >/dev/null
  for ((r = 0; r < runs; r++)); do
    start=$(date +%s%N)
    cat "${files[@]}" >/dev/null
    end=$(date +%s%N)
    times+=("$(((end - start) / 1000))")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'
}

printf '%-8s %9s %9s %10s %10s %7s %7s %s\n' provider sessions "MB" "list ms" "cat ms" ratio target met
row() {
  local provider=$1 count=$2 size=$3 root=$4 pattern=$5 target=$6
  "$tool" seed "$project" "$provider" "$count" "$size"
  "$tool" list "$project" "$provider" 1 >/dev/null  # warm the cache
  local list rows cat mb
  read -r list rows < <("$tool" list "$project" "$provider" "$runs")
  cat=$(cat_ms "$root" "$pattern")
  mb=$(du -sm "$root" | cut -f1)
  awk -v p="$provider" -v n="$rows" -v mb="$mb" -v l="$list" -v c="$cat" -v t="$target" 'BEGIN {
    r = l / c; printf "%-8s %9d %9d %10.1f %10.1f %7.2f %6sx %s\n", p, n, mb, l, c, r, t, (r <= t ? "yes" : "no") }'
  [ "$rows" -eq "$count" ] || echo "  ($provider listed $rows of $count sessions)" >&2
}
row claude "$sessions" "$bytes" "$HOME/.claude" '*.jsonl' 3
row codex "$sessions" "$bytes" "$HOME/.codex" '*.jsonl' 3
row gemini "$sessions" "$bytes" "$HOME/.gemini" '*.json' 5
row droid "$droid_sessions" "$droid_bytes" "$HOME/.factory" '*.jsonl' 5
echo "median of $runs runs each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
