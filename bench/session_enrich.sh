#!/usr/bin/env bash
# Cost of one session-summary run for a session of 10 exchanges in an
# episode of D file documents (1,000 by default) with V versions each (20),
# written by session_enrich_tool through the document manager, whose model
# answers at once; beside one bare walk of the same episode (its document
# paths, then every file's whole history) in the same run, after one
# warm-up walk: the median of R runs (5 by default) each, a new session per
# run. Target: the run within 1.5x of the walk.
# Usage: bench/session_enrich.sh <release build dir> [documents] [versions] [runs]
set -euo pipefail
build=${1:-build/release}
documents=${2:-1000}
versions=${3:-20}
runs=${4:-5}
build="$(cd "$build" && pwd)"
tool="$build/bench/session_enrich_tool"
[ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$tmp/project/.quirn"

seed_start=$EPOCHREALTIME
"$tool" seed "$tmp/project" "$documents" "$versions" "$runs" 2>/dev/null
seed_end=$EPOCHREALTIME
read -r walk run entries < <("$tool" run "$tmp/project" "$runs" 2>/dev/null)

printf '%-56s %10s\n' "($documents documents x $versions versions, median of $runs)" "ms"
printf '%-56s %10s\n' "walk: document paths and every history ($entries entries)" "$walk"
printf '%-56s %10s\n' "one session-summary run (10 exchanges)" "$run"
awk -v a="$run" -v b="$walk" 'BEGIN { printf "ratio run / walk: %.2f\n", a / b }'
awk -v s="$seed_start" -v e="$seed_end" 'BEGIN { printf "(seeding took %.1f s)\n", e - s }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
