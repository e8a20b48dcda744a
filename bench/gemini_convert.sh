#!/usr/bin/env bash
# Gemini CLI chat files: parse, merge and conversion of a generated
# 2,000-message session (about 20 MB) in each file form, one JSON document and
# JSON Lines, beside a plain nlohmann parse of the same bytes in the same run.
# Prints the median of each over the runs and their ratio.
# Usage: bench/gemini_convert.sh <release build dir> [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
bench="$build/tarnwick-cli/pkg/providers/geminicli/geminicli_bench"
[ -x "$bench" ] || { echo "no $bench (build the geminicli_bench target)" >&2; exit 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  "$bench" --benchmark_filter='BM_GeminiConvert|BM_NlohmannParse' --benchmark_format=csv \
    2>/dev/null | grep '^"BM_' >>"$out"
done
# The CSV's name is "BM_<name>/<form>/iterations:N"; real_time is column 3.
for form in 0 1; do
  label=$([ "$form" = 0 ] && echo "one document" || echo "JSON Lines")
  ours=$(grep "\"BM_GeminiConvert/$form/" "$out" | cut -d, -f3 | median)
  plain=$(grep "\"BM_NlohmannParse/$form/" "$out" | cut -d, -f3 | median)
  ratio=$(awk -v a="$ours" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')
  echo "$label: parse+merge+convert median $ours ms, nlohmann parse median $plain ms, ratio ${ratio}x over $runs runs"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
