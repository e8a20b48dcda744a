#!/usr/bin/env bash
# Cost of a digest analysis of N modified files (500 by default) between
# two snapshots, written by digest_analysis_tool through the document
# manager: reading both sides of every file from the snapshots, their
# unified diffs, the budget and the prompt, with a model that answers at
# once; beside `diff -ru` over the same N file pairs written to disk, in the
# same run: the median of R runs (5 by default) each, after one warm-up.
# Target: the analysis within 2x of the diff.
# Usage: bench/digest_analysis.sh <release build dir> [files] [runs]
set -euo pipefail
build=${1:-build/release}
files=${2:-500}
runs=${3:-5}
build="$(cd "$build" && pwd)"
tool="$build/bench/digest_analysis_tool"
[ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME" "$tmp/project/.quirn" "$tmp/pairs"

"$tool" seed "$tmp/project" "$files" "$tmp/pairs" 2>/dev/null
read -r analysis reads prompt < <("$tool" run "$tmp/project" "$files" "$runs" 2>/dev/null)

diffs=()
for ((r = 0; r <= runs; r++)); do
  start=$EPOCHREALTIME
  (cd "$tmp/pairs" && diff -ru a b >/dev/null) || true
  end=$EPOCHREALTIME
  # The first warms the page cache up.
  ((r > 0)) && diffs+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", (e - s) * 1000 }')")
done
diff_ms=$(printf '%s\n' "${diffs[@]}" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

printf '%-56s %10s\n' "($files modified files, median of $runs)" "ms"
printf '%-56s %10s\n' "diff -ru over the file pairs on disk" "$diff_ms"
printf '%-56s %10s\n' "digest analysis: diffs from the snapshots and the prompt" "$analysis"
printf '%-56s %10s\n' "  of which at most: both sides read from the snapshots" "$reads"
echo "prompt: $prompt bytes"
awk -v a="$analysis" -v b="$diff_ms" 'BEGIN { printf "ratio analysis / diff: %.2f\n", a / b }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
