#!/usr/bin/env bash
# Gemini CLI watch: the start-up delivery of every session of a chats folder
# of 200 sessions (100 KB to 5 MB each, both file forms) beside `cat` of the
# same files into /dev/null in the same run, and the time from an append to
# a 5 MB JSON Lines session until its callback. Medians over the runs.
# Usage: bench/gemini_watch.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-3}
bench="$build/tarnwick-cli/pkg/providers/geminicli/geminicli_bench"
[ -x "$bench" ] || { echo "no $bench (build the geminicli_bench target)" >&2; exit 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  "$bench" --benchmark_filter='BM_StartupDelivery|BM_CatBaseline|BM_AppendToCallback5MB' \
    --benchmark_format=csv 2>/dev/null | grep '^"BM_' >>"$out"
done
startup=$(grep '"BM_StartupDelivery/' "$out" | cut -d, -f3 | median)
cat_ms=$(grep '"BM_CatBaseline/' "$out" | cut -d, -f3 | median)
append=$(grep '"BM_AppendToCallback5MB/' "$out" | cut -d, -f3 | median)
ratio=$(awk -v a="$startup" -v b="$cat_ms" 'BEGIN {printf "%.2f", a / b}')
echo "start-up delivery of 200 sessions: median $startup ms; cat of the same files: median $cat_ms ms; ratio ${ratio}x over $runs runs"
echo "append to callback, 5 MB session: median $append ms"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
